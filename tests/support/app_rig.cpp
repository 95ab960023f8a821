// The App test rig: answers arrive on the UI thread or from runtime workers, so call()
// keeps the answer under a lock while the test's thread turns the loop.
#include "support/app_rig.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace orvex::test {

using framework::Answer;
using framework::ErrorAnswer;

AppRig::AppRig(std::size_t workers) : rt(runtime::RuntimeOptions{.workers = workers}) {}

AppRig::~AppRig() {
  rt.shutdown();
  app.reset();
}

framework::App& AppRig::make_app(framework::Context context) {
  app.reset();
  return app.emplace(std::move(context), host, loop, rt);
}

Answer AppRig::call(const std::string& command, nlohmann::json args, std::string window) {
  struct Slot {
    std::mutex mutex;
    std::optional<Answer> answer;
  };
  auto slot = std::make_shared<Slot>();
  app->invoke(framework::Invoke{command, std::move(args), std::move(window), framework::Reply([slot](Answer a) {
                                  std::lock_guard lock(slot->mutex);
                                  slot->answer = std::move(a);
                                })});
  // Ends on the answer; the bound holds a command that copies or reads a program's bytes on
  // a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    loop.run_until_idle();
    {
      std::lock_guard lock(slot->mutex);
      if (slot->answer) return std::move(*slot->answer);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no answer to " << command;
  return ErrorAnswer{"no answer"};
}

std::string AppRig::error_of(const Answer& answer) {
  const auto* error = std::get_if<ErrorAnswer>(&answer);
  return error != nullptr ? error->text : "(not an error)";
}

nlohmann::json AppRig::value_of(const Answer& answer) {
  const auto text = framework::json_text(answer);
  return text ? nlohmann::json::parse(*text) : nlohmann::json("(not a value)");
}

}  // namespace orvex::test
