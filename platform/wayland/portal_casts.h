#pragma once

// What the screen-cast portal has granted this process: one portal session per source, kept for
// the life of the process, so that a later recording of the same source asks nobody again. Shared
// by the screen capture service (streams of displays named by identifier and of picked sources)
// and the picker. Thread-safe; a call that shows the portal's chooser blocks its caller (never
// the others' reads of what is granted) until the user answers.
//
// Sources are keyed as the content filter names them: a monitor by its display identifier (the
// output's, wayland_outputs.h, when the cast's size tells which output it is; otherwise one made
// up here), a window by an identifier made up here (windows cannot be listed on Wayland, so one
// is only ever known through the chooser).
//
// The cursor mode is fixed when a session is made. A recording that wants the other mode gets a
// new session for the same source, without the chooser when the portal gave a restore token.
//
// The portal cannot be told which monitor to cast: naming a display starts the chooser, and a
// choice whose size differs from the named display's is refused (kInvalidSource).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/screen_capture.h"
#include "platform/wayland/screen_cast_portal.h"

namespace norvane::wayland {

struct CastGrant {
  std::string session;
  CastStream stream;
  uint32_t cursorMode = 0;
  uint32_t sourceTypes = 0;
  std::optional<std::string> restoreToken;
};

class PortalCasts {
 public:
  // `waylandDisplay` absent: WAYLAND_DISPLAY, read when the compositor is asked.
  explicit PortalCasts(std::optional<std::string> waylandDisplay = std::nullopt);
  ~PortalCasts();
  PortalCasts(const PortalCasts&) = delete;
  PortalCasts& operator=(const PortalCasts&) = delete;

  const std::optional<std::string>& waylandDisplay() const { return waylandDisplay_; }

  // Shows the chooser for a monitor or (when allowed and offered) a window, and keeps the
  // session under the source it names. The filter is of kind and style kDisplay or kWindow, with
  // the source's frame in contentRect.
  Result<ContentFilter> pick(bool allowWindow, bool allowDisplay, int cancelFd);

  // The session to record `filter` from with the cursor drawn in or not: kept, restored from its
  // token, or (a display never cast before) chosen in the chooser.
  Result<CastGrant> grantFor(const ContentFilter& filter, bool showsCursor, int cancelFd);
  // A PipeWire connection for a granted session (a descriptor the caller owns).
  Result<int> openRemote(const CastGrant& grant);
  // Forgets a session that has ended (compositor gone, cast revoked).
  void forget(const CastGrant& grant);

 private:
  using Key = std::pair<int, uint32_t>;  // (ContentFilter::Kind, identifier)
  Result<std::shared_ptr<ScreenCastPortal>> portal();
  Result<CastGrant> openSession(const CastRequest& request, int cancelFd);

  const std::optional<std::string> waylandDisplay_;
  std::mutex mutex_;
  std::shared_ptr<ScreenCastPortal> portal_;  // guarded by mutex_; made on first use
  std::map<Key, CastGrant> grants_;           // guarded by mutex_
  uint32_t nextMadeUpId_ = 1;                 // guarded by mutex_
};

}  // namespace norvane::wayland
