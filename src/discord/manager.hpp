#pragma once
// The shared Discord state of the whole run: the settings, what the user is doing, what
// the presence worker last achieved, and the worker's command queue.
//
// Threads: any thread may read or write the three records (each behind its own
// reader-writer lock, never two held together, never one held across pipe I/O) and send
// on the queue (unbounded, never blocks; a send to a gone worker is ignored). Only the
// worker thread "orvex-discord-rpc" talks to the Discord client.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discord/presence.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"
#include "settings/discord_config.hpp"

namespace orvex::discord {

enum class DiscordWorkerCommand : std::uint8_t { Refresh = 0, Reconnect = 1, Reset = 2 };

struct DiscordRuntimeStatus {
  std::optional<std::uint64_t> rpc_started_at;  // Unix seconds
  std::vector<settings::DiscordFriendEntry> friends;
  std::optional<settings::DiscordUserProfile> connected_user;
  std::optional<std::string> rpc_details;
  std::optional<std::string> rpc_state;
  std::optional<std::string> last_error;
  bool rpc_active = false;
};

// How the worker reaches the client; tests point these at a scripted peer.
struct DiscordLinkOptions {
  std::filesystem::path socket_folder;             // the folder of the discord-ipc-N sockets
  std::chrono::milliseconds queue_wait{4000};      // a pass runs at least this often
  std::chrono::milliseconds io_timeout{3000};      // a reply that takes longer drops the link
  uid_t peer_uid = 0;                              // only this user's listener is trusted
  std::string built_in_client_id;                  // blank: the configured id is used
  std::filesystem::path token_file;                // where the access token is kept; empty: nowhere
  std::shared_ptr<runtime::Clock> clock;           // wall and monotonic time
};

// The real sockets folder, this user, the built-in id, the token file in the per-user
// data folder and the system clock.
DiscordLinkOptions default_link_options();

// The three records, shared by the manager's holders and the worker.
struct DiscordRecords {
  std::shared_ptr<runtime::SharedGuarded<settings::DiscordConfig>> config;
  std::shared_ptr<runtime::SharedGuarded<DiscordPresenceContext>> presence;
  std::shared_ptr<runtime::SharedGuarded<DiscordRuntimeStatus>> runtime;
};

struct DiscordManager {
  DiscordManager(runtime::Sender<DiscordWorkerCommand> sender, DiscordRecords shared, DiscordLinkOptions link_options);

  runtime::Sender<DiscordWorkerCommand> commands;
  std::shared_ptr<runtime::SharedGuarded<settings::DiscordConfig>> config;
  std::shared_ptr<runtime::SharedGuarded<DiscordPresenceContext>> presence;
  std::shared_ptr<runtime::SharedGuarded<DiscordRuntimeStatus>> runtime;
  std::atomic<bool> login_pending{false};
  const DiscordLinkOptions options;

  // Wakes the worker; a gone worker is ignored.
  void send(DiscordWorkerCommand command) { (void)commands.try_send(command); }
};

// Builds the records (the access token read back from the token file) and starts the
// detached worker thread. A thread that cannot start leaves a manager whose commands
// are silently lost.
std::shared_ptr<DiscordManager> spawn_discord_manager(DiscordLinkOptions options = default_link_options());

// The worker's loop; returns when every sender is gone (the manager dropped).
void run_discord_rpc_worker(runtime::Receiver<DiscordWorkerCommand> receiver, DiscordRecords records,
                            DiscordLinkOptions options);

// Presence setters: each changes `presence` under its lock, then (when the rules say so)
// sends Refresh after releasing it.
void set_engine_presence(DiscordManager& manager, bool running, bool recording, std::optional<std::string> game,
                         std::optional<std::string> specs);
void set_presence_game(DiscordManager& manager, std::optional<std::string> game);
void set_presence_mode(DiscordManager& manager, std::string mode, std::optional<std::string> project);

}  // namespace orvex::discord
