#pragma once
// The declarative command table: a name, where the command runs (the UI thread or a
// task on the async runtime), its parameters in order with their sources, and its
// body. Parameters are taken in order; the first that fails answers the call with its
// error and the body does not run. Every call is answered exactly once.
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "runtime/runtime.hpp"
#include "settings/json_read.hpp"

namespace orvex::app {

using framework::App;
using framework::Invoke;
using settings::JsonReader;

enum class Runs { UiThread, Async };

struct Call {
  App& app;
  nlohmann::json& args;  // a byte argument is moved out of it when taken
  const std::string& command;
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

// Source "app": the application handle.
struct AppHandle {
  using type = App*;
  std::expected<type, std::string> take(const Call& call) const { return &call.app; }
};

// Sources "state" and "overlay": a managed object, shared.
template <class T>
struct Managed {
  using type = std::shared_ptr<T>;
  std::string_view key;
  std::expected<type, std::string> take(const Call& call) const {
    if (auto object = call.app.template try_state<T>()) return object;
    return std::unexpected(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        call.command));
  }
};

// Any other key: the argument's value, read with the type's reader.
template <class T>
struct Arg {
  using type = T;
  std::string_view key;
  std::expected<type, std::string> take(const Call& call) const {
    const auto it = call.args.find(key);
    if (it == call.args.end())
      return std::unexpected(invalid_args(key, call.command,
                                          fmt::format("command {} missing required key {}", call.command, key)));
    // Bytes come only as a form's part (a binary value), and are moved, never copied: a
    // rendered edit holds hundreds of MiB.
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (!it->is_binary()) {
        const auto wanted = settings::invalid_type(*it, "bytes (a part of a posted form)");
        return std::unexpected(invalid_args(key, call.command, wanted));
      }
      return std::move(static_cast<std::vector<std::uint8_t>&>(it->get_binary()));
    }
    auto value = JsonReader<T>::read(*it);
    if (!value) return std::unexpected(invalid_args(key, call.command, value.error()));
    return std::move(*value);
  }
};

// An optional argument: absent both when the key is missing and when it is null.
template <class T>
struct OptArg {
  using type = std::optional<T>;
  std::string_view key;
  std::expected<type, std::string> take(const Call& call) const {
    const auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return type{};
    auto value = JsonReader<T>::read(*it);
    if (!value) return std::unexpected(invalid_args(key, call.command, value.error()));
    return type(std::move(*value));
  }
};

namespace detail {

template <class... P>
std::expected<std::tuple<typename P::type...>, std::string> take_all(const Call& call, const std::tuple<P...>& params) {
  std::optional<std::string> error;
  auto take = [&](const auto& param) {
    using T = typename std::decay_t<decltype(param)>::type;
    std::optional<T> out;
    if (error) return out;
    auto value = param.take(call);
    if (value) {
      out.emplace(std::move(*value));
    } else {
      error = std::move(value.error());
    }
    return out;
  };
  // A braced list evaluates left to right: the parameters are taken in order.
  auto taken = std::apply([&](const auto&... p) { return std::tuple<std::optional<typename P::type>...>{take(p)...}; },
                          params);
  if (error) return std::unexpected(std::move(*error));
  return std::apply([](auto&... o) { return std::tuple<typename P::type...>(std::move(*o)...); }, taken);
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<runtime::Task<T>> : std::true_type {};

// The body's value as the page's answer.
template <class R>
framework::Answer to_answer(R&& value) {
  using V = std::decay_t<R>;
  if constexpr (is_expected<V>::value) {
    if (!value) return framework::ErrorAnswer{fmt::format("{}", value.error())};
    if constexpr (std::is_void_v<typename V::value_type>) {
      return nlohmann::json(nullptr);
    } else {
      return to_answer(std::move(*value));
    }
  } else if constexpr (std::is_same_v<V, framework::Bytes> || std::is_same_v<V, framework::FileBytes>) {
    return framework::Answer{std::forward<R>(value)};
  } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
    // Bytes made as a plain vector are bytes too, never a list of numbers.
    return framework::Answer{framework::Bytes(value.begin(), value.end())};
  } else if constexpr (std::is_same_v<V, nlohmann::ordered_json>) {
    // Records are written with their keys in declaration order.
    return framework::JsonText{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  } else {
    return nlohmann::json(std::forward<R>(value));
  }
}

template <class Body, class Args>
framework::Answer run_body(Body& body, Args&& args) {
  using R = decltype(std::apply(body, std::forward<Args>(args)));
  if constexpr (std::is_void_v<R>) {
    std::apply(body, std::forward<Args>(args));
    return nlohmann::json(nullptr);
  } else {
    return to_answer(std::apply(body, std::forward<Args>(args)));
  }
}

std::string failed_task_text(std::exception_ptr failure);

// The task of an async command: it owns the call until it answers.
template <class Body, class... P>
runtime::Task<void> run_async(App* app, Invoke call, Body body, std::tuple<P...> params) {
  std::exception_ptr failure;
  try {
    auto taken = take_all(Call{*app, call.args, call.command}, params);
    if (!taken) {
      call.reply.error(std::move(taken.error()));
      co_return;
    }
    using R = decltype(std::apply(body, std::move(*taken)));
    if constexpr (is_task<R>::value) {
      if constexpr (std::is_void_v<typename R::value_type>) {
        co_await std::apply(body, std::move(*taken));
        call.reply.ok(nullptr);
      } else {
        call.reply.answer(to_answer(co_await std::apply(body, std::move(*taken))));
      }
    } else {
      call.reply.answer(run_body(body, std::move(*taken)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) call.reply.error(failed_task_text(failure));
}

}  // namespace detail

struct Command {
  std::string_view name;
  Runs runs;
  std::function<void(App&, Invoke&)> run;
};

// A command answered on the UI thread before the dispatcher returns.
template <class Body, class... P>
Command on_ui_thread(std::string_view name, Body body, P... params) {
  return Command{name, Runs::UiThread, [body, params = std::tuple<P...>(params...)](App& app, Invoke& call) mutable {
                   // The UI loop called us: a throwing body answers an error and the loop goes on.
                   try {
                     auto taken = detail::take_all(Call{app, call.args, call.command}, params);
                     if (!taken) return call.reply.error(std::move(taken.error()));
                     call.reply.answer(detail::run_body(body, std::move(*taken)));
                   } catch (...) {
                     framework::answer_failure(call.command, call.reply, std::current_exception());
                   }
                 }};
}

// A command run as a detached task on the async runtime; its arguments are read there.
template <class Body, class... P>
Command on_async(std::string_view name, Body body, P... params) {
  return Command{name, Runs::Async, [body, params = std::tuple<P...>(params...)](App& app, Invoke& call) {
                   app.runtime().spawn(detail::run_async(&app, std::move(call), body, params));
                 }};
}

class CommandTable {
 public:
  explicit CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {}
  // True when the name is in the table: the call is then answered, now or by its task.
  bool dispatch(App& app, Invoke& call) const;
  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

}  // namespace orvex::app
