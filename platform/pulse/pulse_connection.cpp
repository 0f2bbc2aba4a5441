/*
 * Runs a libpulse context on a threaded main loop and turns its asynchronous callbacks into
 * blocking calls. connect() starts the loop and then sleeps until the context settles; await()
 * does the same for one operation. Both rely on one pattern: the callback does nothing but
 * signal(), and the sleeper re-reads the state under the main loop lock. The destructor takes the
 * loop down, through a helper thread when it runs on the loop's own.
 */
#include "platform/pulse/pulse_connection.h"

#include <thread>

namespace norvane::pulse {

Error pulseError(const std::string& what, int paErrorCode) {
  const char* text = pa_strerror(paErrorCode);
  return Error(kErrorDomain, paErrorCode, what + ": " + (text ? text : "unknown error"));
}

Error contextError(pa_context* context, const std::string& what) {
  // A null context has no last error to ask for, so the unknown code takes its place.
  return pulseError(what, context ? pa_context_errno(context) : PA_ERR_UNKNOWN);
}

PulseConnection::Lock::Lock(const PulseConnection& c) {
  if (!c.onLoopThread()) {
    // locked_ stays null on the loop thread, which tells the destructor there is nothing to
    // unlock.
    locked_ = c.mainloop();
    pa_threaded_mainloop_lock(locked_);
  }
}

PulseConnection::Lock::~Lock() {
  if (locked_) pa_threaded_mainloop_unlock(locked_);
}

Result<std::shared_ptr<PulseConnection>> PulseConnection::connect(
    const std::optional<std::string>& server) {
  std::shared_ptr<PulseConnection> conn(new PulseConnection());
  conn->mainloop_ = pa_threaded_mainloop_new();
  if (!conn->mainloop_)
    return pulseError("Could not create the sound server loop", PA_ERR_INTERNAL);
  pa_threaded_mainloop_set_name(conn->mainloop_, "pulse-capture");

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kestrava");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "norvane-capture");
  conn->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(conn->mainloop_),
                                                "Kestrava", props);
  pa_proplist_free(props);
  if (!conn->context_) {
    return pulseError("Could not create the sound server context", PA_ERR_INTERNAL);
  }
  // The callback holds a raw pointer, which does not keep the connection alive, so the callback
  // must be cleared before the object goes.
  pa_context_set_state_callback(
      conn->context_,
      [](pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }, conn.get());

  if (pa_threaded_mainloop_start(conn->mainloop_) < 0) {
    return pulseError("Could not start the sound server loop", PA_ERR_INTERNAL);
  }

  // Declared after conn, so a failed return unlocks before conn's destructor stops the loop.
  // Stopping it with the lock held would deadlock.
  Lock lock(*conn);
  if (pa_context_connect(conn->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    return contextError(conn->context_, "Could not connect to the sound server");
  }
  while (true) {
    pa_context_state_t state = pa_context_get_state(conn->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      return contextError(conn->context_, "Could not connect to the sound server");
    }
    conn->wait();
  }
  return conn;
}

bool PulseConnection::ready() const {
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

Status PulseConnection::await(OperationPtr op, const std::string& what) const {
  // A null operation means the call that should have made it failed, and the context holds the
  // reason.
  if (!op) return contextError(context_, what);
  // Nothing else wakes us when the operation completes. The loop cannot run it before we wait,
  // since we hold the lock.
  pa_operation_set_state_callback(
      op.get(), [](pa_operation*, void* self) { static_cast<PulseConnection*>(self)->signal(); },
      const_cast<PulseConnection*>(this));
  while (pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) wait();
  if (pa_operation_get_state(op.get()) != PA_OPERATION_DONE) {
    return contextError(context_, what);
  }
  return Status::success();
}

void PulseConnection::teardown(pa_threaded_mainloop* mainloop, pa_context* context) {
  if (mainloop) pa_threaded_mainloop_stop(mainloop);
  if (context) {
    // Disconnecting changes the state, which would otherwise call back into an object already
    // being destroyed.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  if (mainloop) pa_threaded_mainloop_free(mainloop);
}

PulseConnection::~PulseConnection() {
  if (mainloop_ && onLoopThread()) {
    // The last user let go from inside a callback: the loop cannot stop itself. Nothing may call
    // back into this object once it is gone.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    // teardown() is static and gets both handles by value, so the helper thread needs nothing from
    // this object.
    std::thread(teardown, mainloop_, context_).detach();
    return;
  }
  teardown(mainloop_, context_);
}

}  // namespace norvane::pulse
