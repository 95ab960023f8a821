#pragma once
// What a user and a window manager see of the application's windows on an X display:
// finding a window, its geometry and hints, a close from the title bar (the window
// manager's WM_DELETE_WINDOW message), what the program asks the window manager for
// (maximise, minimise) and a picture of it. One thread per client.
// Errors are counted, never fatal: a query of a window that went away answers empty.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <utility>

namespace orvex::test {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Picture {
  int width = 0, height = 0;
  std::size_t colours = 0;  // distinct colours
  double share_of(std::uint32_t rgb) const;  // of all pixels, those of this colour
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
};

// A picture of a window with an alpha channel (depth 32) as the window holds it: 0xAARRGGBB,
// premultiplied, row by row.
struct AlphaPicture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint8_t alpha(int x, int y) const { return static_cast<std::uint8_t>(pixels[y * width + x] >> 24); }
};

class XClient {
 public:
  // Connects with the display's cookie; none when that fails.
  static std::optional<XClient> open(const std::string& display, const std::array<std::uint8_t, 16>& cookie);
  XClient(XClient&& other) noexcept;
  XClient& operator=(XClient&&) = delete;
  ~XClient();

  // A mapped top-level window of this process with this title (bounded wait).
  std::optional<unsigned long> wait_window(pid_t pid, const std::string& title, std::chrono::milliseconds limit);
  // The same, once, mapped or not.
  std::optional<unsigned long> find_window(pid_t pid, const std::string& title, bool mapped = true);
  // Every top-level window of this process (only the mapped ones, when asked).
  std::vector<unsigned long> windows(pid_t pid, bool mapped);
  bool is_mapped(unsigned long window);

  WindowGeometry geometry(unsigned long window);
  std::optional<std::pair<int, int>> min_size(unsigned long window);
  // The Motif hints GTK sets for a window without a system frame.
  bool decorated(unsigned long window);
  std::string title(unsigned long window);
  // The sizes of the pictures of the window's icon (_NET_WM_ICON), in order.
  std::vector<std::pair<int, int>> icon_sizes(unsigned long window);
  int depth(unsigned long window);  // 32: with an alpha channel
  // The names in _NET_WM_STATE ("_NET_WM_STATE_ABOVE"...).
  std::set<std::string> states(unsigned long window);
  // The rectangles of the input shape (none: clicks go through).
  int input_rectangles(unsigned long window);
  // Whether the window has a bounding shape (it shows only part of its rectangle).
  bool shaped(unsigned long window);
  // Announces a compositor on the screen, as a compositing manager does (owning the
  // _NET_WM_CM_S selection), or takes the announcement back. Nothing is composed.
  void announce_compositor(bool on);

  // As the window manager does when the user clicks the close button.
  void request_close(unsigned long window);
  // What a window manager does to a window (there is none on the test's display): its
  // size, the input focus, and the state names in _NET_WM_STATE.
  void resize(unsigned long window, int width, int height);
  void move(unsigned long window, int x, int y);
  void focus(unsigned long window);
  // The window holding the keyboard focus.
  unsigned long input_focus();
  // The input hint of WM_HINTS: false asks the window manager never to give it the focus.
  bool accepts_focus(unsigned long window);
  void set_states(unsigned long window, const std::vector<std::string>& names);

  // What a program asks of the window manager, as the root window's client messages:
  // "_NET_WM_STATE add|remove|toggle <state> [<state>]" and "WM_CHANGE_STATE iconic|normal".
  // Watching starts with the first call; requests sent before it are not seen.
  void watch_requests();
  // Waits (bounded) until a request for this window equals `want`; every request for it
  // seen on the way, so the last one is `want` when it came.
  std::vector<std::string> wait_request(unsigned long window, const std::string& want,
                                        std::chrono::milliseconds limit);

  // X errors on this connection so far. A window may go away between two requests
  // (a program ending); its BadWindow is counted here instead of ending the test.
  int errors() const;

  // The window's pixels, saved as a PNG.
  std::optional<Picture> capture(unsigned long window, const std::filesystem::path& png);
  // The same with the alpha channel of a 32-bit window (none for another depth).
  std::optional<AlphaPicture> capture_alpha(unsigned long window, const std::filesystem::path& png);
  // An area of the screen as a user sees it (the root window's pixels, as the X server
  // shows them: windows with an alpha channel composed by the server where no compositor
  // runs), saved as a PNG.
  std::optional<Picture> capture_screen(const WindowGeometry& area, const std::filesystem::path& png);
  // The desktop's own colour: what shows where no window is (the root window's background).
  void paint_desktop(std::uint32_t rgb);

  // The pointer as a user moves it (XTest): to a place on the screen, a button pressed or
  // released where it is.
  void move_pointer(int x, int y);
  void press_button(unsigned int button, bool down);

 private:
  explicit XClient(void* display) : display_(display) {}
  void* display_;  // Display*
  unsigned long compositor_ = 0;  // the window owning the compositor's selection, while announced
};

}  // namespace orvex::test
