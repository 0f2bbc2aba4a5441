#pragma once

// The X connection and the one place where X errors become our Error values. Every request whose
// failure matters goes through reply() or check(), which wait for the answer and turn an X error
// (or a broken connection) into an Error in the "X11" domain naming the request.
//
// An XCB connection may be used from several threads; each capture stream still keeps its own so
// that its events (damage, cursor, window structure) are its alone.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace norvane::x11 {

inline constexpr const char* kErrorDomain = "X11";

// Codes of the "X11" error domain.
enum X11ErrorCode : int64_t {
  kCannotOpenDisplay = 1,
  kConnectionLost = 2,
  kRequestFailed = 3,
  kMissingExtension = 4,
  kWindowClosed = 5,
  kInvalidSource = 6,
  kSharedMemoryFailed = 7,
  kInputGrabbed = 8,  // another client holds the pointer or keyboard grab
  kPickerBusy = 9,    // a source picker is already showing
};

// Frees an XCB reply (they are malloc'ed).
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// "BadWindow", "BadMatch", ... for core error codes; "error N" for others.
std::string xErrorName(uint8_t errorCode);
// The Error for an X protocol error from the request named `what`.
Error xRequestError(const xcb_generic_error_t& error, const std::string& what);

// An open connection to an X display, closed on destruction.
class Connection {
 public:
  // Opens `displayName`, or the DISPLAY environment variable when absent (the X convention).
  static Result<std::unique_ptr<Connection>> open(const std::optional<std::string>& displayName);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  // The display name as the user knows it (":1"), for messages.
  const std::string& name() const { return name_; }

  // The connection's failure, if it has failed (server gone, protocol error on the stream).
  std::optional<Error> broken() const;
  // Bits per pixel of the ZPixmap format for `depth`, 0 when the server has none.
  int bitsPerPixel(uint8_t depth) const;

 private:
  Connection() = default;
  xcb_connection_t* connection_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  std::string name_;
};

// Waits for the reply to `cookie`. `replyFn` is the request's xcb_*_reply function; `what` names
// the request in the error text.
template <class Cookie, class ReplyFn>
auto reply(const Connection& c, Cookie cookie, ReplyFn replyFn, const char* what)
    -> Result<XcbPtr<std::remove_pointer_t<decltype(replyFn(nullptr, cookie, nullptr))>>> {
  using Reply = std::remove_pointer_t<decltype(replyFn(nullptr, cookie, nullptr))>;
  xcb_generic_error_t* error = nullptr;
  XcbPtr<Reply> answer(replyFn(c.get(), cookie, &error));
  if (error) {
    XcbPtr<xcb_generic_error_t> owned(error);
    return xRequestError(*error, what);
  }
  if (!answer) {
    if (auto broken = c.broken()) return *broken;
    return Error(kErrorDomain, kRequestFailed,
                 std::string("X request ") + what + " got no answer.");
  }
  return answer;
}

// Waits for the outcome of a checked request (one made with its *_checked form).
Status check(const Connection& c, xcb_void_cookie_t cookie, const char* what);

}  // namespace norvane::x11
