#pragma once

#include "platform/error.h"
#include "platform/image_buffer.h"

struct SwsContext;

namespace norvane {

// Scales BGRA pictures with a Lanczos filter (libswscale). Keeps its scaling context while the
// sizes stay the same, and reuses its result picture once the caller has let it go. One
// thread at a time.
class LanczosScaler {
 public:
  LanczosScaler() = default;
  ~LanczosScaler();
  LanczosScaler(const LanczosScaler&) = delete;
  LanczosScaler& operator=(const LanczosScaler&) = delete;

  // A new picture of `width` × `height` scaled from `source`.
  Result<ImageRef> scale(const ImageBuffer& source, int width, int height);

 private:
  ::SwsContext* context_ = nullptr;
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  int width_ = 0;
  int height_ = 0;
  ImageRef out_;
};

}  // namespace norvane
