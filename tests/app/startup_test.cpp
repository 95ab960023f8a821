/*
 * Checks how the application context is built on a thread of its own and how a failure there turns
 * into the exit code of the process. The builder passed to build_context_on_thread hands back a
 * context or an error, and the caller receives the context or an int. run() takes two factories
 * and asks for the host only once the context exists. The version rule is tested apart, on plain
 * strings.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "app/app_context.hpp"

namespace orvex::app {
namespace {

TEST(BuildContext, RunsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto context = build_context_on_thread([&]() -> std::expected<framework::Context, std::string> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    // Asked from inside the builder, so the size belongs to the thread that builds the context and
    // not to the test's own.
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_app_context();
  });
  ASSERT_TRUE(context);
  EXPECT_GE(stack, kContextStackSize);
  EXPECT_EQ(context->config.product_name, "Orvex");
  EXPECT_EQ(context->config.version, "0.2.1");
  ASSERT_EQ(context->config.windows.size(), 1u);
  const auto& main = context->config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_EQ(main.min_width, 1020);
}

TEST(BuildContext, AFailingBuilderGivesExitCode101) {
  auto failed = build_context_on_thread([]() -> std::expected<framework::Context, std::string> {
    return std::unexpected(std::string("bad version"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), 101);
  auto threw = build_context_on_thread([]() -> std::expected<framework::Context, std::string> {
    // An exception leaving a thread's function would end the process, so it has to be caught on
    // that thread to become 101.
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error(), 101);
}

TEST(BuildContext, RunEndsWith101BeforeAnyHostWhenTheContextFails) {
  bool host_made = false;
  Startup startup{[]() -> std::expected<framework::Context, std::string> { throw std::runtime_error("boom"); },
                  [&]() -> std::expected<std::unique_ptr<framework::Host>, std::string> {
                    // The flag is the proof that this factory was not called, since the exit code
                    // alone would not show it.
                    host_made = true;
                    return std::unexpected(std::string("unused"));
                  }};
  EXPECT_EQ(run(startup), 101);
  EXPECT_FALSE(host_made);
}

TEST(SemanticVersion, AcceptsOnlyThreeNumbersWithOptionalSuffixes) {
  for (auto good : {"0.2.1", "10.0.3", "1.2.3-beta.1", "1.2.3+build5"}) EXPECT_TRUE(is_semantic_version(good)) << good;
  // In turn: too few numbers, too many, a leading zero, letters, a dash with no suffix after it,
  // and empty text.
  for (auto bad : {"0.2", "0.2.1.0", "01.2.3", "a.b.c", "1.2.3-", ""}) EXPECT_FALSE(is_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace orvex::app
