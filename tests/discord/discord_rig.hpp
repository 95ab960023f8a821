#pragma once
// Test helpers: a private sockets folder, link options pointing at it, and a manager
// whose queue the test reads instead of a worker.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "discord/manager.hpp"
#include "support/temp_dir.hpp"

namespace orvex::test {

inline discord::DiscordLinkOptions link_options(const std::filesystem::path& folder) {
  discord::DiscordLinkOptions options;
  options.socket_folder = folder;
  options.queue_wait = std::chrono::milliseconds(4000);
  // A reply the peer thread sends at once can still come late on a busy machine: beside
  // other suites on two busy cores one took over 500 ms.
  options.io_timeout = std::chrono::milliseconds(3000);
  options.peer_uid = ::getuid();
  options.built_in_client_id = "1234567890";
  options.token_file = folder / "data" / "discord_token";
  return options;
}

// A manager with no worker: the test receives what it sends.
struct QueueRig {
  std::shared_ptr<discord::DiscordManager> manager;
  runtime::Receiver<discord::DiscordWorkerCommand> queue;

  explicit QueueRig(discord::DiscordLinkOptions options) : queue(make(std::move(options))) {}

  std::vector<discord::DiscordWorkerCommand> sent() {
    std::vector<discord::DiscordWorkerCommand> out;
    while (auto c = queue.try_recv()) out.push_back(*c);
    return out;
  }

 private:
  runtime::Receiver<discord::DiscordWorkerCommand> make(discord::DiscordLinkOptions options) {
    auto [tx, rx] = runtime::unbounded_channel<discord::DiscordWorkerCommand>();
    discord::DiscordRecords records{
        std::make_shared<runtime::SharedGuarded<settings::DiscordConfig>>(),
        std::make_shared<runtime::SharedGuarded<discord::DiscordPresenceContext>>(),
        std::make_shared<runtime::SharedGuarded<discord::DiscordRuntimeStatus>>()};
    records.config->with([&](settings::DiscordConfig& c) { c.client_id = options.built_in_client_id; });
    manager = std::make_shared<discord::DiscordManager>(std::move(tx), records, std::move(options));
    return std::move(rx);
  }
};

inline settings::DiscordUserProfile sample_profile() {
  return {"80351110224678912", "nelly", "Nelly", "https://cdn.discordapp.com/avatars/80351110224678912/abc.png"};
}

inline settings::DiscordConfig signed_in_config(std::string token = "tok-secret") {
  settings::DiscordConfig config;
  config.client_id = "1234567890";
  config.access_token = std::move(token);
  config.oauth_user = sample_profile();
  return config;
}

}  // namespace orvex::test
