#pragma once

#include "platform/core/error.h"
#include "platform/core/image_buffer.h"
#include "platform/imaging/ycbcr_picture.h"

struct SwsContext;

namespace norvane {

// Scales BGRA pictures with a Lanczos filter into full-range YCbCr 4:2:0, ready for a JPEG
// encoder: libyuv converts the colours at full size (a few milliseconds for 1080p), then
// libswscale's Lanczos scales the planes. That is several times cheaper than swscale scaling
// packed BGRA, and the JPEG needs no colour conversion of its own. Keeps its scaling context and
// its pictures between calls while the sizes stay the same. One thread at a time.
class LanczosScaler {
 public:
  LanczosScaler() = default;
  ~LanczosScaler();
  LanczosScaler(const LanczosScaler&) = delete;
  LanczosScaler& operator=(const LanczosScaler&) = delete;

  // `source` scaled to `width` × `height`. The picture is the scaler's own and stays valid until
  // the next call.
  Result<const YCbCrPicture*> scale(const ImageBuffer& source, int width, int height);

 private:
  ::SwsContext* context_ = nullptr;
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  YCbCrPicture full_;  // the source's colours at its own size
  YCbCrPicture out_;
};

}  // namespace norvane
