#include "platform/x11/x11_picker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_content.h"

namespace norvane::x11 {
namespace {

constexpr uint32_t kEscapeKeysym = 0xff1b;  // XK_Escape
// Glyphs of the standard cursor font (X11/cursorfont.h): XC_crosshair and its mask.
constexpr uint16_t kCrosshairGlyph = 34;
// How long a grab held by another client is waited for: a window manager may still hold the
// keyboard for the shortcut that started the picking.
constexpr auto kGrabPatience = std::chrono::milliseconds(500);
constexpr auto kGrabRetry = std::chrono::milliseconds(50);
// How deep below a frame the client window is looked for, and how many windows at most.
constexpr int kClientSearchDepth = 5;
constexpr size_t kClientSearchWindows = 256;
constexpr int64_t kDesktopLayer = static_cast<int64_t>(INT32_MIN) + 20;

// What the picking ended with.
struct Answer {
  enum class Kind { kCancel, kPicked, kStartFailed };
  Kind kind = Kind::kCancel;
  ContentFilter filter;
  Error error;
};

Answer cancelled() {
  return Answer{};
}
Answer startFailed(Error error) {
  Answer a;
  a.kind = Answer::Kind::kStartFailed;
  a.error = std::move(error);
  return a;
}
Answer picked(ContentFilter filter) {
  Answer a;
  a.kind = Answer::Kind::kPicked;
  a.filter = std::move(filter);
  return a;
}

bool contains(const Rect& r, int x, int y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

Error grabError(const char* device, uint8_t status) {
  std::string text;
  switch (status) {
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
      text = std::string("Another application holds the ") + device +
             ", so the source cannot be picked.";
      break;
    case XCB_GRAB_STATUS_FROZEN:
      text = std::string("Another application has frozen the ") + device +
             ", so the source cannot be picked.";
      break;
    default:
      text = std::string("The ") + device +
             " could not be taken for picking the source (grab status " + std::to_string(status) +
             ").";
      break;
  }
  return Error(kErrorDomain, kInputGrabbed, text);
}

// One picking: the connection, the grabs, the outline, and the event loop. Lives on the picking
// thread only.
class PickSession {
 public:
  PickSession(PickerConfiguration config, int stopFd, const std::atomic<bool>& stopping)
      : config_(std::move(config)), stopFd_(stopFd), stopping_(stopping) {}

  ~PickSession() { tearDown(); }
  PickSession(const PickSession&) = delete;
  PickSession& operator=(const PickSession&) = delete;

  Answer run(const std::optional<std::string>& displayName) {
    auto opened = Connection::open(displayName);
    if (!opened.ok()) return startFailed(opened.error());
    conn_ = std::move(opened.value());
    if (Status ready = setUp(); !ready.ok()) {
      tearDown();
      return startFailed(ready.error());
    }
    if (Status grabbed = grab(); !grabbed.ok()) {
      tearDown();
      return startFailed(grabbed.error());
    }
    Answer answer = loop();
    tearDown();
    return answer;
  }

 private:
  // How a top-level window under the pointer is treated.
  struct Target {
    enum class Kind { kIgnored, kWindow, kDesktop };
    Kind kind = Kind::kIgnored;
    xcb_window_t frame = XCB_NONE;
    xcb_window_t client = XCB_NONE;
    Rect frameRect;  // root coordinates, border included
  };

  Status setUp() {
    xcb_connection_t* x = conn_->get();
    if (stopFd_ < 0) {
      return Error(kErrorDomain, kRequestFailed,
                   "The picker has no descriptor to be woken by; the system may be out of them.");
    }

    // Atoms: WM_STATE marks client windows; window types tell desktops and pop-ups apart.
    const std::array<const char*, 2> names = {"WM_STATE", "_NET_WM_WINDOW_TYPE"};
    std::array<xcb_intern_atom_cookie_t, 2> cookies{};
    for (size_t i = 0; i < names.size(); ++i) {
      cookies[i] = xcb_intern_atom(
          x, 0, static_cast<uint16_t>(std::char_traits<char>::length(names[i])), names[i]);
    }
    std::array<xcb_atom_t, 2> atoms{};
    for (size_t i = 0; i < names.size(); ++i) {
      auto r = reply(*conn_, cookies[i], xcb_intern_atom_reply, "InternAtom");
      if (!r.ok()) return r.error();
      atoms[i] = (*r)->atom;
    }
    wmState_ = atoms[0];
    windowType_ = atoms[1];

    if (Status keys = loadEscapeKeys(); !keys.ok()) return keys;

    // The crosshair from the cursor font, black on white.
    const xcb_font_t font = xcb_generate_id(x);
    const char* fontName = "cursor";
    if (Status opened = check(*conn_, xcb_open_font_checked(x, font, 6, fontName), "OpenFont");
        !opened.ok()) {
      return opened;
    }
    cursor_ = xcb_generate_id(x);
    Status created =
        check(*conn_,
              xcb_create_glyph_cursor_checked(x, cursor_, font, font, kCrosshairGlyph,
                                              kCrosshairGlyph + 1, 0, 0, 0, 0xffff, 0xffff, 0xffff),
              "CreateGlyphCursor");
    xcb_close_font(x, font);
    if (!created.ok()) {
      cursor_ = XCB_NONE;
      return created;
    }

    // The outline: four bars of one colour that take no input (an empty input shape), so the
    // window under them is the one the pointer is over.
    const auto& screen = conn_->screen();
    const uint32_t rgb = X11ContentPicker::kOutlineColor;
    auto colour = reply(*conn_,
                        xcb_alloc_color(x, screen.default_colormap,
                                        static_cast<uint16_t>(((rgb >> 16) & 0xff) * 257),
                                        static_cast<uint16_t>(((rgb >> 8) & 0xff) * 257),
                                        static_cast<uint16_t>((rgb & 0xff) * 257)),
                        xcb_alloc_color_reply, "AllocColor");
    const uint32_t pixel = colour.ok() ? (*colour)->pixel : screen.white_pixel;
    const uint32_t values[] = {pixel, 1};
    const xcb_xfixes_region_t empty = xcb_generate_id(x);
    const bool canShape = queryFixes();
    if (canShape) xcb_xfixes_create_region(x, empty, 0, nullptr);
    for (xcb_window_t& bar : outline_) {
      const xcb_window_t id = xcb_generate_id(x);
      Status made =
          check(*conn_,
                xcb_create_window_checked(x, XCB_COPY_FROM_PARENT, id, conn_->root(), 0, 0, 1, 1, 0,
                                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values),
                "CreateWindow");
      if (!made.ok()) return made;
      bar = id;
      if (canShape) xcb_xfixes_set_window_shape_region(x, bar, XCB_SHAPE_SK_INPUT, 0, 0, empty);
    }
    if (canShape) xcb_xfixes_destroy_region(x, empty);

    auto content = queryShareableContent(*conn_, false, false);
    if (!content.ok()) return content.error();
    content_ = std::move(content.value());
    return Status::success();
  }

  bool queryFixes() {
    xcb_connection_t* x = conn_->get();
    const auto* fixes = xcb_get_extension_data(x, &xcb_xfixes_id);
    if (!fixes || !fixes->present) return false;
    auto version = reply(*conn_, xcb_xfixes_query_version(x, 4, 0), xcb_xfixes_query_version_reply,
                         "XFixesQueryVersion");
    return version.ok() && (*version)->major_version >= 2;
  }

  // The key codes that give Escape, from the server's keyboard mapping.
  Status loadEscapeKeys() {
    xcb_connection_t* x = conn_->get();
    const xcb_setup_t* setup = xcb_get_setup(x);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto mapping =
        reply(*conn_, xcb_get_keyboard_mapping(x, setup->min_keycode, static_cast<uint8_t>(count)),
              xcb_get_keyboard_mapping_reply, "GetKeyboardMapping");
    if (!mapping.ok()) return mapping.error();
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping->get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(mapping->get());
    const int perCode = (*mapping)->keysyms_per_keycode;
    escapeKeys_.clear();
    for (int i = 0; perCode > 0 && i < length; ++i) {
      if (syms[i] == kEscapeKeysym) {
        escapeKeys_.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + i / perCode));
      }
    }
    return Status::success();
  }

  // Takes the keyboard, then the pointer (so that once the crosshair shows, keys come here too),
  // waiting a little for another client's grab to end.
  Status grab() {
    xcb_connection_t* x = conn_->get();
    const auto deadline = std::chrono::steady_clock::now() + kGrabPatience;
    auto retry = [&](uint8_t status) {
      if (status != XCB_GRAB_STATUS_ALREADY_GRABBED && status != XCB_GRAB_STATUS_FROZEN) {
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      return waitForStop(kGrabRetry);
    };
    while (true) {
      if (stopping_.load()) return Status::success();  // the loop answers the cancel
      auto keyboard = reply(*conn_,
                            xcb_grab_keyboard(x, 0, conn_->root(), XCB_CURRENT_TIME,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                            xcb_grab_keyboard_reply, "GrabKeyboard");
      if (!keyboard.ok()) return keyboard.error();
      if ((*keyboard)->status == XCB_GRAB_STATUS_SUCCESS) break;
      if (!retry((*keyboard)->status)) return grabError("keyboard", (*keyboard)->status);
    }
    keyboardGrabbed_ = true;
    while (true) {
      if (stopping_.load()) return Status::success();
      auto pointer =
          reply(*conn_,
                xcb_grab_pointer(x, 0, conn_->root(),
                                 XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                     XCB_EVENT_MASK_POINTER_MOTION,
                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, cursor_,
                                 XCB_CURRENT_TIME),
                xcb_grab_pointer_reply, "GrabPointer");
      if (!pointer.ok()) return pointer.error();
      if ((*pointer)->status == XCB_GRAB_STATUS_SUCCESS) break;
      if (!retry((*pointer)->status)) return grabError("pointer", (*pointer)->status);
    }
    pointerGrabbed_ = true;
    return Status::success();
  }

  // Sleeps up to `duration`; false when the picker is being destroyed.
  bool waitForStop(std::chrono::milliseconds duration) {
    const timespec timeout{0, static_cast<long>(duration.count()) * 1'000'000};
    pollfd fd{stopFd_, POLLIN, 0};
    ppoll(&fd, 1, &timeout, nullptr);
    return !stopping_.load();
  }

  Answer loop() {
    xcb_connection_t* x = conn_->get();
    {
      auto where = reply(*conn_, xcb_query_pointer(x, conn_->root()), xcb_query_pointer_reply,
                         "QueryPointer");
      if (where.ok()) hover(where.value()->child, where.value()->root_x, where.value()->root_y);
    }
    const int xFd = xcb_get_file_descriptor(x);
    while (!stopping_.load()) {
      // Motion is coalesced: only where the pointer ended up matters.
      std::optional<xcb_motion_notify_event_t> motion;
      bool handled = false;
      while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(x)}) {
        handled = true;
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MOTION_NOTIFY) {
          motion = *reinterpret_cast<const xcb_motion_notify_event_t*>(event.get());
        } else if (type == XCB_BUTTON_PRESS) {
          const auto& press = *reinterpret_cast<const xcb_button_press_event_t*>(event.get());
          if (press.detail == 3) return cancelled();
          if (press.detail != 1) continue;
          if (auto answer = click(press.child, press.root_x, press.root_y)) return *answer;
        } else if (type == XCB_KEY_PRESS) {
          const auto& key = *reinterpret_cast<const xcb_key_press_event_t*>(event.get());
          if (std::find(escapeKeys_.begin(), escapeKeys_.end(), key.detail) != escapeKeys_.end()) {
            return cancelled();
          }
        } else if (type == XCB_MAPPING_NOTIFY) {
          const auto& changed = *reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
          if (changed.request == XCB_MAPPING_KEYBOARD) {
            // Stale codes until the answer comes are harmless; a failed answer is seen below.
            [[maybe_unused]] Status reloaded = loadEscapeKeys();
          }
        }
      }
      if (conn_->broken()) return cancelled();
      if (motion) hover(motion->child, motion->root_x, motion->root_y);
      // The round trips of a click or a hover may have read events off the socket into XCB's
      // queue, where they would not wake the wait below: look again first.
      if (handled) continue;
      xcb_flush(x);
      pollfd fds[2] = {{stopFd_, POLLIN, 0}, {xFd, POLLIN, 0}};
      if (ppoll(fds, 2, nullptr, nullptr) < 0 && errno != EINTR) return cancelled();
    }
    return cancelled();
  }

  bool isOutline(xcb_window_t w) const {
    return std::find(outline_.begin(), outline_.end(), w) != outline_.end();
  }

  // Shows what a click at (x, y) over the top-level `child` would pick.
  void hover(xcb_window_t child, int x, int y) {
    if (isOutline(child)) return;  // a server without input shapes: keep what is outlined
    if (child != hovered_.frame || !hoveredValid_) {
      hovered_ = classify(child);
      hoveredValid_ = true;
    }
    switch (hovered_.kind) {
      case Target::Kind::kWindow:
        showOutline(hovered_.frameRect);
        break;
      case Target::Kind::kDesktop:
        if (const Display* d = displayAt(x, y)) {
          showOutline(d->frame);
        } else {
          hideOutline();
        }
        break;
      case Target::Kind::kIgnored:
        hideOutline();
        break;
    }
  }

  // The answer to a button 1 press, or nothing when the click is ignored.
  std::optional<Answer> click(xcb_window_t child, int x, int y) {
    // Fresh facts for the answer: windows may have come, gone or moved while the user looked.
    auto content = queryShareableContent(*conn_, false, false);
    if (content.ok()) content_ = std::move(content.value());
    const Target target = isOutline(child) && hoveredValid_ ? hovered_ : classify(child);
    if (target.kind == Target::Kind::kWindow) {
      const Window* window = knownWindow(target.client);
      if (!window) return std::nullopt;
      ContentFilter filter;
      filter.kind = ContentFilter::Kind::kWindow;
      filter.style = ContentFilter::Style::kWindow;
      filter.window = *window;
      filter.contentRect = window->frame;
      return picked(std::move(filter));
    }
    if (target.kind == Target::Kind::kDesktop) {
      const Display* display = displayAt(x, y);
      if (!display) return std::nullopt;
      ContentFilter filter;
      filter.kind = ContentFilter::Kind::kDisplay;
      filter.style = ContentFilter::Style::kDisplay;
      filter.display = *display;
      filter.contentRect = display->frame;
      return picked(std::move(filter));
    }
    return std::nullopt;
  }

  const Window* knownWindow(xcb_window_t client) const {
    for (const Window& w : content_.windows) {
      if (w.windowID == client) return &w;
    }
    return nullptr;
  }

  // The monitor containing (x, y), else the nearest one.
  const Display* displayAt(int x, int y) const {
    const Display* nearest = nullptr;
    double best = 0;
    for (const Display& d : content_.displays) {
      if (contains(d.frame, x, y)) return &d;
      const double dx = std::max({d.frame.x - x, 0.0, x - (d.frame.x + d.frame.width - 1)});
      const double dy = std::max({d.frame.y - y, 0.0, y - (d.frame.y + d.frame.height - 1)});
      const double distance = dx * dx + dy * dy;
      if (!nearest || distance < best) {
        nearest = &d;
        best = distance;
      }
    }
    return nearest;
  }

  bool excluded(const Window& w) const {
    if (!w.owningApplication || w.owningApplication->bundleIdentifier.empty()) return false;
    const auto& ids = config_.excludedBundleIDs;
    return std::find(ids.begin(), ids.end(), w.owningApplication->bundleIdentifier) != ids.end();
  }

  Target classify(xcb_window_t child) {
    Target target;
    target.frame = child;
    target.kind = classifyKind(child, target);
    // A window that may not be picked by itself stands for the display it is on.
    if (target.kind == Target::Kind::kWindow && !config_.allowsWindow) {
      target.kind = Target::Kind::kDesktop;
    }
    if (target.kind == Target::Kind::kDesktop && !config_.allowsDisplay) {
      target.kind = Target::Kind::kIgnored;
    }
    return target;
  }

  Target::Kind classifyKind(xcb_window_t child, Target& target) {
    if (child == XCB_NONE || child == conn_->root()) return Target::Kind::kDesktop;
    xcb_connection_t* x = conn_->get();
    const auto geometryCookie = xcb_get_geometry(x, child);
    const auto attributesCookie = xcb_get_window_attributes(x, child);
    auto geometry = reply(*conn_, geometryCookie, xcb_get_geometry_reply, "GetGeometry");
    auto attributes =
        reply(*conn_, attributesCookie, xcb_get_window_attributes_reply, "GetWindowAttributes");
    if (!geometry.ok() || !attributes.ok()) return Target::Kind::kIgnored;  // gone meanwhile
    const int border = (*geometry)->border_width;
    target.frameRect =
        Rect{static_cast<double>((*geometry)->x), static_cast<double>((*geometry)->y),
             static_cast<double>((*geometry)->width + 2 * border),
             static_cast<double>((*geometry)->height + 2 * border)};

    target.client = findClient(child);
    if (target.client == XCB_NONE) {
      // No client: the window manager's own furniture, a desktop drawn without one, or a pop-up.
      const std::optional<int64_t> layer = typeLayer(child);
      if (layer == kDesktopLayer) return Target::Kind::kDesktop;
      if (layer.value_or(0) != 0 || (*attributes)->override_redirect) {
        return Target::Kind::kIgnored;
      }
      return Target::Kind::kDesktop;
    }
    const Window* window = knownWindow(target.client);
    if (!window) {
      // New since the listing was read.
      auto content = queryShareableContent(*conn_, false, false);
      if (content.ok()) content_ = std::move(content.value());
      window = knownWindow(target.client);
    }
    if (!window || excluded(*window)) return Target::Kind::kIgnored;
    if (window->windowLayer == kDesktopLayer) return Target::Kind::kDesktop;
    if (window->windowLayer != 0) return Target::Kind::kIgnored;
    return Target::Kind::kWindow;
  }

  // The layer of `w` by its own _NET_WM_WINDOW_TYPE, nothing when it has no known type.
  std::optional<int64_t> typeLayer(xcb_window_t w) {
    xcb_connection_t* x = conn_->get();
    auto type = reply(*conn_, xcb_get_property(x, 0, w, windowType_, XCB_ATOM_ATOM, 0, 32),
                      xcb_get_property_reply, "GetProperty");
    if (!type.ok() || (*type)->format != 32) return std::nullopt;
    const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(type->get()));
    const int count = xcb_get_property_value_length(type->get()) / 4;
    for (int i = 0; i < count; ++i) {
      auto name =
          reply(*conn_, xcb_get_atom_name(x, values[i]), xcb_get_atom_name_reply, "GetAtomName");
      if (!name.ok()) continue;
      const std::string text(xcb_get_atom_name_name(name->get()),
                             static_cast<size_t>(xcb_get_atom_name_name_length(name->get())));
      if (auto layer = windowLayerForType(text)) return layer;
    }
    return std::nullopt;
  }

  // The client window in or below `frame`: the first with WM_STATE, breadth first (as xprop and
  // xwininfo find it through a window manager's frame). XCB_NONE when there is none.
  xcb_window_t findClient(xcb_window_t frame) {
    xcb_connection_t* x = conn_->get();
    std::vector<xcb_window_t> level = {frame};
    size_t looked = 0;
    for (int depth = 0; depth < kClientSearchDepth && !level.empty(); ++depth) {
      std::vector<xcb_get_property_cookie_t> states;
      for (xcb_window_t w : level) {
        states.push_back(xcb_get_property(x, 0, w, wmState_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
      }
      xcb_window_t found = XCB_NONE;
      for (size_t i = 0; i < level.size(); ++i) {
        auto state = reply(*conn_, states[i], xcb_get_property_reply, "GetProperty");
        if (found == XCB_NONE && state.ok() && (*state)->type != XCB_ATOM_NONE) found = level[i];
      }
      if (found != XCB_NONE) return found;
      looked += level.size();
      if (looked >= kClientSearchWindows) break;
      std::vector<xcb_query_tree_cookie_t> trees;
      for (xcb_window_t w : level) trees.push_back(xcb_query_tree(x, w));
      std::vector<xcb_window_t> next;
      for (auto cookie : trees) {
        auto tree = reply(*conn_, cookie, xcb_query_tree_reply, "QueryTree");
        if (!tree.ok()) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree->get());
        next.insert(next.end(), children, children + xcb_query_tree_children_length(tree->get()));
      }
      level = std::move(next);
    }
    return XCB_NONE;
  }

  void showOutline(const Rect& r) {
    if (outlineShown_ && r == outlined_) return;
    xcb_connection_t* x = conn_->get();
    const int t = X11ContentPicker::kOutlineWidth;
    const int left = static_cast<int>(r.x);
    const int top = static_cast<int>(r.y);
    const int width = std::max(1, static_cast<int>(r.width));
    const int height = std::max(1, static_cast<int>(r.height));
    const int side = std::max(1, height - 2 * t);
    // Inside the rectangle: every outlined pixel belongs to what is outlined.
    const std::array<std::array<int, 4>, 4> bars = {{
        {left, top, width, std::min(t, height)},
        {left, top + std::max(0, height - t), width, std::min(t, height)},
        {left, top + t, std::min(t, width), side},
        {left + std::max(0, width - t), top + t, std::min(t, width), side},
    }};
    for (size_t i = 0; i < outline_.size(); ++i) {
      const uint32_t values[] = {static_cast<uint32_t>(bars[i][0]),
                                 static_cast<uint32_t>(bars[i][1]),
                                 static_cast<uint32_t>(bars[i][2]),
                                 static_cast<uint32_t>(bars[i][3]), XCB_STACK_MODE_ABOVE};
      xcb_configure_window(x, outline_[i],
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                           values);
      xcb_map_window(x, outline_[i]);
    }
    outlined_ = r;
    outlineShown_ = true;
  }

  void hideOutline() {
    if (!outlineShown_) return;
    for (xcb_window_t bar : outline_) xcb_unmap_window(conn_->get(), bar);
    outlineShown_ = false;
  }

  // Gives everything back and waits until the server has done it, so that whoever hears the
  // answer finds the pointer free and no outline on the screen.
  void tearDown() {
    if (!conn_) return;
    xcb_connection_t* x = conn_->get();
    if (pointerGrabbed_) xcb_ungrab_pointer(x, XCB_CURRENT_TIME);
    if (keyboardGrabbed_) xcb_ungrab_keyboard(x, XCB_CURRENT_TIME);
    for (xcb_window_t& bar : outline_) {
      if (bar != XCB_NONE) xcb_destroy_window(x, bar);
      bar = XCB_NONE;
    }
    if (cursor_ != XCB_NONE) xcb_free_cursor(x, cursor_);
    XcbPtr<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    conn_.reset();
  }

  const PickerConfiguration config_;
  const int stopFd_;
  const std::atomic<bool>& stopping_;
  std::unique_ptr<Connection> conn_;
  xcb_atom_t wmState_ = XCB_NONE;
  xcb_atom_t windowType_ = XCB_NONE;
  std::vector<xcb_keycode_t> escapeKeys_;
  xcb_cursor_t cursor_ = XCB_NONE;
  std::array<xcb_window_t, 4> outline_{};
  bool outlineShown_ = false;
  Rect outlined_;
  bool keyboardGrabbed_ = false;
  bool pointerGrabbed_ = false;
  ShareableContent content_;
  Target hovered_;
  bool hoveredValid_ = false;
};

}  // namespace

X11ContentPicker::X11ContentPicker(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

X11ContentPicker::~X11ContentPicker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (stopFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof one);
  }
  // Every picking thread has answered its observer before this returns, except the one this
  // runs on (the observer destroying the picker from its answer), which touches nothing of the
  // picker after the answer.
  {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(threads_->mutex);
    threads_->ended.wait(lock, [&] {
      return std::all_of(threads_->running.begin(), threads_->running.end(),
                         [&](std::thread::id id) { return id == self; });
    });
  }
  if (stopFd_ >= 0) close(stopFd_);
}

void X11ContentPicker::present(const PickerConfiguration& configuration,
                               ContentPickerObserver* observer) {
  if (!observer) return;
  if (!configuration.allowsWindow && !configuration.allowsDisplay) {
    observer->pickerStartDidFailWithError(
        Error(kErrorDomain, kInvalidSource, "The picker allows neither windows nor displays."));
    return;
  }
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    if (!showing_ && !stopping_.load()) {
      showing_ = true;
      started = true;
      // Detached, and listed until it has answered: the destructor waits for the list to empty
      // instead of joining, so that a process ending after an answer leaves no finished thread
      // unjoined, and the observer may present again or destroy the picker from its answer.
      std::shared_ptr<PickingThreads> threads = threads_;
      std::lock_guard listed(threads->mutex);
      std::thread thread([this, configuration, observer, threads] {
        run(configuration, observer);
        std::lock_guard done(threads->mutex);
        std::erase(threads->running, std::this_thread::get_id());
        threads->ended.notify_all();
      });
      threads->running.push_back(thread.get_id());
      thread.detach();
    }
  }
  if (!started) {
    observer->pickerStartDidFailWithError(
        Error(kErrorDomain, kPickerBusy, "The source picker is already showing."));
  }
}

void X11ContentPicker::run(PickerConfiguration configuration, ContentPickerObserver* observer) {
  Answer answer;
  {
    PickSession session(std::move(configuration), stopFd_, stopping_);
    answer = session.run(displayName_);
  }
  {
    std::lock_guard lock(mutex_);
    showing_ = false;
  }
  // Nothing of the picker is touched from here on: the observer may destroy it.
  switch (answer.kind) {
    case Answer::Kind::kCancel:
      observer->pickerDidCancel();
      break;
    case Answer::Kind::kPicked:
      observer->pickerDidUpdateWithFilter(answer.filter);
      break;
    case Answer::Kind::kStartFailed:
      observer->pickerStartDidFailWithError(answer.error);
      break;
  }
}

}  // namespace norvane::x11
