#include "platform/x11/x11_pointer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_cursor.h"

namespace norvane::x11 {
namespace {

// Button1Mask and Button3Mask of the core protocol's key-and-button mask.
constexpr uint16_t kLeftMask = XCB_KEY_BUT_MASK_BUTTON_1;
constexpr uint16_t kRightMask = XCB_KEY_BUT_MASK_BUTTON_3;
// How often buttons are asked for on a server without button events, while someone watches.
constexpr long kFallbackPollNs = 8'000'000;

// An eventfd, closed on destruction.
class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int get() const { return fd_; }
  void signal() const {
    const uint64_t one = 1;
    // The counter only grows; a full one stays readable, which is all that matters.
    [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
  }
  void clear() const {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t got = read(fd_, &value, sizeof value);
  }

 private:
  int fd_;
};

MouseButtons buttonsOf(uint16_t mask) {
  return MouseButtons{(mask & kLeftMask) != 0, (mask & kRightMask) != 0};
}

}  // namespace

// One connection to the display and the thread that listens on it. Callers' threads use the
// connection too (XCB serialises requests); whatever events their round trips read off the socket
// land in XCB's queue, where the socket can no longer wake the thread, so callers handle those
// queued events themselves (drainQueued) and wake the thread when one needs it.
class X11PointerService::Session {
 public:
  static Result<std::shared_ptr<Session>> start(const std::optional<std::string>& displayName,
                                                const Options& options, Counters& counters,
                                                Observation& observation, uint64_t epoch) {
    auto opened = Connection::open(displayName);
    if (!opened.ok()) return opened.error();
    std::shared_ptr<Session> session(
        new Session(std::move(opened.value()), counters, observation, epoch));
    Status ready = session->setUp(options);
    if (!ready.ok()) return ready.error();
    session->thread_ = std::thread(&Session::run, session.get());
    return session;
  }

  ~Session() {
    stopping_ = true;
    stop_.signal();
    if (thread_.joinable()) thread_.join();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool alive() const { return alive_.load(); }

  MouseButtons buttons() {
    if (!byEvents_) return buttonsOf(queryButtons(false).value_or(0));
    MouseButtons b = buttonsOf(mask_.load());
    b.leftPresses = leftPresses_.load();
    b.rightPresses = rightPresses_.load();
    return b;
  }

  std::optional<Point> location() {
    xcb_connection_t* x = conn_->get();
    ++counters_.locationQueries;
    auto answer =
        reply(*conn_, xcb_query_pointer(x, conn_->root()), xcb_query_pointer_reply, "QueryPointer");
    drainQueued();
    if (!answer.ok() || !(*answer)->same_screen) return std::nullopt;
    return Point{static_cast<double>((*answer)->root_x), static_cast<double>((*answer)->root_y)};
  }

  std::optional<CursorPicture> currentCursor() {
    if (!cursorEvents_) return std::nullopt;
    std::lock_guard lock(cursorMutex_);
    const uint64_t generation = cursorGeneration_.load();
    if (cursor_ && generation != cursorFetchedGeneration_) {
      // Shapes that changed and changed back between two calls need no new picture.
      if (notifiedSerial_.load() == (cursor_->serial & 0xffffffffu)) {
        cursorFetchedGeneration_ = generation;
      }
    }
    if (!cursor_ || generation != cursorFetchedGeneration_) {
      ++counters_.cursorFetches;
      auto image = fetchCursorImage(*conn_);
      drainQueued();
      if (!image.ok()) return std::nullopt;  // asked again next time
      CursorPicture picture;
      picture.width = image->width;
      picture.height = image->height;
      picture.hotX = image->xhot;
      picture.hotY = image->yhot;
      // The server's serial, kept apart from those of earlier connections (a server that was
      // restarted numbers its cursors anew).
      picture.serial = (epoch_ << 32) | image->serial;
      picture.argb = std::move(image->argb);
      cursor_ = std::move(picture);
      cursorFetchedGeneration_ = generation;
    }
    if (cursor_->width == 0 || cursor_->height == 0) return std::nullopt;
    return cursor_;
  }

 private:
  Session(std::unique_ptr<Connection> connection, Counters& counters, Observation& observation,
          uint64_t epoch)
      : conn_(std::move(connection)),
        counters_(counters),
        observation_(observation),
        epoch_(epoch) {}

  // Stores a new button mask and tells the observer when it differs.
  void setMask(uint16_t mask) {
    if (mask_.exchange(mask) != mask) observation_.buttonsChanged();
  }

  Status setUp(const Options& options) {
    if (stop_.get() < 0 || wake_.get() < 0) return posixError("eventfd", errno);
    xcb_connection_t* x = conn_->get();
    xcb_prefetch_extension_data(x, &xcb_xfixes_id);
    xcb_prefetch_extension_data(x, &xcb_input_id);

    // Without XFixes 2 there is no cursor picture; buttons and location still work.
    const auto* fixes = xcb_get_extension_data(x, &xcb_xfixes_id);
    if (fixes && fixes->present) {
      auto version = reply(*conn_, xcb_xfixes_query_version(x, 4, 0),
                           xcb_xfixes_query_version_reply, "XFixesQueryVersion");
      if (version.ok() && (*version)->major_version >= 2) {
        Status selected = check(*conn_,
                                xcb_xfixes_select_cursor_input_checked(
                                    x, conn_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR),
                                "XFixesSelectCursorInput");
        if (selected.ok()) {
          fixesEventBase_ = fixes->first_event;
          cursorEvents_ = true;
        }
      }
    }

    const auto* input = xcb_get_extension_data(x, &xcb_input_id);
    if (options.useXInput2 && input && input->present) {
      // From XI 2.1 on, raw events come whoever grabs the pointer; 2.0 would miss the clicks
      // made while a menu or a drag holds it, so it is treated as no XInput 2 at all.
      auto version = reply(*conn_, xcb_input_xi_query_version(x, 2, 2),
                           xcb_input_xi_query_version_reply, "XIQueryVersion");
      if (version.ok() && ((*version)->major_version > 2 ||
                           ((*version)->major_version == 2 && (*version)->minor_version >= 1))) {
        struct {
          xcb_input_event_mask_t head;
          uint32_t bits;
        } mask{
            {XCB_INPUT_DEVICE_ALL_MASTER, 1},
            XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
        Status selected =
            check(*conn_, xcb_input_xi_select_events_checked(x, conn_->root(), 1, &mask.head),
                  "XISelectEvents");
        if (selected.ok()) {
          inputOpcode_ = input->major_opcode;
          byEvents_ = true;
        }
      }
    }

    if (byEvents_) {
      readButtonMapping();
      // Selected first, asked second: a press in between is in the answer or comes as an event.
      auto mask = queryButtons(false);
      if (!mask)
        return conn_->broken().value_or(
            Error(kErrorDomain, kRequestFailed, "The pointer could not be read."));
      mask_ = *mask;
    }
    if (auto broken = conn_->broken()) return *broken;
    return Status::success();
  }

  // The server's button mask now; nothing when the connection failed. `onThread`: called by the
  // listening thread, which reads the queue itself next.
  std::optional<uint16_t> queryButtons(bool onThread) {
    ++counters_.buttonQueries;
    auto answer = reply(*conn_, xcb_query_pointer(conn_->get(), conn_->root()),
                        xcb_query_pointer_reply, "QueryPointer");
    if (!onThread) drainQueued();
    if (!answer.ok()) return std::nullopt;
    return static_cast<uint16_t>((*answer)->mask & (kLeftMask | kRightMask));
  }

  // Which device buttons act as the left and the right one: raw events carry the device's own
  // button numbers, before the mapping that swaps them for a left-handed user. On the thread that
  // set up the session, or on the listening thread after a mapping change.
  void readButtonMapping() {
    auto answer = reply(*conn_, xcb_get_pointer_mapping(conn_->get()),
                        xcb_get_pointer_mapping_reply, "GetPointerMapping");
    uint32_t left = 1u << 0;
    uint32_t right = 1u << 2;
    if (answer.ok()) {
      left = right = 0;
      const uint8_t* map = xcb_get_pointer_mapping_map(answer->get());
      const int length = xcb_get_pointer_mapping_map_length(answer->get());
      for (int i = 0; i < length && i < 32; ++i) {
        if (map[i] == 1) left |= 1u << i;
        if (map[i] == 3) right |= 1u << i;
      }
    }
    leftButtons_ = left;
    rightButtons_ = right;
  }

  // Takes note of one event; true when it calls for the button state to be asked anew. Touches
  // atomics only (and tells the observer), so that any thread may call it.
  bool note(const xcb_generic_event_t& event) {
    const uint8_t type = event.response_type & 0x7f;
    if (type == XCB_GE_GENERIC && byEvents_) {
      const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
      if (generic.extension != inputOpcode_) return false;
      if (generic.event_type != XCB_INPUT_RAW_BUTTON_PRESS &&
          generic.event_type != XCB_INPUT_RAW_BUTTON_RELEASE) {
        return false;
      }
      // Wheel steps come as buttons 4 to 7 and never change the left or right button; a fast
      // scroll would otherwise ask once per step.
      const auto& raw = reinterpret_cast<const xcb_input_raw_button_press_event_t&>(event);
      if (raw.detail >= 4 && raw.detail <= 7) return false;
      if (generic.event_type == XCB_INPUT_RAW_BUTTON_PRESS && raw.detail >= 1 && raw.detail <= 32) {
        // Counted here, from the event itself: a tap is released before any question about the
        // held state could be answered, and would otherwise be lost.
        const uint32_t bit = 1u << (raw.detail - 1);
        bool counted = false;
        if (leftButtons_.load() & bit) {
          ++leftPresses_;
          counted = true;
        } else if (rightButtons_.load() & bit) {
          ++rightPresses_;
          counted = true;
        }
        if (counted) observation_.buttonsChanged();
      }
      return true;
    }
    if (type == XCB_MAPPING_NOTIFY) {
      const auto& mapping = reinterpret_cast<const xcb_mapping_notify_event_t&>(event);
      if (mapping.request == XCB_MAPPING_POINTER) mappingStale_ = true;
      return false;
    }
    if (cursorEvents_ && type == fixesEventBase_ + XCB_XFIXES_CURSOR_NOTIFY) {
      const auto& notify = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t&>(event);
      notifiedSerial_ = notify.cursor_serial;
      ++cursorGeneration_;
      observation_.cursorChanged();
    }
    return false;
  }

  // After a round trip on a caller's thread: handles the events it read off the socket.
  void drainQueued() {
    bool query = false;
    while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_queued_event(conn_->get())}) {
      query = note(*event) || query;
    }
    if (query) {
      queryWanted_ = true;
      wake_.signal();
    }
  }

  // The listening thread: sleeps until an event, a wake-up or the stop.
  void run() {
    xcb_connection_t* x = conn_->get();
    const int xFd = xcb_get_file_descriptor(x);
    while (!stopping_.load()) {
      bool query = queryWanted_.exchange(false);
      while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(x)}) {
        query = note(*event) || query;
      }
      if (conn_->broken()) break;
      if (mappingStale_.exchange(false)) {
        readButtonMapping();
        continue;  // the answer's wait may have read events
      }
      if (query) {
        // The answer's wait may read more events into the queue: look again before sleeping.
        if (auto mask = queryButtons(true)) setMask(*mask);
        continue;
      }
      // Without button events, someone who watches for changes is served by asking every
      // sampling period; nobody watching, the thread sleeps.
      const bool polling = !byEvents_ && observation_.watching();
      const timespec pollPeriod{0, kFallbackPollNs};
      pollfd fds[3] = {{stop_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {xFd, POLLIN, 0}};
      const int ready = ppoll(fds, 3, polling ? &pollPeriod : nullptr, nullptr);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) wake_.clear();
      if (ready == 0 && polling) {
        if (auto mask = queryButtons(true)) setMask(*mask);
      }
    }
    // Nothing is held down on a display that cannot be reached.
    setMask(0);
    alive_ = false;
  }

  const std::unique_ptr<Connection> conn_;
  Counters& counters_;
  Observation& observation_;
  const uint64_t epoch_;
  EventFd stop_;
  EventFd wake_;  // callers found events that need the thread
  bool byEvents_ = false;
  bool cursorEvents_ = false;
  uint8_t inputOpcode_ = 0;
  uint8_t fixesEventBase_ = 0;
  std::thread thread_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> alive_{true};
  std::atomic<bool> queryWanted_{false};
  std::atomic<uint16_t> mask_{0};
  std::atomic<uint64_t> leftPresses_{0};
  std::atomic<uint64_t> rightPresses_{0};
  std::atomic<uint32_t> leftButtons_{1u << 0};   // device buttons that act as the left one
  std::atomic<uint32_t> rightButtons_{1u << 2};  // and as the right one
  std::atomic<bool> mappingStale_{false};
  std::atomic<uint64_t> cursorGeneration_{0};
  std::atomic<uint32_t> notifiedSerial_{0};

  std::mutex cursorMutex_;
  std::optional<CursorPicture> cursor_;   // guarded by cursorMutex_
  uint64_t cursorFetchedGeneration_ = 0;  // guarded by cursorMutex_: generation of cursor_
};

X11PointerService::X11PointerService(std::optional<std::string> displayName)
    : X11PointerService(std::move(displayName), Options{}) {}

X11PointerService::X11PointerService(std::optional<std::string> displayName, Options options)
    : displayName_(std::move(displayName)), options_(options) {}

X11PointerService::~X11PointerService() {
  std::lock_guard lock(mutex_);
  session_.reset();
}

std::shared_ptr<X11PointerService::Session> X11PointerService::session() {
  std::lock_guard lock(mutex_);
  if (session_ && session_->alive()) return session_;
  const auto now = std::chrono::steady_clock::now();
  if (session_) {
    // The connection broke: its thread has ended. Try again after a while, not at once: a
    // server that just went away is not back yet.
    session_.reset();
    retryAfter_ = now + kRetryInterval;
    return nullptr;
  }
  if (attempted_ && now < retryAfter_) return nullptr;
  attempted_ = true;
  retryAfter_ = now + kRetryInterval;
  const uint64_t epoch = static_cast<uint64_t>(++counters_.connectAttempts);
  auto started = Session::start(displayName_, options_, counters_, observation_, epoch);
  if (!started.ok()) return nullptr;
  session_ = std::move(started.value());
  return session_;
}

void X11PointerService::setObserver(PointerObserver* observer) {
  {
    std::lock_guard lock(observation_.mutex);
    observation_.observer = observer;
  }
  if (observer) session();
}

MouseButtons X11PointerService::buttons() {
  auto s = session();
  return s ? s->buttons() : MouseButtons{};
}

std::optional<Point> X11PointerService::location() {
  auto s = session();
  return s ? s->location() : std::nullopt;
}

std::optional<CursorPicture> X11PointerService::currentCursor() {
  auto s = session();
  return s ? s->currentCursor() : std::nullopt;
}

X11PointerService::Statistics X11PointerService::statistics() const {
  return Statistics{counters_.connectAttempts.load(), counters_.buttonQueries.load(),
                    counters_.cursorFetches.load(), counters_.locationQueries.load()};
}

}  // namespace norvane::x11
