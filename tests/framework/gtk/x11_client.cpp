/*
 * Inspects and drives windows over an X connection of its own, so tests compare against what the
 * server holds. Opening a connection also enters it in a shared error table; from then on a
 * request on a vanished window adds to a count instead of ending the process, and the query
 * answers with an empty or zero value. Calls that act on a window flush or sync, so the request
 * leaves at once, but the effect may come later and callers poll for it. To hear client messages,
 * watch_requests has to run before the action and wait_request after it. Captures copy pixels into
 * a cairo surface that is saved as a PNG.
 */
#include "framework/gtk/x11_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <cairo.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvex::test {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Xlib's default error handler ends the process. Errors on the test's own connections
// are counted instead; others (GDK's, when GTK runs in the test) go to the handler that
// was there before.
struct ErrorCounts {
  std::mutex mutex;
  // A connection counts as the test's own while it has an entry here, even one of zero.
  std::map<Display*, int> by_display;
  XErrorHandler previous = nullptr;
};

ErrorCounts& error_counts() {
  // Allocated once and not freed, so an X error raised late in the program's exit still finds the
  // table.
  static auto* counts = new ErrorCounts;
  return *counts;
}

int count_error(Display* d, XErrorEvent* event) {
  auto& counts = error_counts();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(counts.mutex);
    if (auto it = counts.by_display.find(d); it != counts.by_display.end()) {
      ++it->second;
      return 0;
    }
    // Copied out under the lock and called after it is released, so the earlier handler does not
    // run with the mutex held.
    previous = counts.previous;
  }
  return previous ? previous(d, event) : 0;
}

void watch_errors(Display* d) {
  auto& counts = error_counts();
  std::lock_guard lock(counts.mutex);
  counts.by_display[d] = 0;
  XErrorHandler before = XSetErrorHandler(count_error);
  // When a second connection is opened, the handler in place is usually count_error itself.
  // Storing that as previous would make it call itself without end for a foreign connection. If
  // another library has set its own handler meanwhile, that one becomes the new previous.
  if (before != count_error) counts.previous = before;
}

void unwatch_errors(Display* d) {
  auto& counts = error_counts();
  std::lock_guard lock(counts.mutex);
  counts.by_display.erase(d);
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// A property of 32-bit items (longs in Xlib), at most `limit` of them, or empty.
std::vector<long> long_property(Display* d, Window w, const char* name, Atom type, long limit = 64) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  // Xlib hands over 32-bit items as longs, 8 bytes each on 64-bit Linux, hence the cast to long. A
  // property of another type comes back with no items, and the data may still need freeing then.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, limit, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string text_property(Display* d, Window w, const char* name) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length is in units of four bytes, so 1024 reads at most 4096 bytes of text. Any type is
  // accepted, as titles may be stored as UTF8_STRING or as STRING.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType, &actual, &format,
                         &count, &after, &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::string atom_name(Display* d, long value) {
  // Zero is None and gives empty text; a number that names no atom gives "?" and counts an error.
  if (value == 0) return "";
  char* name = XGetAtomName(d, static_cast<Atom>(value));
  std::string text = name ? name : "?";
  if (name) XFree(name);
  return text;
}

// One client message as text (see watch_requests in the header); empty for others.
std::string describe_request(Display* d, const XClientMessageEvent& m) {
  const std::string type = atom_name(d, static_cast<long>(m.message_type));
  if (type == "WM_CHANGE_STATE") return type + (m.data.l[0] == IconicState ? " iconic" : " normal");
  if (type != "_NET_WM_STATE") return "";
  static constexpr const char* kActions[] = {"remove", "add", "toggle"};
  std::string text = type + " " + (m.data.l[0] >= 0 && m.data.l[0] <= 2 ? kActions[m.data.l[0]] : "?");
  // One message can change two states, as for the vertical and horizontal halves of maximizing.
  // With the action 1, the atom of _NET_WM_STATE_ABOVE and 0, the text is "_NET_WM_STATE add
  // _NET_WM_STATE_ABOVE".
  for (int i : {1, 2})
    if (m.data.l[i] != 0) text += " " + atom_name(d, m.data.l[i]);
  return text;
}

}  // namespace

double Picture::share_of(std::uint32_t rgb) const {
  // Guards the division. Otherwise the match is exact: 3 equal pixels out of 12 give 0.25.
  if (pixels.empty()) return 0;
  return static_cast<double>(std::ranges::count(pixels, rgb)) / static_cast<double>(pixels.size());
}

std::optional<XClient> XClient::open(const std::string& display, const std::array<std::uint8_t, 16>& cookie) {
  std::string name = "MIT-MAGIC-COOKIE-1";
  // Xlib keeps this for connections opened later in the process, so it has to come before
  // XOpenDisplay.
  XSetAuthorization(name.data(), static_cast<int>(name.size()),
                    reinterpret_cast<char*>(const_cast<std::uint8_t*>(cookie.data())), static_cast<int>(cookie.size()));
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  watch_errors(d);
  return XClient(d);
}

XClient::XClient(XClient&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), compositor_(std::exchange(other.compositor_, 0)) {}

XClient::~XClient() {
  if (!display_) return;
  // Closed before it is unwatched: closing still processes outstanding replies, and errors among
  // them have to be counted. Afterwards the pointer serves merely as a key.
  XCloseDisplay(dpy(display_));
  unwatch_errors(dpy(display_));
}

int XClient::errors() const {
  // Errors arrive asynchronously; the round trip brings in those of all earlier requests before
  // the count is read. The count runs from the opening and is not reset by reading.
  XSync(dpy(display_), False);
  auto& counts = error_counts();
  std::lock_guard lock(counts.mutex);
  return counts.by_display[dpy(display_)];
}

std::vector<std::pair<int, int>> XClient::icon_sizes(unsigned long window) {
  // _NET_WM_ICON: width, height and width × height pixels, for each picture in turn.
  const auto items = long_property(dpy(display_), window, "_NET_WM_ICON", XA_CARDINAL, 1 << 20);
  std::vector<std::pair<int, int>> sizes;
  for (std::size_t at = 0; at + 2 <= items.size();) {
    const long width = items[at], height = items[at + 1];
    if (width <= 0 || height <= 0) break;
    sizes.emplace_back(static_cast<int>(width), static_cast<int>(height));
    // Skips the two size items and the pixels: a 16 by 16 picture takes 258 items. The limit of
    // 1048576 items is ample for pictures up to 256 by 256.
    at += 2 + static_cast<std::size_t>(width * height);
  }
  return sizes;
}

std::string XClient::title(unsigned long window) {
  auto title = text_property(dpy(display_), window, "_NET_WM_NAME");
  return title.empty() ? text_property(dpy(display_), window, "WM_NAME") : title;
}

bool XClient::is_mapped(unsigned long window) {
  XWindowAttributes attributes{};
  // IsViewable asks that the ancestors be mapped as well. A window that is gone answers false.
  return XGetWindowAttributes(dpy(display_), window, &attributes) && attributes.map_state == IsViewable;
}

std::vector<unsigned long> XClient::windows(pid_t pid, bool mapped) {
  Display* d = dpy(display_);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<unsigned long> found;
  // Looks at direct children of the root, which are the applications' top-level windows as long as
  // no window manager wraps them in frames.
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return found;
  // A window listed here may be gone by the next request: its queries then answer
  // empty (see count_error), and it is left out.
  for (unsigned int i = 0; i < count; ++i) {
    auto pids = long_property(d, children[i], "_NET_WM_PID", XA_CARDINAL);
    if (pids.empty() || pids[0] != pid || (mapped && !is_mapped(children[i]))) continue;
    found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

std::optional<unsigned long> XClient::find_window(pid_t pid, const std::string& title, bool mapped) {
  for (unsigned long window : windows(pid, mapped))
    if (this->title(window) == title) return window;
  return std::nullopt;
}

std::optional<unsigned long> XClient::wait_window(pid_t pid, const std::string& title,
                                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is checked before the search, so a limit of zero answers empty without looking.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto window = find_window(pid, title)) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

int XClient::depth(unsigned long window) {
  XWindowAttributes a{};
  XGetWindowAttributes(dpy(display_), window, &a);
  return a.depth;
}

std::set<std::string> XClient::states(unsigned long window) {
  Display* d = dpy(display_);
  std::set<std::string> names;
  for (long atom : long_property(d, window, "_NET_WM_STATE", XA_ATOM)) {
    char* name = XGetAtomName(d, static_cast<Atom>(atom));
    if (name) names.insert(name);
    if (name) XFree(name);
  }
  return names;
}

int XClient::input_rectangles(unsigned long window) {
  int count = 0, ordering = 0;
  // A window whose input region was not set reports one rectangle, its whole area; zero means that
  // clicks pass through. A vanished window also gives zero.
  XRectangle* rectangles = XShapeGetRectangles(dpy(display_), window, ShapeInput, &count, &ordering);
  if (rectangles) XFree(rectangles);
  return count;
}

bool XClient::shaped(unsigned long window) {
  Bool bounding = False, clip = False;
  int x = 0, y = 0, cx = 0, cy = 0;
  unsigned int w = 0, h = 0, cw = 0, ch = 0;
  if (!XShapeQueryExtents(dpy(display_), window, &bounding, &x, &y, &w, &h, &clip, &cx, &cy, &cw, &ch)) return false;
  return bounding != False;
}

void XClient::announce_compositor(bool on) {
  Display* d = dpy(display_);
  const auto selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  const Atom atom = XInternAtom(d, selection.c_str(), False);
  if (on && compositor_ == 0) {
    // A window owning the _NET_WM_CM_S selection of the screen is how clients recognise a
    // compositor. This one is not mapped and exists just to be that owner; compositor_ remembers
    // it, so a repeated call with the same value changes nothing.
    compositor_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, atom, compositor_, CurrentTime);
  } else if (!on && compositor_ != 0) {
    XSetSelectionOwner(d, atom, None, CurrentTime);
    XDestroyWindow(d, compositor_);
    compositor_ = 0;
  }
  XSync(d, False);
}

WindowGeometry XClient::geometry(unsigned long window) {
  Display* d = dpy(display_);
  XWindowAttributes a{};
  XGetWindowAttributes(d, window, &a);
  int x = 0, y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, so the window's origin is translated
  // into root coordinates instead.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

std::optional<std::pair<int, int>> XClient::min_size(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  // Without the PMinSize flag the two fields carry no meaning, so the answer is empty rather than
  // 0 by 0.
  if (!XGetWMNormalHints(dpy(display_), window, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return std::pair{hints.min_width, hints.min_height};
}

bool XClient::decorated(unsigned long window) {
  Display* d = dpy(display_);
  auto hints = long_property(d, window, "_MOTIF_WM_HINTS", XInternAtom(d, "_MOTIF_WM_HINTS", False));
  constexpr long kDecorationsFlag = 1L << 1;
  // The items are flags, functions and decorations, and the third counts when its flag is set. So
  // 2, 0, 0 means undecorated, while 0, 0, 0 or no property at all leaves the default, decorated.
  if (hints.size() < 3 || !(hints[0] & kDecorationsFlag)) return true;
  return hints[2] != 0;
}

void XClient::request_close(unsigned long window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // Asks as a window manager would: an empty event mask sends the message to the client that
  // created the window, and that client decides whether to close it.
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

void XClient::resize(unsigned long window, int width, int height) {
  XResizeWindow(dpy(display_), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(dpy(display_));
}

void XClient::move(unsigned long window, int x, int y) {
  XMoveWindow(dpy(display_), window, x, y);
  XFlush(dpy(display_));
}

void XClient::focus(unsigned long window) {
  // The server refuses the focus to a window that is not viewable, so it must be mapped first; a
  // refusal shows up in errors().
  XSetInputFocus(dpy(display_), window, RevertToPointerRoot, CurrentTime);
  XFlush(dpy(display_));
}

unsigned long XClient::input_focus() {
  Window focused = None;
  int revert = 0;
  XGetInputFocus(dpy(display_), &focused, &revert);
  return focused;
}

bool XClient::accepts_focus(unsigned long window) {
  XWMHints* hints = XGetWMHints(dpy(display_), window);
  if (!hints) return true;  // no hint: the window manager may focus it
  // Hints without the InputHint flag say nothing about focus and count as accepting it, like no
  // hints at all.
  const bool input = !(hints->flags & InputHint) || hints->input;
  XFree(hints);
  return input;
}

void XClient::set_states(unsigned long window, const std::vector<std::string>& names) {
  Display* d = dpy(display_);
  std::vector<Atom> atoms;
  for (const auto& name : names) atoms.push_back(atom(d, name.c_str()));
  // Writes the property directly, as a window manager does, replacing the earlier list; no names
  // leave it with no items. Atom is as wide as a long, which is what Xlib expects for format 32.
  XChangeProperty(d, window, atom(d, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  XFlush(d);
}

void XClient::watch_requests() {
  Display* d = dpy(display_);
  // A window manager's own mask (substructure redirect) is not needed to hear them:
  // clients send them to every listener of the root's substructure.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  // Waits until the server has taken the mask, so a message sent after this returns is not missed.
  XSync(d, False);
}

std::vector<std::string> XClient::wait_request(unsigned long window, const std::string& want,
                                               std::chrono::milliseconds limit) {
  Display* d = dpy(display_);
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // XNextEvent would block past the deadline on an empty queue, so it is called when something
    // is pending.
    if (XPending(d) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    XEvent event{};
    XNextEvent(d, &event);
    // Events read here are gone from the queue, those for other windows included, so a later wait
    // does not see them. On success the wanted text is the last one returned; after a timeout the
    // list shows what came instead.
    if (event.type != ClientMessage || event.xclient.window != window) continue;
    const auto text = describe_request(d, event.xclient);
    if (text.empty()) continue;
    seen.push_back(text);
    if (text == want) break;
  }
  return seen;
}

namespace {

// An area of a drawable as a picture, saved as a PNG.
std::optional<Picture> picture_of(Display* d, Drawable drawable, const WindowGeometry& area,
                                  const std::filesystem::path& png) {
  // The area must lie within the drawable, and a window must be viewable; otherwise the server
  // refuses and the result is empty.
  XImage* image = XGetImage(d, drawable, area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Picture picture{area.width, area.height, 0, {}};
  auto* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, area.width, area.height);
  auto* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::unordered_set<std::uint32_t> colours;
  for (int y = 0; y < area.height; ++y) {
    // The stride is in bytes, so the row is found on the byte pointer before the cast to 32-bit
    // pixels.
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < area.width; ++x) {
      // Drops the top byte, so pixels of a 32-bit window that differ just in alpha count as one
      // colour.
      const auto rgb = static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
      row[x] = rgb;
      picture.pixels.push_back(rgb);
      colours.insert(rgb);
    }
  }
  XDestroyImage(image);
  // Cairo must be told of pixels written behind its back before it uses the surface again.
  cairo_surface_mark_dirty(surface);
  const bool written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  picture.colours = colours.size();
  if (!written) return std::nullopt;
  return picture;
}

}  // namespace

std::optional<Picture> XClient::capture(unsigned long window, const std::filesystem::path& png) {
  const auto g = geometry(window);
  return picture_of(dpy(display_), window, {0, 0, g.width, g.height}, png);
}

std::optional<Picture> XClient::capture_screen(const WindowGeometry& area, const std::filesystem::path& png) {
  // An image of the root includes the windows on top of it, so this shows the screen as it is
  // composed there.
  return picture_of(dpy(display_), DefaultRootWindow(dpy(display_)), area, png);
}

void XClient::paint_desktop(std::uint32_t rgb) {
  Display* d = dpy(display_);
  XSetWindowBackground(d, DefaultRootWindow(d), rgb);
  // A new background is not drawn by itself; clearing the root paints it where no window covers
  // it.
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
}

std::optional<AlphaPicture> XClient::capture_alpha(unsigned long window, const std::filesystem::path& png) {
  Display* d = dpy(display_);
  const auto g = geometry(window);
  // Only a 32-bit window has an alpha byte to read.
  if (depth(window) != 32) return std::nullopt;
  XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  AlphaPicture picture{g.width, g.height, {}};
  // Cairo's ARGB32 is premultiplied as the window's pixels are: they are copied as they are.
  auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, g.width, g.height);
  auto* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < g.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < g.width; ++x) {
      // The alpha byte is kept: white at half opacity reads as 0x80808080, its colour already
      // scaled by the alpha.
      row[x] = static_cast<std::uint32_t>(XGetPixel(image, x, y));
      picture.pixels.push_back(row[x]);
    }
  }
  XDestroyImage(image);
  cairo_surface_mark_dirty(surface);
  const bool written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!written) return std::nullopt;
  return picture;
}

void XClient::move_pointer(int x, int y) {
  // XTest input is treated like that of a real device, so the server picks the window under the
  // pointer, input regions included. The coordinates are the screen's.
  XTestFakeMotionEvent(dpy(display_), DefaultScreen(dpy(display_)), x, y, CurrentTime);
  XFlush(dpy(display_));
}

void XClient::press_button(unsigned int button, bool down) {
  // Acts where the pointer is now, so move it first; a press holds the button down until a second
  // call with false releases it.
  XTestFakeButtonEvent(dpy(display_), button, down ? True : False, CurrentTime);
  XFlush(dpy(display_));
}

}  // namespace orvex::test
