#include "platform/x11/x11_picker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_window_classifier.h"

namespace norvane::x11 {
namespace {

constexpr uint32_t kEscapeKeysym = 0xff1b;  // XK_Escape
// Glyphs of the standard cursor font (X11/cursorfont.h): XC_crosshair and its mask.
constexpr uint16_t kCrosshairGlyph = 34;
// How long a grab held by another client is waited for: a window manager may still hold the
// keyboard for the shortcut that started the picking.
constexpr auto kGrabPatience = std::chrono::milliseconds(500);
constexpr auto kGrabRetry = std::chrono::milliseconds(50);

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

// One picking: the connection, the grabs, the outline, and the event loop; what is under the
// pointer is the classifier's to judge. Lives on the picking thread only.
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
    classifier_ = std::make_unique<WindowClassifier>(*conn_, config_);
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
  using Target = PickTarget;

  Status setUp() {
    xcb_connection_t* x = conn_->get();
    if (stopFd_ < 0) {
      return Error(kErrorDomain, kRequestFailed,
                   "The picker has no descriptor to be woken by; the system may be out of them.");
    }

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

    return classifier_->setUp();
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
      hovered_ = classifier_->classify(child);
      hoveredValid_ = true;
    }
    switch (hovered_.kind) {
      case Target::Kind::kWindow:
        showOutline(hovered_.frameRect);
        break;
      case Target::Kind::kDesktop:
        if (const Display* d = classifier_->displayAt(x, y)) {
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
    classifier_->refresh();
    const Target target =
        isOutline(child) && hoveredValid_ ? hovered_ : classifier_->classify(child);
    if (target.kind == Target::Kind::kWindow) {
      const Window* window = classifier_->listedWindow(target.client);
      if (!window) return std::nullopt;
      ContentFilter filter;
      filter.kind = ContentFilter::Kind::kWindow;
      filter.style = ContentFilter::Style::kWindow;
      filter.window = *window;
      filter.contentRect = window->frame;
      return picked(std::move(filter));
    }
    if (target.kind == Target::Kind::kDesktop) {
      const Display* display = classifier_->displayAt(x, y);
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
    classifier_.reset();
    conn_.reset();
  }

  const PickerConfiguration config_;
  const int stopFd_;
  const std::atomic<bool>& stopping_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<WindowClassifier> classifier_;  // on conn_, while it is open
  std::vector<xcb_keycode_t> escapeKeys_;
  xcb_cursor_t cursor_ = XCB_NONE;
  std::array<xcb_window_t, 4> outline_{};
  bool outlineShown_ = false;
  Rect outlined_;
  bool keyboardGrabbed_ = false;
  bool pointerGrabbed_ = false;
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
