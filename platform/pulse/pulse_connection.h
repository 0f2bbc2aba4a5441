#pragma once

// One connection to the PulseAudio server: a threaded main loop and one context on it. Internal
// to the PulseAudio backend.
//
// Threading: libpulse runs every callback on the main loop's own thread with the main loop lock
// held. Code on other threads takes the lock (PulseConnection::Lock) around every pa_* call;
// code already on the loop thread (inside a callback) must not, and Lock knows the difference.

#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace norvane::pulse {

inline constexpr const char* kErrorDomain = "PulseAudio";

// A PulseAudio error code as our error value: domain "PulseAudio", the pa error code, and
// "<what>: <pa_strerror>" as its description.
Error pulseError(const std::string& what, int paErrorCode);
// The context's last error (pa_context_errno) as pulseError() does.
Error contextError(pa_context* context, const std::string& what);

struct OperationUnref {
  void operator()(pa_operation* op) const { pa_operation_unref(op); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;

class PulseConnection {
 public:
  // Connects to the server that libpulse's usual rules name (PULSE_SERVER, client.conf,
  // XDG_RUNTIME_DIR), or to `server` when given, never spawning one. Waits until the server
  // accepted or refused us.
  static Result<std::shared_ptr<PulseConnection>> connect(const std::optional<std::string>& server);

  // Disconnects and stops the loop thread. Must not run on the loop thread; if it does, the
  // teardown is handed to a helper thread.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }
  bool onLoopThread() const { return pa_threaded_mainloop_in_thread(mainloop_) != 0; }
  // Whether the context is still connected. Takes the lock.
  bool ready() const;

  // Holds the main loop lock for its scope (a no-op on the loop thread, which already holds it).
  class Lock {
   public:
    explicit Lock(const PulseConnection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* locked_ = nullptr;
  };

  // With the lock held (off the loop thread): waits until `op` has completed. Fails when the
  // operation was cancelled, which happens when the connection breaks.
  Status await(OperationPtr op, const std::string& what) const;
  // With the lock held: sleeps until a callback calls signal(). Spurious wake-ups are possible.
  void wait() const { pa_threaded_mainloop_wait(mainloop_); }
  // From a callback: wakes every wait().
  void signal() const { pa_threaded_mainloop_signal(mainloop_, 0); }

 private:
  PulseConnection() = default;
  static void teardown(pa_threaded_mainloop* mainloop, pa_context* context);

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace norvane::pulse
