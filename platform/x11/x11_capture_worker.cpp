#include "platform/x11/x11_capture_worker.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cmath>

#include "platform/core/host_clock.h"
#include "platform/core/log.h"

namespace norvane::x11 {
namespace {

constexpr uint32_t kOpaqueBlack = 0xff000000;  // ARGB word, as libyuv takes colours

bool intersects(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

Error missingExtension(const std::string& name) {
  return Error(kErrorDomain, kMissingExtension,
               "The X server lacks the " + name + " extension, which screen capture needs.");
}

int roundedInt(double v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace

CaptureWorker::CaptureWorker(ContentFilter filter, StreamConfiguration config,
                             std::optional<std::string> displayName)
    : filter_(std::move(filter)),
      config_(std::move(config)),
      displayName_(std::move(displayName)) {}

CaptureWorker::~CaptureWorker() {
  // Images handed out may outlive the connection: they keep their memory mapped, and the server
  // lets go of every segment, pixmap and damage object of ours when the connection closes.
  pool_.reset();
}

Status CaptureWorker::setUp() {
  auto opened = Connection::open(displayName_);
  if (!opened.ok()) return opened.error();
  conn_ = std::move(opened.value());
  xcb_connection_t* x = conn_->get();

  // Extensions: MIT-SHM for the grabs, DAMAGE for idle frames, XFIXES for regions and the
  // cursor, Composite for window contents.
  xcb_prefetch_extension_data(x, &xcb_shm_id);
  xcb_prefetch_extension_data(x, &xcb_damage_id);
  xcb_prefetch_extension_data(x, &xcb_xfixes_id);
  xcb_prefetch_extension_data(x, &xcb_composite_id);
  xcb_prefetch_extension_data(x, &xcb_input_id);
  const auto* shm = xcb_get_extension_data(x, &xcb_shm_id);
  const auto* damage = xcb_get_extension_data(x, &xcb_damage_id);
  const auto* fixes = xcb_get_extension_data(x, &xcb_xfixes_id);
  if (!shm || !shm->present) return missingExtension("MIT-SHM");
  if (!damage || !damage->present) return missingExtension("DAMAGE");
  if (!fixes || !fixes->present) return missingExtension("XFIXES");
  damageEventBase_ = damage->first_event;
  fixesEventBase_ = fixes->first_event;
  // Both extensions insist on a version handshake before their other requests.
  auto fixesVersion = reply(*conn_, xcb_xfixes_query_version(x, 4, 0),
                            xcb_xfixes_query_version_reply, "XFixesQueryVersion");
  if (!fixesVersion.ok()) return fixesVersion.error();
  auto damageVersion = reply(*conn_, xcb_damage_query_version(x, 1, 1),
                             xcb_damage_query_version_reply, "DamageQueryVersion");
  if (!damageVersion.ok()) return damageVersion.error();

  isWindow_ = filter_.kind == ContentFilter::Kind::kWindow;
  if (isWindow_) {
    Status window = setUpWindow();
    if (!window.ok()) return window;
  } else {
    if (conn_->bitsPerPixel(conn_->screen().root_depth) != 32) {
      return Error(kErrorDomain, kInvalidSource,
                   "Only screens with 32 bits per pixel can be captured.");
    }
    const Rect& frame = filter_.display.frame;
    Rect wanted = frame;
    if (config_.sourceRect) {
      wanted = Rect{frame.x + config_.sourceRect->x, frame.y + config_.sourceRect->y,
                    config_.sourceRect->width, config_.sourceRect->height};
    }
    // Never read outside the root window: the server would refuse the whole grab.
    const int x0 = std::max(0, roundedInt(wanted.x));
    const int y0 = std::max(0, roundedInt(wanted.y));
    const int x1 =
        std::min<int>(conn_->screen().width_in_pixels, roundedInt(wanted.x + wanted.width));
    const int y1 =
        std::min<int>(conn_->screen().height_in_pixels, roundedInt(wanted.y + wanted.height));
    displayArea_ = Area{x0, y0, x1 - x0, y1 - y0};
    if (displayArea_.empty()) {
      return Error(kErrorDomain, kInvalidSource, "The area to capture is not on the screen.");
    }
    damaged_ = conn_->root();
  }

  damage_ = xcb_generate_id(x);
  Status created = check(
      *conn_, xcb_damage_create_checked(x, damage_, damaged_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
      "DamageCreate");
  if (!created.ok()) return isWindow_ ? Status(windowClosedError()) : created;
  region_ = xcb_generate_id(x);
  xcb_xfixes_create_region(x, region_, 0, nullptr);

  drawCursor_ = config_.showsCursor;
  if (drawCursor_) {
    xcb_xfixes_select_cursor_input(x, conn_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    setUpPointerEvents();
  }

  const Area area = currentArea();
  outWidth_ = config_.width > 0 ? static_cast<int>(config_.width) : area.width;
  outHeight_ = config_.height > 0 ? static_cast<int>(config_.height) : area.height;
  if (outWidth_ <= 0 || outHeight_ <= 0) {
    return Error(kErrorDomain, kInvalidSource, "The picture size is empty.");
  }
  // Pooled images live in shared memory the server can write into directly, rows packed as the
  // server writes them (4 bytes a pixel, no padding).
  const size_t bytes = static_cast<size_t>(outWidth_) * 4 * static_cast<size_t>(outHeight_);
  pool_ = std::make_unique<ImageBufferPool>(
      outWidth_, outHeight_, static_cast<size_t>(std::max(1, config_.queueDepth)), outWidth_ * 4,
      [this, bytes]() -> ImageBufferPool::Storage {
        auto memory = SharedMemory::create(*conn_, bytes);
        if (!memory.ok()) {
          poolError_ = memory.error();
          return {};
        }
        segments_[memory.value()->data()] = memory.value()->segment();
        return {memory.value()->data(), memory.value()};
      });
  // One image now, so that a server that cannot share memory with us fails the start.
  ImageRef first = pool_->acquire();
  if (!first) return poolError_.value_or(Error(kErrorDomain, kSharedMemoryFailed, "No memory."));
  if (auto broken = conn_->broken()) return *broken;
  NORVANE_LOG(kInfo, "x11") << "capturing " << (isWindow_ ? "a window" : "an area") << " of "
                            << conn_->name() << ": " << area.width << "x" << area.height << " into "
                            << outWidth_ << "x" << outHeight_ << " pictures (MIT-SHM, "
                            << config_.queueDepth << " in flight), cursor "
                            << (drawCursor_ ? "drawn" : "left out") << ", pointer motion "
                            << (pointerByEvents_ ? "from XInput 2" : "polled");
  dirty_ = true;
  return Status::success();
}

Status CaptureWorker::setUpWindow() {
  xcb_connection_t* x = conn_->get();
  const auto* composite = xcb_get_extension_data(x, &xcb_composite_id);
  if (!composite || !composite->present) return missingExtension("Composite");
  // Naming window pixmaps needs Composite 0.2.
  auto version = reply(*conn_, xcb_composite_query_version(x, 0, 4),
                       xcb_composite_query_version_reply, "CompositeQueryVersion");
  if (!version.ok()) return version.error();
  if ((*version)->major_version == 0 && (*version)->minor_version < 2) {
    return missingExtension("Composite 0.2");
  }

  window_ = filter_.window.windowID;
  damaged_ = window_;
  // Structure events tell us about resizes, mapping and the window's end.
  const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  Status selected =
      check(*conn_, xcb_change_window_attributes_checked(x, window_, XCB_CW_EVENT_MASK, &events),
            "ChangeWindowAttributes");
  if (!selected.ok()) return windowClosedError();
  auto attributes = reply(*conn_, xcb_get_window_attributes(x, window_),
                          xcb_get_window_attributes_reply, "GetWindowAttributes");
  auto geometry =
      reply(*conn_, xcb_get_geometry(x, window_), xcb_get_geometry_reply, "GetGeometry");
  if (!attributes.ok() || !geometry.ok()) return windowClosedError();
  windowMapped_ = (*attributes)->map_state == XCB_MAP_STATE_VIEWABLE;
  windowWidth_ = (*geometry)->width;
  windowHeight_ = (*geometry)->height;
  windowBorder_ = (*geometry)->border_width;
  if (conn_->bitsPerPixel((*geometry)->depth) != 32) {
    return Error(kErrorDomain, kInvalidSource,
                 "Only windows with 32 bits per pixel can be captured.");
  }
  // Automatic redirection keeps the window's contents in a pixmap of its own while the server
  // still shows it on screen as before; it ends when our connection closes.
  Status redirected = check(
      *conn_, xcb_composite_redirect_window_checked(x, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
      "CompositeRedirectWindow");
  if (!redirected.ok()) return redirected;
  pixmapStale_ = true;
  if (windowMapped_) {
    Status named = renamePixmap();
    if (!named.ok()) return named;
  }
  return Status::success();
}

void CaptureWorker::setUpPointerEvents() {
  xcb_connection_t* x = conn_->get();
  const auto* input = xcb_get_extension_data(x, &xcb_input_id);
  if (!input || !input->present) return;  // the pointer is polled instead
  // 2.2 rather than 2.0: from 2.1 on, raw events come even while another client grabs the pointer.
  auto version = reply(*conn_, xcb_input_xi_query_version(x, 2, 2),
                       xcb_input_xi_query_version_reply, "XIQueryVersion");
  if (!version.ok() || (*version)->major_version < 2) return;
  // Raw motion comes from every pointing device wherever the pointer is; plain motion on the root
  // also tells about warps (which make no raw motion) while the pointer is over windows that do
  // not take motion themselves. The heartbeat catches the rest.
  struct {
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_MOTION};
  Status selected =
      check(*conn_, xcb_input_xi_select_events_checked(x, conn_->root(), 1, &mask.head),
            "XISelectEvents");
  if (!selected.ok()) return;
  inputOpcode_ = input->major_opcode;
  pointerByEvents_ = true;
}

int CaptureWorker::fileDescriptor() const {
  return xcb_get_file_descriptor(conn_->get());
}

Error CaptureWorker::windowClosedError() const {
  return Error(kErrorDomain, kWindowClosed, "The recorded window was closed.");
}

Result<bool> CaptureWorker::windowExists() {
  xcb_generic_error_t* error = nullptr;
  XcbPtr<xcb_get_window_attributes_reply_t> r(xcb_get_window_attributes_reply(
      conn_->get(), xcb_get_window_attributes(conn_->get(), window_), &error));
  XcbPtr<xcb_generic_error_t> owned(error);
  if (auto broken = conn_->broken()) return *broken;
  return r != nullptr;
}

Status CaptureWorker::refreshGeometry() {
  geometryStale_ = false;
  auto geometry =
      reply(*conn_, xcb_get_geometry(conn_->get(), window_), xcb_get_geometry_reply, "GetGeometry");
  if (!geometry.ok()) {
    if (auto broken = conn_->broken()) return *broken;
    return windowClosedError();
  }
  if ((*geometry)->width != windowWidth_ || (*geometry)->height != windowHeight_ ||
      (*geometry)->border_width != windowBorder_) {
    windowWidth_ = (*geometry)->width;
    windowHeight_ = (*geometry)->height;
    windowBorder_ = (*geometry)->border_width;
    dirty_ = true;
  }
  pixmapStale_ = true;
  return Status::success();
}

Status CaptureWorker::renamePixmap() {
  xcb_connection_t* x = conn_->get();
  if (pixmap_) xcb_free_pixmap(x, pixmap_);
  pixmap_ = xcb_generate_id(x);
  Status named = check(*conn_, xcb_composite_name_window_pixmap_checked(x, window_, pixmap_),
                       "CompositeNameWindowPixmap");
  if (!named.ok()) {
    pixmap_ = 0;
    if (auto broken = conn_->broken()) return *broken;
    auto exists = windowExists();
    if (!exists.ok()) return exists.error();
    if (!*exists) return windowClosedError();
    // Not viewable (unmapped meanwhile): try again once it is mapped.
    windowMapped_ = false;
    return Status::success();
  }
  pixmapStale_ = false;
  return Status::success();
}

std::optional<Error> CaptureWorker::drainEvents() {
  xcb_connection_t* x = conn_->get();
  while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(x)}) {
    const uint8_t type = event->response_type & 0x7f;
    if (type == 0) {
      // An error from a request whose answer nobody waits for. For a window source, the window
      // being gone is the one that matters.
      const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event.get());
      if (isWindow_ && error->resource_id == window_ &&
          (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE)) {
        return windowClosedError();
      }
    } else if (type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
      damagePending_ = true;
    } else if (type == XCB_GE_GENERIC) {
      const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
      if (pointerByEvents_ && generic->extension == inputOpcode_) pointerStale_ = true;
    } else if (type == fixesEventBase_ + XCB_XFIXES_CURSOR_NOTIFY) {
      cursorStale_ = true;
      pointerStale_ = true;
    } else if (isWindow_ && type == XCB_DESTROY_NOTIFY) {
      const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get());
      if (destroyed->window == window_) return windowClosedError();
    } else if (isWindow_ && type == XCB_CONFIGURE_NOTIFY) {
      const auto* configured = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
      if (configured->window == window_) {
        // A move, a restack or a resize. The event's own numbers are not trusted: a window
        // manager that moves its frame sends the client a made-up event whose border width is
        // the frame's, not the window's. The server is asked instead, and the pixmap is named
        // anew, since the server may have replaced the window's backing pixmap.
        pointerStale_ = true;  // the pointer is asked relative to the window
        geometryStale_ = true;
      }
    } else if (isWindow_ && type == XCB_REPARENT_NOTIFY) {
      const auto* reparented = reinterpret_cast<const xcb_reparent_notify_event_t*>(event.get());
      if (reparented->window == window_) {
        pointerStale_ = true;
        geometryStale_ = true;
      }
    } else if (isWindow_ && type == XCB_MAP_NOTIFY) {
      const auto* mapped = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
      if (mapped->window == window_) {
        windowMapped_ = true;
        pointerStale_ = true;
        geometryStale_ = true;  // it may have changed while unmapped; a new pixmap is named
        dirty_ = true;
      }
    } else if (isWindow_ && type == XCB_UNMAP_NOTIFY) {
      const auto* unmapped = reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get());
      if (unmapped->window == window_) windowMapped_ = false;
    }
  }
  return conn_->broken();
}

CaptureWorker::Area CaptureWorker::currentArea() const {
  if (!isWindow_) return displayArea_;
  Rect wanted{0, 0, static_cast<double>(windowWidth_), static_cast<double>(windowHeight_)};
  if (config_.sourceRect) wanted = *config_.sourceRect;
  const int x0 = std::max(0, roundedInt(wanted.x));
  const int y0 = std::max(0, roundedInt(wanted.y));
  const int x1 = std::min(windowWidth_, roundedInt(wanted.x + wanted.width));
  const int y1 = std::min(windowHeight_, roundedInt(wanted.y + wanted.height));
  return Area{x0, y0, x1 - x0, y1 - y0};
}

Result<bool> CaptureWorker::areaDamaged(const Area& area) {
  xcb_connection_t* x = conn_->get();
  // Move the damage so far into our region (clearing it), then look where it lies. Damage on a
  // window is in window coordinates, on the root in root coordinates, as `area` is.
  xcb_damage_subtract(x, damage_, XCB_NONE, region_);
  auto fetched = reply(*conn_, xcb_xfixes_fetch_region(x, region_), xcb_xfixes_fetch_region_reply,
                       "XFixesFetchRegion");
  if (!fetched.ok()) return fetched.error();
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(fetched->get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(fetched->get());
  for (int i = 0; i < count; ++i) {
    if (intersects(rects[i].x, rects[i].y, rects[i].width, rects[i].height, area.x, area.y,
                   area.width, area.height)) {
      return true;
    }
  }
  return false;
}

Result<CaptureWorker::CursorState> CaptureWorker::cursorState(const Area& area, bool heartbeat) {
  xcb_connection_t* x = conn_->get();
  if (cursorStale_) {
    auto image = fetchCursorImage(*conn_);
    if (!image.ok()) return image.error();
    cursor_ = std::move(image.value());
    cursorStale_ = false;
  }
  if (!pointerByEvents_ || pointerStale_ || heartbeat) {
    // Cleared first: motion reported while we wait for the answer asks again next tick.
    pointerStale_ = false;
    // Asked relative to the captured window (or the root), so no window position is needed.
    const xcb_window_t relativeTo = isWindow_ ? window_ : conn_->root();
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_query_pointer_reply_t> answer(
        xcb_query_pointer_reply(x, xcb_query_pointer(x, relativeTo), &error));
    XcbPtr<xcb_generic_error_t> owned(error);
    if (auto broken = conn_->broken()) return *broken;
    pointer_ = Pointer{};
    if (answer && answer->same_screen) {
      pointer_ = Pointer{true, isWindow_ ? answer->win_x : answer->root_x,
                         isWindow_ ? answer->win_y : answer->root_y};
    }
  }
  CursorState state;
  if (!pointer_.onScreen || cursor_.width == 0) return state;  // not drawn
  state.x = pointer_.x - cursor_.xhot - area.x;
  state.y = pointer_.y - cursor_.yhot - area.y;
  state.serial = cursor_.serial;
  state.visible =
      intersects(state.x, state.y, cursor_.width, cursor_.height, 0, 0, area.width, area.height);
  if (!state.visible) state = CursorState{};
  return state;
}

std::optional<SampleBuffer> CaptureWorker::idleFrame(int64_t nowNs, bool heartbeat) {
  // Nothing was shown yet, so nothing to repeat; and a still screen says so once a heartbeat.
  if (!lastImage_ || !heartbeat) return std::nullopt;
  ++counters_.idle;
  SampleBuffer buffer;
  buffer.pts = MediaTime::fromNanoseconds(nowNs);
  buffer.image = lastImage_;
  buffer.frameStatus = static_cast<int64_t>(FrameStatus::kIdle);
  return buffer;
}

Result<std::optional<SampleBuffer>> CaptureWorker::tick() {
  const int64_t nowNs = hostClockNowNs();
  if (auto failure = drainEvents()) return *failure;
  const bool heartbeat = nowNs >= heartbeatDueNs_;
  if (heartbeat) heartbeatDueNs_ = nowNs + kHeartbeatNs;

  if (isWindow_) {
    if (geometryStale_) {
      Status refreshed = refreshGeometry();
      if (!refreshed.ok()) return refreshed.error();
    }
    if (windowMapped_ && pixmapStale_) {
      Status named = renamePixmap();
      if (!named.ok()) return named.error();
    }
    if (!windowMapped_ || !pixmap_) return idleFrame(nowNs, heartbeat);
  }
  const Area area = currentArea();
  if (area.empty()) return idleFrame(nowNs, heartbeat);

  if (damagePending_) {
    damagePending_ = false;
    auto damaged = areaDamaged(area);
    if (!damaged.ok()) return damaged.error();
    dirty_ = dirty_ || *damaged;
  }
  CursorState cursor;
  if (drawCursor_) {
    auto state = cursorState(area, heartbeat);
    if (!state.ok()) return state.error();
    cursor = *state;
    if (!lastCursor_ || !(cursor == *lastCursor_)) dirty_ = true;
  }
  if (!dirty_) return idleFrame(nowNs, heartbeat);
  return grab(area, cursor);
}

Result<bool> CaptureWorker::canSleep() {
  xcb_flush(conn_->get());
  // Also empties XCB's own queue, which may hold events read while waiting for replies: the
  // socket alone would not wake us for those.
  if (auto failure = drainEvents()) return *failure;
  if (dirty_ || damagePending_) return false;
  if (isWindow_ && (geometryStale_ || (windowMapped_ && pixmapStale_))) return false;
  if (drawCursor_ && (!pointerByEvents_ || pointerStale_ || cursorStale_)) return false;
  return true;
}

Result<std::optional<SampleBuffer>> CaptureWorker::grab(const Area& area,
                                                        const CursorState& cursor) {
  ImageRef image = pool_->acquire();
  if (!image) {
    if (poolError_) return *poolError_;
    ++counters_.skipped;
    return std::optional<SampleBuffer>();
  }
  xcb_connection_t* x = conn_->get();

  // Straight into the pooled image when the sizes agree; else into the staging segment.
  const bool direct = area.width == outWidth_ && area.height == outHeight_;
  uint8_t* target = image->data;
  xcb_shm_seg_t segment = segments_.at(image->data);
  if (!direct) {
    const size_t bytes = static_cast<size_t>(area.width) * 4 * static_cast<size_t>(area.height);
    if (!staging_ || staging_->size() < bytes) {
      if (staging_) staging_->detach(*conn_);
      auto memory = SharedMemory::create(*conn_, bytes);
      if (!memory.ok()) return memory.error();
      staging_ = std::move(memory.value());
    }
    target = staging_->data();
    segment = staging_->segment();
  }

  const xcb_drawable_t source = isWindow_ ? pixmap_ : conn_->root();
  const int offset = isWindow_ ? windowBorder_ : 0;  // a window pixmap includes the border
  const int64_t grabNs = hostClockNowNs();
  xcb_generic_error_t* error = nullptr;
  XcbPtr<xcb_shm_get_image_reply_t> grabbed(xcb_shm_get_image_reply(
      x,
      xcb_shm_get_image(x, source, static_cast<int16_t>(area.x + offset),
                        static_cast<int16_t>(area.y + offset), static_cast<uint16_t>(area.width),
                        static_cast<uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment,
                        0),
      &error));
  XcbPtr<xcb_generic_error_t> owned(error);
  if (error || !grabbed) {
    if (auto broken = conn_->broken()) return *broken;
    if (!isWindow_) {
      return Error(kErrorDomain, kInvalidSource, "The recorded area is no longer on the screen.",
                   error ? std::make_shared<Error>(xRequestError(*error, "ShmGetImage")) : nullptr);
    }
    auto exists = windowExists();
    if (!exists.ok()) return exists.error();
    if (!*exists) return windowClosedError();
    // Resized, moved or unmapped between our look and the grab: ask the window's geometry and
    // take a new pixmap next time.
    geometryStale_ = true;
    ++counters_.skipped;
    return std::optional<SampleBuffer>();
  }
  const int stride = area.width * 4;
  if (cursor.visible) {
    drawCursor(target, stride, area.width, area.height, cursor_, cursor.x, cursor.y);
  }
  if (!direct) {
    // Fit the area into the picture keeping its aspect ratio (a window may be resized while it
    // is recorded); bars of black fill the rest. Rounding differences of a pixel just stretch.
    int fitW = outWidth_;
    int fitH = outHeight_;
    const double scale = std::min(static_cast<double>(outWidth_) / area.width,
                                  static_cast<double>(outHeight_) / area.height);
    const int scaledW = std::max(1, static_cast<int>(std::lround(area.width * scale)));
    const int scaledH = std::max(1, static_cast<int>(std::lround(area.height * scale)));
    if (std::abs(scaledW - outWidth_) > 1 || std::abs(scaledH - outHeight_) > 1) {
      fitW = std::min(outWidth_, scaledW);
      fitH = std::min(outHeight_, scaledH);
    }
    const int left = (outWidth_ - fitW) / 2;
    const int top = (outHeight_ - fitH) / 2;
    const int dstStride = image->strideBytes;
    if (fitW != outWidth_ || fitH != outHeight_) {
      libyuv::ARGBRect(image->data, dstStride, 0, 0, outWidth_, top, kOpaqueBlack);
      libyuv::ARGBRect(image->data, dstStride, 0, top + fitH, outWidth_, outHeight_ - top - fitH,
                       kOpaqueBlack);
      libyuv::ARGBRect(image->data, dstStride, 0, top, left, fitH, kOpaqueBlack);
      libyuv::ARGBRect(image->data, dstStride, left + fitW, top, outWidth_ - left - fitW, fitH,
                       kOpaqueBlack);
    }
    libyuv::ARGBScale(target, stride, area.width, area.height,
                      image->data + static_cast<ptrdiff_t>(top) * dstStride + left * 4, dstStride,
                      fitW, fitH, libyuv::kFilterBox);
  }

  lastImage_ = image;
  lastCursor_ = cursor;
  dirty_ = false;
  ++counters_.complete;
  SampleBuffer buffer;
  buffer.pts = MediaTime::fromNanoseconds(grabNs);
  buffer.image = std::move(image);
  buffer.frameStatus = static_cast<int64_t>(FrameStatus::kComplete);
  return std::optional<SampleBuffer>(std::move(buffer));
}

}  // namespace norvane::x11
