#pragma once

// Turns one V4L2 capture buffer into a BGRA picture: MJPEG with libjpeg-turbo (TurboJPEG), YUYV
// and NV12 with libyuv. The decode writes straight into the destination picture; nothing else is
// copied and nothing is allocated per frame.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/core/image_buffer.h"

namespace norvane {

class V4l2FrameDecoder {
 public:
  // True for the pixel formats that create() accepts: MJPEG, JPEG, YUYV and NV12.
  static bool canDecode(uint32_t pixelFormat);
  // A decoder for frames of `width` × `height` pixels in `pixelFormat`, with rows of
  // `bytesPerLine` bytes (the luma rows for NV12; 0 for the tightly packed default; unused for
  // MJPEG). Null when the format cannot be decoded or the decoder cannot be made.
  static std::unique_ptr<V4l2FrameDecoder> create(uint32_t pixelFormat, int width, int height,
                                                  int bytesPerLine);
  ~V4l2FrameDecoder();
  V4l2FrameDecoder(const V4l2FrameDecoder&) = delete;
  V4l2FrameDecoder& operator=(const V4l2FrameDecoder&) = delete;

  // Decodes the `size` bytes at `data` into `out`, which has the decoder's size. False when the
  // bytes are no picture of that size (a corrupt or truncated frame): `out` then holds garbage.
  // One thread at a time.
  bool decode(const uint8_t* data, size_t size, ImageBuffer& out);

 private:
  V4l2FrameDecoder(uint32_t pixelFormat, int width, int height, int bytesPerLine);

  const uint32_t pixelFormat_;
  const int width_;
  const int height_;
  const int bytesPerLine_;
  void* jpeg_ = nullptr;  // the tjhandle, for MJPEG
};

}  // namespace norvane
