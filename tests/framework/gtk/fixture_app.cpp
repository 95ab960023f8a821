// The application as start-up builds it (its window table, set-up, window events and
// commands) on the desktop host, with fixture pages in place of the product's and a
// few commands of its own: the page reports what it sees ("REPORT <json>" lines on
// standard output), and the test reads them.
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/app_context.hpp"
#include "app/dispatcher.hpp"
#include "app/launch_mode.hpp"
#include "app/lifecycle.hpp"
#include "app/logging.hpp"
#include "app/open_url.hpp"
#include "app/startup.hpp"
#include "framework/gtk/gtk_host.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unique_fd.hpp"

namespace orvex::test {
std::span<const runtime::EmbeddedAsset> gtk_fixture_pages();
}

namespace {

using namespace orvex;

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool fixture_command(framework::App& app, framework::Invoke& call) {
  if (call.command == "fixture_report") {
    print_line("REPORT " + call.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    call.reply.ok(nullptr);
  } else if (call.command == "fixture_echo") {
    app.emit("fixture-echoed", {{"text", call.args.value("text", "")}, {"window", call.window}});
    call.reply.ok({{"echoed", call.args.value("text", "")}});
  } else if (call.command == "fixture_info") {
    call.reply.ok({{"video", env_or_empty("ORVEX_FIXTURE_VIDEO")},
                   {"web", env_or_empty("ORVEX_FIXTURE_WEB")},
                   {"image", env_or_empty("ORVEX_FIXTURE_IMAGE")},
                   {"run", env_or_empty("ORVEX_FIXTURE_RUN")}});
  } else if (call.command == "fixture_throw") {
    throw std::runtime_error("a command body failed");
  } else if (call.command == "fixture_bytes") {
    framework::Bytes bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 256);
    call.reply.bytes(std::move(bytes));
  } else if (call.command == "fixture_file") {
    // 300 000 bytes (i % 251) of an open file, more than one read of the engine's.
    runtime::UniqueFd file(::memfd_create("fixture_file", MFD_CLOEXEC));
    std::vector<std::uint8_t> bytes(300000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    if (::write(file.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
      call.reply.answer(framework::FileBytes{std::make_shared<const runtime::UniqueFd>(std::move(file)), bytes.size()});
    else
      call.reply.error("the fixture file could not be written");
  } else {
    return false;
  }
  return true;
}

// WebKit's popup blocker would refuse a page's window.open before the host sees it;
// with it off, what refuses the new window is the host's own policy.
void allow_popups() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)),
                                                                   TRUE);
  }
  g_list_free(windows);
}

// A page of another origin in a web view of the application's own web context (with
// none of the host's policies): what it can load of the application's origin.
void open_foreign_view(const std::string& url) {
  if (url.empty()) return;
  WebKitWebContext* context = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && context == nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(child));
  }
  g_list_free(windows);
  if (context == nullptr) return print_line("FAILED no web context for the foreign page");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
}

void on_window_event(framework::App& app, const framework::WindowEvent& event) {
  const char* kind = event.kind == framework::WindowEventKind::CloseRequested ? "close-requested" : "destroyed";
  print_line("WINDOW " + event.label + " " + kind);
  app::handle_window_event(app, event);
}

int run_fixture() {
  app::install_logging();
  auto context = app::build_app_context();
  if (!context) return 101;
  context->assets = runtime::AssetTable(test::gtk_fixture_pages());
  // The fixture's probes open data: frames and reach other origins, which the pages'
  // policy forbids; the isolation under test is the host's own.
  context->config.content_policy = false;
  framework::gtk::prepare_environment();
  auto* host = new framework::gtk::GtkHost(framework::gtk::options_from_env());
  auto* loop = new framework::UiLoop(true);
  auto* app = new framework::App(std::move(*context), *host, *loop, runtime::Runtime::global());
  app->on_setup([](framework::App& a) {
    app::setup_app(a, app::LaunchMode::SkipUpdate);
    allow_popups();
    open_foreign_view(env_or_empty("ORVEX_FIXTURE_FOREIGN"));
  });
  app->on_window_event(on_window_event);
  app->on_open_external(app::open_url_in_browser);
  app->on_invoke([](framework::App& a, framework::Invoke& call) {
    return fixture_command(a, call) || app::dispatch_command(a, call);
  });
  auto code = app->run();
  if (!code) {
    print_line("FAILED " + code.error());
    return 101;
  }
  return *code;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_process(argc, argv);
  app::exit_process(run_fixture());
}
