#pragma once

// The xdg-desktop-portal ScreenCast interface on the session bus (sd-bus): a cast session is
// CreateSession -> SelectSources -> Start, each answered by a Response signal on a request
// object, then OpenPipeWireRemote gives the PipeWire connection its streams are read through.
//
// A portal session belongs to the bus connection that made it: it ends when the connection
// closes. One ScreenCastPortal therefore lives as long as the sessions it opens should; its
// calls may come from any thread and run one at a time (a mutex; a call that waits for the user
// holds it until the user answers or `cancelFd` becomes readable).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"

struct sd_bus;

namespace norvane::wayland {

// The portal's source types and cursor modes (bit values of the interface).
inline constexpr uint32_t kSourceMonitor = 1;
inline constexpr uint32_t kSourceWindow = 2;
inline constexpr uint32_t kCursorHidden = 1;
inline constexpr uint32_t kCursorEmbedded = 2;
inline constexpr uint32_t kCursorMetadata = 4;

struct PortalProperties {
  uint32_t sourceTypes = 0;
  uint32_t cursorModes = 0;
  uint32_t version = 0;
};

// The cursor mode a session asked for `wanted` gets: `wanted` when the portal offers it,
// otherwise drawn in rather than lost, otherwise hidden.
uint32_t cursorModeFor(const PortalProperties& properties, uint32_t wanted);

struct CastRequest {
  uint32_t sourceTypes = kSourceMonitor;  // masked by what the portal offers
  uint32_t cursorMode = kCursorEmbedded;  // replaced by one the portal offers
  // From an earlier session: the portal may restore its choice without asking (version 4).
  std::optional<std::string> restoreToken;
};

// One PipeWire stream of a started session.
struct CastStream {
  uint32_t nodeId = 0;
  uint32_t sourceType = 0;  // kSourceMonitor or kSourceWindow; 0 when not said
  int width = 0;            // 0 when not said
  int height = 0;
  std::optional<std::pair<int, int>> position;  // compositor coordinates, when said
};

struct CastSession {
  std::string handle;  // the session's object path
  std::vector<CastStream> streams;
  uint32_t cursorMode = 0;  // what was asked for
  std::optional<std::string> restoreToken;
};

class ScreenCastPortal {
 public:
  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS) and checks that the portal has a
  // ScreenCast interface. Fails with kPortalUnavailable.
  static Result<std::shared_ptr<ScreenCastPortal>> connect();
  ~ScreenCastPortal();
  ScreenCastPortal(const ScreenCastPortal&) = delete;
  ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

  const PortalProperties& properties() const { return properties_; }

  // Opens a session and starts it. The portal may show its chooser; the user's cancel is
  // kSelectionCancelled, `cancelFd` (-1: none) readable gives up with the same code.
  Result<CastSession> open(const CastRequest& request, int cancelFd);
  // A new PipeWire connection for a started session: a file descriptor the caller owns.
  Result<int> openPipeWireRemote(const std::string& sessionHandle);
  // Ends a session; a session that is already gone is no error.
  void close(const std::string& sessionHandle);

  struct Response;  // a request's answer, filled by the signal handler

 private:
  explicit ScreenCastPortal(sd_bus* bus);
  Result<Response> request(const char* method, const std::string& session, int cancelFd,
                           const CastRequest* select);

  std::mutex mutex_;
  sd_bus* bus_;                  // guarded by mutex_
  std::string senderPath_;       // the unique name as the request paths spell it
  uint64_t tokens_ = 0;          // guarded by mutex_
  PortalProperties properties_;  // fixed after connect()
};

}  // namespace norvane::wayland
