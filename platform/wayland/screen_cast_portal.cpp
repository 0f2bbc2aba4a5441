/*
 * Drives the desktop's screen-cast portal over a private sd-bus connection. connect() opens the
 * bus and reads the portal's properties; open() then runs three calls in order through request(),
 * which sends a method and processes the bus itself until onResponse() has filled the Response for
 * that call. The public calls that use the bus after connecting take the mutex, while request()
 * relies on open() already holding it. The readers at the top unpack the nested D-Bus containers
 * of the answer.
 */
#include "platform/wayland/screen_cast_portal.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/wayland/wayland_error.h"

namespace norvane::wayland {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// In microseconds, as sd-bus counts: 20 seconds.
constexpr uint64_t kCallTimeoutUs = 20'000'000;  // a method call itself, not the user's answer
constexpr uint32_t kResponseCancelled = 1;
// Kept while the process runs; the portal forgets the choice when it ends.
constexpr uint32_t kPersistWhileRunning = 1;

// Every sd-bus call goes through here: a negative return is -errno.
Error busError(const char* what, int r, const sd_bus_error* error = nullptr) {
  // Expects a negative r, since the text falls back to strerror(-r). An error sent by the peer is
  // preferred, by its message or else its name.
  std::string text = std::string("The screen-cast portal failed (") + what + "): ";
  if (error && sd_bus_error_is_set(error)) {
    text += error->message ? error->message : error->name;
  } else {
    text += std::strerror(-r);
  }
  return waylandError(kPortalFailed, text);
}

// Frees the error's strings on every return path; freeing one that was never set does nothing.
struct ErrorGuard {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~ErrorGuard() { sd_bus_error_free(&error); }
};

// Owns one message reference. It starts as null, which unref accepts, so an early return before
// the message exists is fine.
struct MessageRef {
  sd_bus_message* m = nullptr;
  ~MessageRef() { sd_bus_message_unref(m); }
};

// Reads a string or object path held in a variant.
int readStringVariant(sd_bus_message* m, std::string& out) {
  // Values of another type are skipped and `out` is left alone, which counts as success; the
  // message still ends up just past the variant.
  int r = sd_bus_message_enter_container(m, 'v', nullptr);
  if (r < 0) return r;
  char type = 0;
  const char* contents = nullptr;
  r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  if (type == 's' || type == 'o') {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, type, &s);
    if (r < 0) return r;
    // Copied, because the string read points into the message.
    out = s ? s : "";
  } else {
    r = sd_bus_message_skip(m, nullptr);
    if (r < 0) return r;
  }
  return sd_bus_message_exit_container(m);
}

// Unpacks a variant holding an array of structs, each a node id and a dictionary. Containers must
// be left in the reverse order they were entered, and only after their contents are used up, or
// sd-bus reports an error.
int readStreams(sd_bus_message* m, std::vector<CastStream>& streams) {
  int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
  if (r < 0) return r;
  r = sd_bus_message_enter_container(m, 'a', "(ua{sv})");
  if (r < 0) return r;
  // Entering gives a positive value for an element, 0 at the end of the array and a negative errno
  // on failure; hence the check of r after the loop.
  while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
    CastStream stream;
    r = sd_bus_message_read(m, "u", &stream.nodeId);
    if (r < 0) return r;
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      r = sd_bus_message_read(m, "s", &key);
      if (r < 0) return r;
      const std::string name = key ? key : "";
      int x = 0, y = 0;
      if (name == "position") {
        // The value must have exactly this signature: a known key with another type fails the
        // whole read.
        r = sd_bus_message_read(m, "v", "(ii)", &x, &y);
        if (r >= 0) stream.position = std::make_pair(x, y);
      } else if (name == "size") {
        r = sd_bus_message_read(m, "v", "(ii)", &x, &y);
        stream.width = x;
        stream.height = y;
      } else if (name == "source_type") {
        r = sd_bus_message_read(m, "v", "u", &stream.sourceType);
      } else {
        // Unknown keys still have to be consumed, or leaving the dictionary entry below would
        // fail.
        r = sd_bus_message_skip(m, "v");
      }
      if (r < 0) return r;
      r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
    }
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);  // a{sv}
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);  // (ua{sv})
    if (r < 0) return r;
    streams.push_back(stream);
  }
  if (r < 0) return r;
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

// Modes are single bits tested against the mask the portal offers. With only hidden (1) offered
// and embedded (2) wanted, 1 & 2 is 0, the embedded test fails too, and the result is 1. It is 0
// when neither the wanted mode nor a fallback is offered.
uint32_t cursorModeFor(const PortalProperties& properties, uint32_t wanted) {
  if (properties.cursorModes & wanted) return wanted;
  if (properties.cursorModes & kCursorEmbedded) return kCursorEmbedded;
  if (properties.cursorModes & kCursorHidden) return kCursorHidden;
  return 0;
}

// Collects one answer. The code starts as 2, not 0, so an answer whose code could not be read is
// never taken for success.
struct ScreenCastPortal::Response {
  bool answered = false;
  uint32_t code = 2;
  int parseError = 0;
  std::string expectedPath;
  std::string sessionHandle;
  std::string restoreToken;
  std::vector<CastStream> streams;
};

namespace {

// The subscription matches Response signals on any request path, so the path is compared here and
// others are ignored. It returns 0 in all cases; a parse failure is stored for request() to report
// once its loop has ended.
int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* response = static_cast<ScreenCastPortal::Response*>(userdata);
  const char* path = sd_bus_message_get_path(m);
  if (response->answered || !path || response->expectedPath != path) return 0;
  // Set before parsing, so that a malformed answer still ends the wait.
  response->answered = true;
  int r = sd_bus_message_read(m, "u", &response->code);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
  // After the last entry r is 0, which ends the loop without counting as an error.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r < 0) break;
    const std::string name = key ? key : "";
    if (name == "session_handle") {
      r = readStringVariant(m, response->sessionHandle);
    } else if (name == "restore_token") {
      r = readStringVariant(m, response->restoreToken);
    } else if (name == "streams") {
      r = readStreams(m, response->streams);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r < 0) response->parseError = r;
  return 0;
}

}  // namespace

ScreenCastPortal::ScreenCastPortal(sd_bus* bus) : bus_(bus) {}

ScreenCastPortal::~ScreenCastPortal() {
  // Sends what is still queued, then closes the connection, which also ends the sessions opened on
  // it.
  sd_bus_flush_close_unref(bus_);
}

Result<std::shared_ptr<ScreenCastPortal>> ScreenCastPortal::connect() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    return waylandError(kPortalUnavailable, std::string("Cannot reach the session bus for the "
                                                        "screen-cast portal: ") +
                                                std::strerror(-r));
  }
  // From here the object owns the bus, so each return below releases it. The constructor is
  // private, which rules out make_shared.
  std::shared_ptr<ScreenCastPortal> portal(new ScreenCastPortal(bus));
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(bus, &unique);
  if (r < 0 || !unique) return busError("unique name", r);
  // Turns a unique name into the form used in request paths: ":1.42" becomes "1_42".
  std::string sender = unique[0] == ':' ? unique + 1 : unique;
  std::replace(sender.begin(), sender.end(), '.', '_');
  portal->senderPath_ = sender;

  // Both arrays are walked by the same index, so their order must agree. All three properties are
  // unsigned 32-bit values, and failing to read one fails connect().
  const char* names[] = {"AvailableSourceTypes", "AvailableCursorModes", "version"};
  uint32_t* fields[] = {&portal->properties_.sourceTypes, &portal->properties_.cursorModes,
                        &portal->properties_.version};
  for (int i = 0; i < 3; ++i) {
    ErrorGuard error;
    r = sd_bus_get_property_trivial(bus, kPortalName, kPortalPath, kScreenCast, names[i],
                                    &error.error, 'u', fields[i]);
    if (r < 0) {
      return waylandError(
          kPortalUnavailable,
          std::string("The desktop offers no screen-cast portal (") +
              (sd_bus_error_is_set(&error.error) && error.error.message ? error.error.message
                                                                        : std::strerror(-r)) +
              ").");
    }
  }
  return portal;
}

// Sends one portal method and blocks until its Response signal arrives, cancelFd becomes readable
// or the bus fails. The caller must hold mutex_. An empty session leaves out the session argument;
// `select` adds the source options.
Result<ScreenCastPortal::Response> ScreenCastPortal::request(const char* method,
                                                             const std::string& session,
                                                             int cancelFd,
                                                             const CastRequest* select) {
  // The counter makes each token unique within the process, for example norvane4321_1 and then
  // norvane4321_2. Only letters, digits and underscores are used, as the token becomes part of an
  // object path.
  const std::string token = "norvane" + std::to_string(getpid()) + "_" + std::to_string(++tokens_);
  Response response;
  response.expectedPath = "/org/freedesktop/portal/desktop/request/" + senderPath_ + "/" + token;

  // Subscribed before the call, so an answer that comes at once is not missed.
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_match_signal(bus_, &slot, kPortalName, nullptr, kRequest, "Response", &onResponse,
                              &response);
  if (r < 0) return busError("AddMatch", r);
  // Declared after `response` and so destroyed before it: the handler is unsubscribed before the
  // memory it writes to goes away.
  struct SlotGuard {
    sd_bus_slot* s;
    ~SlotGuard() { sd_bus_slot_unref(s); }
  } slotGuard{slot};

  MessageRef call;
  r = sd_bus_message_new_method_call(bus_, &call.m, kPortalName, kPortalPath, kScreenCast, method);
  if (r < 0) return busError(method, r);
  // Arguments must be appended in the method's signature order: session path, then for Start a
  // string, then the options dictionary. Once r is negative, the steps that follow are skipped and
  // the error is reported after the dictionary is closed.
  if (!session.empty()) r = sd_bus_message_append(call.m, "o", session.c_str());
  if (r >= 0 && std::strcmp(method, "Start") == 0) r = sd_bus_message_append(call.m, "s", "");
  if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(call.m, "{sv}", "handle_token", "s", token.c_str());
  if (r >= 0 && std::strcmp(method, "CreateSession") == 0) {
    r = sd_bus_message_append(call.m, "{sv}", "session_handle_token", "s", token.c_str());
  }
  if (r >= 0 && select) {
    r = sd_bus_message_append(call.m, "{sv}", "types", "u", select->sourceTypes);
    if (r >= 0) r = sd_bus_message_append(call.m, "{sv}", "multiple", "b", 0);
    if (r >= 0) r = sd_bus_message_append(call.m, "{sv}", "cursor_mode", "u", select->cursorMode);
    // persist_mode and restore_token belong to version 4 of the interface, so older portals are
    // not sent them.
    if (r >= 0 && properties_.version >= 4) {
      r = sd_bus_message_append(call.m, "{sv}", "persist_mode", "u", kPersistWhileRunning);
      if (r >= 0 && select->restoreToken) {
        r = sd_bus_message_append(call.m, "{sv}", "restore_token", "s",
                                  select->restoreToken->c_str());
      }
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(call.m);
  if (r < 0) return busError(method, r);

  ErrorGuard error;
  MessageRef reply;
  // The reply carries only the request's handle; the result comes later as a signal. Signals that
  // arrive during this call are queued and dispatched by sd_bus_process() below, so the path can
  // still be corrected before onResponse() compares it.
  r = sd_bus_call(bus_, call.m, kCallTimeoutUs, &error.error, &reply.m);
  if (r < 0) return busError(method, r, &error.error);
  const char* handle = nullptr;
  // Portals older than the handle_token convention answer on a path of their own.
  if (sd_bus_message_read(reply.m, "o", &handle) >= 0 && handle) response.expectedPath = handle;

  while (!response.answered) {
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) return busError("reading the answer", r);
    // A positive value means something was processed and more may be waiting, so the queue is
    // emptied before sleeping in poll().
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {cancelFd, POLLIN, 0}};
    // Without a cancelFd only the bus is watched. The 1000 ms limit merely returns to
    // sd_bus_process(); it does not end the wait for the user.
    const int ready = poll(fds, cancelFd >= 0 ? 2 : 1, 1000);
    // An interrupted poll() is no failure: revents is still 0 from the initialiser, so the loop
    // goes round again.
    if (ready < 0 && errno != EINTR) return busError("waiting for the answer", -errno);
    if (cancelFd >= 0 && (fds[1].revents & POLLIN)) {
      // Tell the portal too, so that its dialog goes away.
      sd_bus_call_method(bus_, kPortalName, response.expectedPath.c_str(), kRequest, "Close",
                         nullptr, nullptr, "");
      return waylandError(kSelectionCancelled, "Screen selection was cancelled.");
    }
  }
  if (response.code == kResponseCancelled) {
    return waylandError(kSelectionCancelled, "Screen selection was cancelled.");
  }
  if (response.code != 0) {
    return waylandError(kPortalFailed, std::string("The screen-cast portal refused ") + method +
                                           " (response " + std::to_string(response.code) + ").");
  }
  // Checked last, so a cancel or refusal is reported as such even if the rest of the answer was
  // unreadable.
  if (response.parseError < 0) return busError(method, response.parseError);
  return response;
}

Result<CastSession> ScreenCastPortal::open(const CastRequest& wanted, int cancelFd) {
  // Held through all three requests, so close() and openPipeWireRemote() from other threads wait
  // until the user has answered.
  std::lock_guard lock(mutex_);
  CastRequest select = wanted;
  // Asking for monitor and window (3) where only monitors (1) are offered leaves 1. Asking for
  // windows alone there leaves 0, and the next line falls back to monitors.
  select.sourceTypes &= properties_.sourceTypes;
  if (select.sourceTypes == 0) select.sourceTypes = properties_.sourceTypes & kSourceMonitor;
  if (select.sourceTypes == 0) {
    return waylandError(kPortalFailed, "The screen-cast portal offers no monitors or windows.");
  }
  select.cursorMode = cursorModeFor(properties_, select.cursorMode);

  auto created = request("CreateSession", "", cancelFd, nullptr);
  if (!created.ok()) return created.error();
  if (created->sessionHandle.empty()) {
    return waylandError(kPortalFailed, "The screen-cast portal gave no session.");
  }
  CastSession session;
  session.handle = created->sessionHandle;
  session.cursorMode = select.cursorMode;
  // Once the session exists, each failure has to end it, or it would last as long as the bus
  // connection. The bus is called directly because close() would lock mutex_ a second time and
  // deadlock.
  auto finish = [&](const Error& error) -> Result<CastSession> {
    sd_bus_call_method(bus_, kPortalName, session.handle.c_str(), "org.freedesktop.portal.Session",
                       "Close", nullptr, nullptr, "");
    return error;
  };
  auto selected = request("SelectSources", session.handle, cancelFd, &select);
  if (!selected.ok()) return finish(selected.error());
  auto started = request("Start", session.handle, cancelFd, nullptr);
  if (!started.ok()) return finish(started.error());
  if (started->streams.empty()) {
    return finish(waylandError(kPortalFailed, "The screen-cast portal started no stream."));
  }
  session.streams = started->streams;
  // A type that was not asked for is not believed: xdg-desktop-portal-wlr 0.7 calls its monitors
  // windows (it shifts the type's bit once too often). With one type asked, it is that one.
  for (auto& stream : session.streams) {
    // With both types asked (3), a reported 4 becomes 0 and is then taken as a monitor, while a
    // reported 2 stays a window.
    stream.sourceType &= select.sourceTypes;
    if (stream.sourceType != kSourceMonitor && stream.sourceType != kSourceWindow) {
      stream.sourceType = (select.sourceTypes & kSourceMonitor) ? kSourceMonitor : kSourceWindow;
    }
  }
  // An empty token stays absent, so a later request does not send it.
  if (!started->restoreToken.empty()) session.restoreToken = started->restoreToken;
  return session;
}

Result<int> ScreenCastPortal::openPipeWireRemote(const std::string& sessionHandle) {
  std::lock_guard lock(mutex_);
  ErrorGuard error;
  MessageRef reply;
  // The final 0 is the number of entries in the options dictionary.
  int r = sd_bus_call_method(bus_, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
                             &error.error, &reply.m, "oa{sv}", sessionHandle.c_str(), 0);
  if (r < 0) return busError("OpenPipeWireRemote", r, &error.error);
  int fd = -1;
  r = sd_bus_message_read(reply.m, "h", &fd);
  if (r < 0) return busError("OpenPipeWireRemote", r);
  // The message owns its descriptor; ours outlives it.
  const int owned = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (owned < 0) return busError("OpenPipeWireRemote", -errno);
  return owned;
}

void ScreenCastPortal::close(const std::string& sessionHandle) {
  std::lock_guard lock(mutex_);
  // The result is ignored, so a session that has already ended needs no special case.
  sd_bus_call_method(bus_, kPortalName, sessionHandle.c_str(), "org.freedesktop.portal.Session",
                     "Close", nullptr, nullptr, "");
}

}  // namespace norvane::wayland
