// The Discord manager: its records, the worker thread's start and the presence setters.
#include "discord/manager.hpp"

#include <unistd.h>

#include "discord/ipc.hpp"
#include "discord/token_store.hpp"
#include "runtime/thread.hpp"

namespace orvex::discord {
namespace {

// The shared clock objects are never destroyed; a non-owning pointer to them is enough.
std::shared_ptr<runtime::Clock> system_clock_ptr() {
  return std::shared_ptr<runtime::Clock>(&runtime::system_clock(), [](runtime::Clock*) {});
}

// The modes the capture engine owns. Both setters below rely on this test, and the strings must
// match the rows of kEngineRows in presence.cpp.
bool engine_mode(const std::string& mode) { return mode == "recording" || mode == "buffering"; }

}  // namespace

DiscordLinkOptions default_link_options() {
  DiscordLinkOptions options;
  options.socket_folder = discord_socket_folder();
  options.peer_uid = ::getuid();
  options.built_in_client_id = std::string(kBuiltInClientId);
  options.token_file = default_token_file();
  options.clock = system_clock_ptr();
  return options;
}

DiscordManager::DiscordManager(runtime::Sender<DiscordWorkerCommand> sender, DiscordRecords shared,
                               DiscordLinkOptions link_options)
    : commands(std::move(sender)),
      config(std::move(shared.config)),
      presence(std::move(shared.presence)),
      runtime(std::move(shared.runtime)),
      options(std::move(link_options)) {}

std::shared_ptr<DiscordManager> spawn_discord_manager(DiscordLinkOptions options) {
  // Filled in before the options are copied, so the manager and the worker share one clock.
  if (!options.clock) options.clock = system_clock_ptr();
  settings::DiscordConfig initial;
  initial.client_id = options.built_in_client_id;
  if (!options.token_file.empty()) initial.access_token = read_stored_token(options.token_file);
  // The manager and the worker each get copies of these pointers, not of the records, so a change
  // by either side is seen by the other.
  DiscordRecords records{std::make_shared<runtime::SharedGuarded<settings::DiscordConfig>>(std::move(initial)),
                         std::make_shared<runtime::SharedGuarded<DiscordPresenceContext>>(),
                         std::make_shared<runtime::SharedGuarded<DiscordRuntimeStatus>>()};
  auto [sender, receiver] = runtime::unbounded_channel<DiscordWorkerCommand>();
  auto manager = std::make_shared<DiscordManager>(std::move(sender), records, options);
  // The closure takes the receiver but no sender, so dropping the manager can close the queue and
  // end the loop. It is mutable because its captures are moved on into the worker. The options
  // were copied into the manager above, which makes moving them here possible.
  auto thread = runtime::Thread::start(
      {"orvex-discord-rpc"},
      [receiver = std::move(receiver), records, options = std::move(options)]() mutable {
        run_discord_rpc_worker(std::move(receiver), std::move(records), std::move(options));
      });
  // Nothing joins the thread, so dropping the manager does not wait for the worker to finish.
  if (thread) thread->detach();
  return manager;
}

void set_engine_presence(DiscordManager& manager, bool running, bool recording, std::optional<std::string> game,
                         std::optional<std::string> specs) {
  // Recording wins over running, and a stopped engine leaves "editing" in place. The mode is
  // settled before the game is looked at: in "recording" with "Hades" named, a call without a game
  // keeps "Hades", but one with both flags false moves to "idle" and clears it. Specs are replaced
  // on each call, even by none.
  manager.presence->with([&](DiscordPresenceContext& p) {
    if (recording) {
      p.mode = "recording";
    } else if (running) {
      p.mode = "buffering";
    } else if (p.mode != "editing") {
      p.mode = "idle";
    }
    // While the engine runs an unknown game keeps the last one named.
    if (!engine_mode(p.mode) || game) p.game = std::move(game);
    p.specs = std::move(specs);
  });
  manager.send(DiscordWorkerCommand::Refresh);
}

void set_presence_game(DiscordManager& manager, std::optional<std::string> game) {
  const bool changed = manager.presence->with([&](DiscordPresenceContext& p) {
    // The comparison is exact and two missing games count as equal, so repeated reports of the
    // same game do not wake the worker.
    if (p.game == game) return false;
    p.game = std::move(game);
    return true;
  });
  if (changed) manager.send(DiscordWorkerCommand::Refresh);
}

void set_presence_mode(DiscordManager& manager, std::string mode, std::optional<std::string> project) {
  const bool changed = manager.presence->with([&](DiscordPresenceContext& p) {
    if (engine_mode(p.mode)) {
      // The engine's activity wins; opening the editor only remembers the project.
      if (mode == "editing") p.project = std::move(project);
      // No Refresh is needed, because the text for the engine modes is built from the game and
      // specs and does not use the project.
      return false;
    }
    p.mode = std::move(mode);
    p.project = std::move(project);
    return true;
  });
  if (changed) manager.send(DiscordWorkerCommand::Refresh);
}

}  // namespace orvex::discord
