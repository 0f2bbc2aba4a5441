/*
 * Opens a connection to an X server and turns XCB's numeric failures into Error values with
 * readable text. open() settles the display name, connects and picks the screen, and hands out a
 * Connection only when all of that worked. From then on broken() reports on the connection as a
 * whole, while check() waits for the outcome of one request and falls back on broken().
 */
#include "platform/x11/x11_connection.h"

#include <cstdlib>

namespace norvane::x11 {
namespace {

const char* connectionProblem(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension it needs is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the screen does not exist";
    default:
      return "the connection failed";
  }
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

std::string xErrorName(uint8_t errorCode) {
  static const char* const kNames[] = {
      nullptr,       "BadRequest",  "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor",   "BadFont",     "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColormap", "BadGContext", "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  // Entry 0 is null and must not reach the std::string result, so code 0 takes the numeric form,
  // as do codes past the table: 3 gives "BadWindow", 140 gives "error 140".
  if (errorCode > 0 && errorCode < sizeof kNames / sizeof kNames[0]) return kNames[errorCode];
  return "error " + std::to_string(errorCode);
}

Error xRequestError(const xcb_generic_error_t& error, const std::string& what) {
  return Error(kErrorDomain, kRequestFailed,
               "X request " + what + " failed: " + xErrorName(error.error_code) + " (resource " +
                   std::to_string(error.resource_id) + ", request " +
                   std::to_string(error.major_code) + "." + std::to_string(error.minor_code) +
                   ").");
}

Result<std::unique_ptr<Connection>> Connection::open(
    const std::optional<std::string>& displayName) {
  std::string name;
  if (displayName) {
    name = *displayName;
  } else if (const char* env = std::getenv("DISPLAY"); env && *env) {
    // A DISPLAY that is set but empty counts as unset.
    name = env;
  } else {
    return Error(kErrorDomain, kCannotOpenDisplay,
                 "Cannot open X display: the DISPLAY environment variable is not set.");
  }
  std::unique_ptr<Connection> c(new Connection());
  c->name_ = name;
  int screenNumber = 0;
  c->connection_ = xcb_connect(name.c_str(), &screenNumber);
  // xcb_connect reports failure through an error object, not a null pointer. That object still
  // needs xcb_disconnect, which the destructor does on each early return below.
  if (int problem = xcb_connection_has_error(c->connection_)) {
    return Error(
        kErrorDomain, kCannotOpenDisplay,
        "Cannot open X display " + quoted(name) + " (" + connectionProblem(problem) + ").");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c->connection_));
  // For ":0.1" the screen number is 1, so the iterator steps once; running out of screens leaves
  // rem at 0.
  for (int i = 0; it.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    return Error(kErrorDomain, kCannotOpenDisplay,
                 "Cannot open X display " + quoted(name) + " (the screen does not exist).");
  }
  // Points into the setup data that the connection owns, so it is valid only until the disconnect.
  c->screen_ = it.data;
  return c;
}

Connection::~Connection() {
  if (connection_) xcb_disconnect(connection_);
}

std::optional<Error> Connection::broken() const {
  int problem = xcb_connection_has_error(connection_);
  if (problem == 0) return std::nullopt;
  if (problem == XCB_CONN_ERROR) {
    return Error(kErrorDomain, kConnectionLost,
                 "The connection to the X display " + quoted(name_) + " was lost.");
  }
  return Error(kErrorDomain, kConnectionLost,
               "The connection to the X display " + quoted(name_) +
                   " was closed: " + connectionProblem(problem) + ".");
}

// Depth counts the meaningful bits, not the storage: depth 24 is commonly stored in 32 bits.
// Returns 0 when the server lists no format for the depth.
int Connection::bitsPerPixel(uint8_t depth) const {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  }
  return 0;
}

// Blocks until the server has dealt with the request. The cookie must come from a _checked call,
// as errors of unchecked requests go to the event queue instead.
Status check(const Connection& c, xcb_void_cookie_t cookie, const char* what) {
  XcbPtr<xcb_generic_error_t> error(xcb_request_check(c.get(), cookie));
  if (error) return xRequestError(*error, what);
  // A null error can also mean that the connection died before an answer came, so success needs
  // this second test.
  if (auto broken = c.broken()) return *broken;
  return Status::success();
}

}  // namespace norvane::x11
