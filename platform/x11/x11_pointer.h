#pragma once

// The pointer service on an X11 display: buttons, position and cursor picture for the pointer
// telemetry of a recording.
//
// Nothing is contacted until the first call, so a process that never records a display pays
// nothing. The first call opens a connection of the service's own and starts a private thread
// that sleeps on it. The thread wakes only for:
// - XInput 2 raw button presses and releases (selected on the root for all master devices with
//   XI 2.2, so they come even while another client grabs the pointer). On each it asks the server
//   once for the combined button state and stores it; buttons() answers from the stored state
//   without a round trip. Each press is also counted from its event, so that a tap, released
//   before the question is answered, still counts.
// - XFixes cursor-notify events, which mark the cached cursor picture stale. currentCursor()
//   fetches the picture again on its next call (on the calling thread) and answers from the cache
//   otherwise.
// location() always asks the server: it is read rarely (on a press or a new cursor shape).
//
// A server without XInput 2 has buttons() ask the server on every call instead.
//
// When the display cannot be reached, or the connection breaks, buttons() reports nothing down
// and location() and currentCursor() nothing; the connection is tried again on a call made
// kRetryInterval or more after the last attempt, never in a loop of its own.
//
// All public calls may be made from any thread at the same time. The destructor stops the thread
// and closes the connection; no call may still be running then.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pointer.h"

namespace norvane::x11 {

class X11PointerService final : public PointerService {
 public:
  struct Options {
    // False: behave as on a server without XInput 2 (the button state is asked for on every
    // buttons() call). For tests of that path.
    bool useXInput2 = true;
  };
  // What the service has asked of the server so far, for tests and diagnostics.
  struct Statistics {
    int64_t connectAttempts = 0;
    int64_t buttonQueries = 0;  // QueryPointer for the button state (start, events, fallback)
    int64_t cursorFetches = 0;  // XFixesGetCursorImage
    int64_t locationQueries = 0;
  };

  static constexpr std::chrono::milliseconds kRetryInterval{2000};

  // `displayName` like ":0"; absent: the DISPLAY environment variable, read at connection time.
  explicit X11PointerService(std::optional<std::string> displayName = std::nullopt);
  X11PointerService(std::optional<std::string> displayName, Options options);
  ~X11PointerService() override;
  X11PointerService(const X11PointerService&) = delete;
  X11PointerService& operator=(const X11PointerService&) = delete;

  // Connects (if it has not yet) so that changes are watched from now on.
  void setObserver(PointerObserver* observer) override;
  MouseButtons buttons() override;
  std::optional<Point> location() override;
  std::optional<CursorPicture> currentCursor() override;

  Statistics statistics() const;

 private:
  class Session;  // one connection and its thread (x11_pointer.cpp)
  // Who is told of changes; the sessions tell it through here.
  struct Observation {
    std::mutex mutex;
    PointerObserver* observer = nullptr;  // guarded by mutex
    bool watching() {
      std::lock_guard lock(mutex);
      return observer != nullptr;
    }
    void buttonsChanged() {
      std::lock_guard lock(mutex);
      if (observer) observer->pointerButtonsMayHaveChanged();
    }
    void cursorChanged() {
      std::lock_guard lock(mutex);
      if (observer) observer->pointerCursorMayHaveChanged();
    }
  };
  struct Counters {
    std::atomic<int64_t> connectAttempts{0};
    std::atomic<int64_t> buttonQueries{0};
    std::atomic<int64_t> cursorFetches{0};
    std::atomic<int64_t> locationQueries{0};
  };

  // The live session, starting one when none runs and the retry interval has passed; nullptr
  // when the display cannot be reached.
  std::shared_ptr<Session> session();

  const std::optional<std::string> displayName_;
  const Options options_;
  Counters counters_;
  Observation observation_;
  std::mutex mutex_;
  std::shared_ptr<Session> session_;                  // guarded by mutex_
  std::chrono::steady_clock::time_point retryAfter_;  // guarded by mutex_
  bool attempted_ = false;                            // guarded by mutex_
};

}  // namespace norvane::x11
