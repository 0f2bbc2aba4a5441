/*
 * Hands out portal sessions by source and remembers them in a map, so that a source already
 * granted can be used again. Both picking and looking up a grant go through portal(), which
 * connects on first use, and openSession(), which turns a started session into a grant. The mutex
 * here covers only the map, the counter and the connection pointer; it is released before a
 * session is opened or closed, since those calls can wait a long time on the portal object's own
 * lock.
 */
#include "platform/wayland/portal_casts.h"

#include <vector>

#include "platform/wayland/wayland_error.h"
#include "platform/wayland/wayland_outputs.h"

namespace norvane::wayland {
namespace {

// Made-up identifiers stay clear of output hashes' usual range only by luck; they are told apart
// by kind and by being kept here, never by their value.
constexpr uint32_t kMadeUpWindowBase = 0x40000000;
// With the counter at 1 the first made-up display is 0x80000001; a window would have got
// 0x40000001. Both kinds draw on the same counter.
constexpr uint32_t kMadeUpDisplayBase = 0x80000000;

// Puts windows and displays in separate key spaces, so equal identifiers of different kinds do not
// collide.
int kindKey(ContentFilter::Kind kind) {
  return kind == ContentFilter::Kind::kWindow ? 1 : 0;
}

}  // namespace

PortalCasts::PortalCasts(std::optional<std::string> waylandDisplay)
    : waylandDisplay_(std::move(waylandDisplay)) {}

// Without a connection there can be no grants, as each one comes from a session opened through it.
PortalCasts::~PortalCasts() {
  if (!portal_) return;
  for (const auto& [key, grant] : grants_) portal_->close(grant.session);
}

// The lock is held while connecting, so simultaneous first callers share one connection. A failure
// is not remembered: the next call tries again.
Result<std::shared_ptr<ScreenCastPortal>> PortalCasts::portal() {
  std::lock_guard lock(mutex_);
  if (!portal_) {
    auto connected = ScreenCastPortal::connect();
    if (!connected.ok()) return connected.error();
    portal_ = *connected;
  }
  return portal_;
}

// Must be called without mutex_ held: portal() takes it, and open() may wait for the user.
Result<CastGrant> PortalCasts::openSession(const CastRequest& request, int cancelFd) {
  auto p = portal();
  if (!p.ok()) return p.error();
  auto session = (*p)->open(request, cancelFd);
  if (!session.ok()) return session.error();
  CastGrant grant;
  grant.session = session->handle;
  // front() is valid because open() fails when no stream was started.
  grant.stream = session->streams.front();
  grant.cursorMode = session->cursorMode;
  // The types asked for, not the type received, are kept, so that a later restore repeats the same
  // request.
  grant.sourceTypes = request.sourceTypes;
  grant.restoreToken = session->restoreToken;
  return grant;
}

Result<ContentFilter> PortalCasts::pick(bool allowWindow, bool allowDisplay, int cancelFd) {
  auto p = portal();
  if (!p.ok()) return p.error();
  CastRequest request;
  request.sourceTypes = (allowDisplay ? kSourceMonitor : 0) | (allowWindow ? kSourceWindow : 0);
  request.cursorMode = kCursorEmbedded;
  auto opened = openSession(request, cancelFd);
  if (!opened.ok()) return opened.error();
  CastGrant grant = *opened;
  // The cast's size in pixels; 0 when the portal did not say.
  const double width = grant.stream.width;
  const double height = grant.stream.height;

  ContentFilter filter;
  Key key;
  if (grant.stream.sourceType == kSourceWindow) {
    // Needed for the counter. It ends with this branch, before the map is locked below; the mutex
    // is not recursive.
    std::lock_guard lock(mutex_);
    filter.kind = ContentFilter::Kind::kWindow;
    filter.style = ContentFilter::Style::kWindow;
    filter.window.windowID = kMadeUpWindowBase | nextMadeUpId_++;
    filter.window.frame = Rect{0, 0, width, height};
    filter.contentRect = filter.window.frame;
    key = {kindKey(filter.kind), filter.window.windowID};
  } else {
    // The output whose current mode has the cast's size; several alike cannot be told apart.
    std::vector<WaylandOutput> alike;
    if (auto outputs = listWaylandOutputs(waylandDisplay_); outputs.ok()) {
      for (const auto& output : *outputs) {
        if (output.pixelWidth == grant.stream.width && output.pixelHeight == grant.stream.height) {
          alike.push_back(output);
        }
      }
    }
    filter.kind = ContentFilter::Kind::kDisplay;
    filter.style = ContentFilter::Style::kDisplay;
    // Exactly one match identifies the output. With two 1920 × 1080 monitors, or when the outputs
    // cannot be listed, the display gets a made-up identifier and the cast's own size as its
    // frame.
    if (alike.size() == 1) {
      const WaylandOutput& output = alike.front();
      filter.display.displayID = output.id;
      filter.display.frame = output.frame;
      filter.display.width = static_cast<int64_t>(output.frame.width);
      filter.display.height = static_cast<int64_t>(output.frame.height);
      // Pixels per logical unit: a cast 3840 wide on an output whose frame is 1920 wide gives 2.0.
      if (output.frame.width > 0) filter.pointPixelScale = width / output.frame.width;
    } else {
      std::lock_guard lock(mutex_);
      filter.display.displayID = kMadeUpDisplayBase | nextMadeUpId_++;
      filter.display.frame = Rect{0, 0, width, height};
      filter.display.width = static_cast<int64_t>(width);
      filter.display.height = static_cast<int64_t>(height);
    }
    filter.contentRect = filter.display.frame;
    key = {kindKey(filter.kind), filter.display.displayID};
  }

  std::optional<std::string> replaced;
  {
    std::lock_guard lock(mutex_);
    // Picking a known display again replaces its grant. The old handle is copied out here and
    // closed after the lock is released.
    if (auto it = grants_.find(key); it != grants_.end()) replaced = it->second.session;
    grants_[key] = grant;
  }
  if (replaced && *replaced != grant.session) (*p)->close(*replaced);
  return filter;
}

Result<CastGrant> PortalCasts::grantFor(const ContentFilter& filter, bool showsCursor,
                                        int cancelFd) {
  auto p = portal();
  if (!p.ok()) return p.error();
  // Resolved to what the portal offers before comparing with the kept grant. If only hidden is
  // offered, a request for an embedded cursor becomes hidden and matches a kept hidden session
  // instead of opening a new one each time.
  const uint32_t cursor =
      cursorModeFor((*p)->properties(), showsCursor ? kCursorEmbedded : kCursorHidden);
  const bool isWindow = filter.kind == ContentFilter::Kind::kWindow;
  const Key key{kindKey(filter.kind), isWindow ? filter.window.windowID : filter.display.displayID};

  std::optional<CastGrant> kept;
  {
    std::lock_guard lock(mutex_);
    if (auto it = grants_.find(key); it != grants_.end()) kept = it->second;
  }
  if (kept && kept->cursorMode == cursor) return *kept;

  CastRequest request;
  request.cursorMode = cursor;
  if (kept) {
    // The same source with the other cursor mode: restored without asking where the portal can.
    request.sourceTypes = kept->sourceTypes;
    request.restoreToken = kept->restoreToken;
  } else if (isWindow) {
    return waylandError(kInvalidSource,
                        "On Wayland a window can only be recorded after it was picked.");
  } else {
    request.sourceTypes = kSourceMonitor;
  }
  // A failure here leaves the map untouched, so a kept session stays usable.
  auto opened = openSession(request, cancelFd);
  if (!opened.ok()) return opened.error();
  CastGrant grant = *opened;

  if (!kept) {
    // The portal cannot be told which monitor: refuse a choice that is plainly another one.
    std::optional<WaylandOutput> named;
    // If the outputs cannot be listed or the identifier is not among them, `named` stays empty and
    // the choice is accepted unchecked, as it is when the cast has no size.
    if (auto outputs = listWaylandOutputs(waylandDisplay_); outputs.ok()) {
      for (const auto& output : *outputs) {
        if (output.id == filter.display.displayID) named = output;
      }
    }
    if (named && grant.stream.width > 0 &&
        (grant.stream.width != named->pixelWidth || grant.stream.height != named->pixelHeight)) {
      (*p)->close(grant.session);
      return waylandError(kInvalidSource,
                          "The monitor chosen (" + std::to_string(grant.stream.width) + " × " +
                              std::to_string(grant.stream.height) +
                              ") is not the display to record (" + named->name + ").");
    }
  }
  {
    std::lock_guard lock(mutex_);
    grants_[key] = grant;
  }
  // Closed only once the new grant has taken its place in the map.
  if (kept) (*p)->close(kept->session);
  return grant;
}

Result<int> PortalCasts::openRemote(const CastGrant& grant) {
  auto p = portal();
  if (!p.ok()) return p.error();
  return (*p)->openPipeWireRemote(grant.session);
}

void PortalCasts::forget(const CastGrant& grant) {
  std::shared_ptr<ScreenCastPortal> p;
  {
    std::lock_guard lock(mutex_);
    // Matched by session, not by key, so a newer session for the same source stays.
    std::erase_if(grants_,
                  [&](const auto& entry) { return entry.second.session == grant.session; });
    // The pointer is read directly, since portal() would connect to the bus just to forget
    // something.
    p = portal_;
  }
  if (p) p->close(grant.session);
}

}  // namespace norvane::wayland
