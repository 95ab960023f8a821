// The presence worker "orvex-discord-rpc": one pass per command or per queue time-out.
// A pass copies the settings and the presence, connects when the link is wanted,
// re-reads the friends list now and then and publishes a changed activity. Only this
// thread touches the connection; the shared records are locked one at a time and only
// to copy in or store results, never across I/O.
#include <unistd.h>

#include <fmt/format.h>

#include "discord/ipc.hpp"
#include "discord/manager.hpp"
#include "discord/readers.hpp"
#include "settings/text.hpp"

namespace orvex::discord {
namespace {

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;
using settings::DiscordConfig;

// What a publication sent: details, state, elapsed switch.
struct SentKey {
  // Both texts empty stands for a cleared activity. That differs from having no SentKey at all, so
  // a new connection with nothing to show still sends one clear.
  std::optional<std::string> details, state;
  bool show_elapsed = false;
  bool operator==(const SentKey&) const = default;
};

constexpr std::string_view kRejected = "Discord rejected Client ID handshake";

bool error_event(const json& v) {
  const json* evt = json_at(v, "/evt");
  return evt != nullptr && *evt == "ERROR";
}

// Either sign is enough: a Close frame, whatever its body, or a frame whose event is ERROR.
bool rejected_handshake(const IpcFrame& reply) {
  return reply.opcode == static_cast<std::uint32_t>(Opcode::Close) || error_event(reply.value);
}

// Why the client refused the access token.
std::string refusal_text(const json& v) {
  const json* message = json_at(v, "/data/message");
  return fmt::format("Discord refused the access token: {}",
                     message != nullptr && message->is_string() ? message->get<std::string>() : "no reason given");
}

// The reply's own message, else the one in its data, else the fixed text.
std::string rejection_text(const json& v) {
  // A top-level message that is not text ends the search with the fixed text; the one under "data"
  // is read only when the top-level one is absent.
  if (const json* message = json_at(v, "/message"))
    return message->is_string() ? message->get<std::string>() : std::string(kRejected);
  if (const json* message = json_at(v, "/data/message"); message != nullptr && message->is_string())
    return message->get<std::string>();
  return std::string(kRejected);
}

class RpcWorker {
 public:
  // `connected_at_` reads the clock out of `options_`, which works because members are initialised
  // in declaration order and `options_` is declared first. Keep that order.
  RpcWorker(DiscordRecords records, DiscordLinkOptions options)
      : records_(std::move(records)), options_(std::move(options)), connected_at_(unix_now()) {}

  void run(runtime::Receiver<DiscordWorkerCommand>& receiver) {
    for (;;) {
      auto command = receiver.recv_for(options_.queue_wait);
      if (!command && command.error() == runtime::RecvError::Closed) break;
      // A time-out carries no command and counts as Refresh, so the settings are looked at again
      // even when nobody sends anything.
      pass(command.value_or(DiscordWorkerCommand::Refresh));
    }
    drop_pipe();
  }

 private:
  // Wall time in whole seconds, for nonces, timestamps and labels. Intervals are measured with the
  // steady clock below, which does not jump when the system time is set.
  std::uint64_t unix_now() const {
    const auto since = options_.clock->wall_now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }
  SteadyTime now() const { return options_.clock->now(); }
  static bool at_least(std::optional<SteadyTime> since, SteadyTime now, std::chrono::seconds span) {
    // With no earlier time the step is due at once.
    return !since || now - *since >= span;
  }

  template <class F>
  void store(F&& change) {
    records_.runtime->with(std::forward<F>(change));
  }

  // Clears the activity (result ignored) and closes the connection.
  void drop_pipe() {
    if (!pipe_.is_open()) return;
    (void)clear_activity();
    pipe_.close();
  }

  // Also runs on every pass that finds the link unwanted, so it must stay harmless when repeated.
  // The emptied app id makes the next wanted pass count as a reconnect, which lets its first
  // activity skip the two-second spacing.
  void reset() {
    drop_pipe();
    current_app_id_.clear();
    last_sent_.reset();
    authenticated_ = false;
    store([](DiscordRuntimeStatus& s) {
      s.rpc_active = false;
      s.connected_user.reset();
      s.rpc_details.reset();
      s.rpc_state.reset();
      s.rpc_started_at.reset();
    });
  }

  // Works on copies, so a change made during the pass is seen by the next one. The order matters:
  // connecting sets `authenticated_`, which decides on the friends request, and that request may
  // close the pipe, hence the second is_open check before publishing.
  void pass(DiscordWorkerCommand command) {
    if (command == DiscordWorkerCommand::Reset) return reset();
    const DiscordConfig config = records_.config->get();
    const DiscordPresenceContext presence = records_.presence->get();
    const std::string app_id = normalize_client_id(config.client_id, options_.built_in_client_id);
    const bool wanted = !settings::is_blank(config.access_token) && config.oauth_user && config.enabled &&
                        !app_id.empty();
    if (!wanted) return reset();
    // After a broken link the id is still the same, so this is false and the spacing applies to
    // the first activity on the new link. If it is held back, `last_sent_` stays empty and a later
    // pass sends it.
    const bool reconnect = command == DiscordWorkerCommand::Reconnect || app_id != current_app_id_;
    // A connection belongs to the client id of its handshake, so another id needs a new one.
    if (pipe_.is_open() && reconnect) {
      drop_pipe();
      last_sent_.reset();
    }
    if (!pipe_.is_open() && !connect(app_id, config)) return;
    if (authenticated_) refresh_friends();
    if (pipe_.is_open()) publish(config, presence, reconnect);
  }

  // Sends one message and reads its reply. A failure of either leaves the stream at an
  // unknown place in a frame: the connection is closed rather than read out of step.
  std::expected<IpcFrame, std::string> exchange(Opcode opcode, const json& body) {
    if (auto sent = write_ipc_frame(pipe_, opcode, body); !sent) {
      pipe_.close();
      return std::unexpected(sent.error());
    }
    auto reply = read_ipc_frame(pipe_);
    if (!reply) pipe_.close();
    return reply;
  }

  std::expected<void, std::string> clear_activity() {
    const json body = {{"cmd", "SET_ACTIVITY"},
                       {"args", {{"activity", nullptr}, {"pid", ::getpid()}}},
                       {"nonce", fmt::format("orvex-clr-{}", unix_now())}};
    // Only a failed write counts; the reply is not examined (an unreadable one still
    // closes the connection).
    if (auto sent = write_ipc_frame(pipe_, Opcode::Frame, body); !sent) {
      pipe_.close();
      return sent;
    }
    if (!read_ipc_frame(pipe_)) pipe_.close();
    return {};
  }

  // The callers also pass the same `s` to parse_relationships as the present time for the elapsed
  // labels.
  json relationships_request(std::uint64_t s) const {
    return {{"cmd", "GET_RELATIONSHIPS"}, {"args", json::object()}, {"nonce", fmt::format("orvex-rel-{}", s)}};
  }

  // The connection broke after it was made.
  void lost(const std::string& error) {
    pipe_.close();
    // Forgetting what was sent makes the activity go out again on the next connection, even if its
    // text is unchanged.
    last_sent_.reset();
    store([&](DiscordRuntimeStatus& s) {
      s.rpc_active = false;
      s.last_error = fmt::format("Discord IPC disconnected: {}", error);
    });
  }

  // For failures up to the end of the handshake, with the text stored as given; a later break goes
  // through `lost`, which adds its own prefix.
  void connect_failed(std::string error) {
    pipe_.close();
    authenticated_ = false;
    store([&](DiscordRuntimeStatus& s) {
      s.rpc_active = false;
      s.last_error = std::move(error);
    });
  }

  // Opens the pipe and trades handshakes; `user` is the one the client reported.
  bool handshake(const std::string& app_id, std::optional<settings::DiscordUserProfile>& user) {
    auto opened = open_discord_pipe({options_.socket_folder, options_.io_timeout, options_.peer_uid});
    // The comma stores the failure first and then makes the result false.
    if (!opened) return connect_failed(opened.error()), false;
    pipe_ = std::move(*opened);
    auto reply = exchange(Opcode::Handshake, {{"client_id", app_id}, {"v", 1}});
    if (!reply) return connect_failed(reply.error()), false;
    if (rejected_handshake(*reply)) return connect_failed(rejection_text(reply->value)), false;
    const json* reported = json_at(reply->value, "/data/user");
    // A reply without a usable user is no failure: the link goes on and `connected_user` is left
    // empty.
    user = reported != nullptr ? parse_discord_user(*reported) : std::nullopt;
    return true;
  }

  // Authentication, then the first friends list; a refusal leaves the link unauthenticated,
  // a failed exchange drops it.
  std::expected<std::vector<settings::DiscordFriendEntry>, std::string> authenticate(const DiscordConfig& config) {
    const std::uint64_t s = unix_now();
    const json auth = {{"cmd", "AUTHENTICATE"},
                       {"args", {{"access_token", std::string(settings::trim_white_space(config.access_token))}}},
                       {"nonce", fmt::format("orvex-auth-{}", s)}};
    auto reply = exchange(Opcode::Frame, auth);
    if (!reply) return std::unexpected(reply.error());
    authenticated_ = !error_event(reply->value);
    if (!authenticated_) {
      auth_error_ = refusal_text(reply->value);  // kept for the status
      // A refusal returns an empty list as a success, so `connect` finishes and activities are
      // still published on this link. Only the friends requests stop, and `auth_error_` carries
      // the reason to the status.
      return {};
    }
    auto friends = exchange(Opcode::Frame, relationships_request(s));
    if (!friends) return std::unexpected(friends.error());
    return parse_relationships(friends->value, s);
  }

  // Returns true only with an open pipe, a finished handshake and the status stored; the pass ends
  // on false and the next one tries again.
  bool connect(const std::string& app_id, const DiscordConfig& config) {
    if (!probe_discord_pipes(options_.socket_folder)) {
      // With no pipe to be found, an earlier error text is left in place.
      store([](DiscordRuntimeStatus& s) { s.rpc_active = false; });
      return false;
    }
    authenticated_ = false;
    auth_error_.reset();
    std::optional<settings::DiscordUserProfile> connected_user;
    if (!handshake(app_id, connected_user)) return false;
    auto friends = authenticate(config);
    // Set once the handshake has succeeded, even if authentication then breaks. After a failed
    // handshake the old id stays, so a changed id still counts as a reconnect on the next pass.
    current_app_id_ = app_id;
    if (!friends) {
      authenticated_ = false;
      lost(friends.error());
      return false;
    }
    connected_at_ = unix_now();
    last_sent_.reset();
    // Authentication has just fetched the list, so the next request is due 25 seconds from here.
    last_friends_request_ = now();
    store([&](DiscordRuntimeStatus& s) {
      s.rpc_active = true;
      s.connected_user = std::move(connected_user);
      s.last_error = auth_error_;
      s.friends = std::move(*friends);
    });
    return true;
  }

  void refresh_friends() {
    // Checked only when a pass runs: with the last request at 100 s, a pass at 124 s does nothing
    // and one at 125 s asks again.
    if (!at_least(last_friends_request_, now(), std::chrono::seconds(25))) return;
    const std::uint64_t s = unix_now();
    last_friends_request_ = now();
    auto reply = exchange(Opcode::Frame, relationships_request(s));
    if (!reply) return lost(reply.error());
    auto friends = parse_relationships(reply->value, s);
    store([&](DiscordRuntimeStatus& st) { st.friends = std::move(friends); });
  }

  std::expected<void, std::string> send_activity(const ActivityText& text, bool show_elapsed) {
    json activity = {{"details", text.first}, {"state", text.second}};
    // The elapsed time counts from the moment the link was made, so a changed text does not
    // restart it.
    if (show_elapsed) activity["timestamps"] = {{"start", connected_at_}};
    const json body = {{"cmd", "SET_ACTIVITY"},
                       {"args", {{"activity", activity}, {"pid", ::getpid()}}},
                       {"nonce", fmt::format("orvex-act-{}", unix_now())}};
    auto reply = exchange(Opcode::Frame, body);
    // Only a failed exchange is an error here; the content of the reply is not examined.
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  void publish(const DiscordConfig& config, const DiscordPresenceContext& presence, bool reconnected) {
    const auto text = build_activity_text(config, presence);
    SentKey key{text ? std::optional(text->first) : std::nullopt, text ? std::optional(text->second) : std::nullopt,
                config.rpc_show_elapsed};
    if (last_sent_ == key) return;
    // Holds changes to one in two seconds. After a send at 10 s, a change seen at 11 s is left
    // unsent and the key still differs, so the first pass from 12 s on sends whatever is current
    // then.
    if (!reconnected && !at_least(last_activity_sent_, now(), std::chrono::seconds(2))) return;
    auto sent = text ? send_activity(*text, config.rpc_show_elapsed) : clear_activity();
    if (!sent) return lost(sent.error());
    // Recorded only after the exchange went through; a failure has already left through `lost`.
    last_sent_ = key;
    last_activity_sent_ = now();
    const bool timed = text && config.rpc_show_elapsed;
    store([&](DiscordRuntimeStatus& s) {
      s.rpc_active = true;
      s.rpc_details = key.details;
      s.rpc_state = key.state;
      s.rpc_started_at = timed ? std::optional(connected_at_) : std::nullopt;
      s.last_error = auth_error_;
    });
  }

  DiscordRecords records_;
  DiscordLinkOptions options_;
  IpcConnection pipe_;
  // Empty before the first successful handshake and after a reset.
  std::string current_app_id_;
  std::uint64_t connected_at_;
  // Empty when nothing was published on this connection, which forces the next publication.
  std::optional<SentKey> last_sent_;
  bool authenticated_ = false;
  std::optional<std::string> auth_error_;  // why this connection's token was refused
  std::optional<SteadyTime> last_friends_request_;
  // Kept across connections, so the spacing also holds after a broken link.
  std::optional<SteadyTime> last_activity_sent_;
};

}  // namespace

void run_discord_rpc_worker(runtime::Receiver<DiscordWorkerCommand> receiver, DiscordRecords records,
                            DiscordLinkOptions options) {
  // The worker lives on the calling thread's stack, and this call returns only when the command
  // queue is closed, after the activity is cleared and the pipe shut.
  RpcWorker worker(std::move(records), std::move(options));
  worker.run(receiver);
}

}  // namespace orvex::discord
