#include "platform/v4l2/v4l2_frame_decoder.h"

#include <libyuv/convert_argb.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

namespace norvane {

namespace {

// libjpeg-turbo's defaults: the accurate integer IDCT and smooth ("fancy") chroma upsampling.
// Fast upsampling leaves colour fringes at edges for little time saved, and the fast IDCT saves
// nothing (bench/NOTES-camera.md).
constexpr int kJpegFlags = 0;

bool isJpeg(uint32_t pixelFormat) {
  return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG;
}

}  // namespace

bool V4l2FrameDecoder::canDecode(uint32_t pixelFormat) {
  return isJpeg(pixelFormat) || pixelFormat == V4L2_PIX_FMT_YUYV ||
         pixelFormat == V4L2_PIX_FMT_NV12;
}

std::unique_ptr<V4l2FrameDecoder> V4l2FrameDecoder::create(uint32_t pixelFormat, int width,
                                                           int height, int bytesPerLine) {
  if (!canDecode(pixelFormat) || width <= 0 || height <= 0) return nullptr;
  const int packed = pixelFormat == V4L2_PIX_FMT_YUYV ? width * 2 : width;
  if (bytesPerLine < packed) bytesPerLine = packed;  // 0, or a driver's nonsense
  std::unique_ptr<V4l2FrameDecoder> decoder(
      new V4l2FrameDecoder(pixelFormat, width, height, bytesPerLine));
  if (isJpeg(pixelFormat)) {
    decoder->jpeg_ = tjInitDecompress();
    if (!decoder->jpeg_) return nullptr;
  }
  return decoder;
}

V4l2FrameDecoder::V4l2FrameDecoder(uint32_t pixelFormat, int width, int height, int bytesPerLine)
    : pixelFormat_(pixelFormat), width_(width), height_(height), bytesPerLine_(bytesPerLine) {}

V4l2FrameDecoder::~V4l2FrameDecoder() {
  if (jpeg_) tjDestroy(jpeg_);
}

bool V4l2FrameDecoder::decode(const uint8_t* data, size_t size, ImageBuffer& out) {
  if (out.width != width_ || out.height != height_ || !data) return false;
  const size_t stride = static_cast<size_t>(bytesPerLine_);
  const size_t rows = static_cast<size_t>(height_);

  if (isJpeg(pixelFormat_)) {
    // A frame that is not a JPEG of our size is skipped (a camera may send a smaller one while it
    // settles). Frames without Huffman tables, as UVC cameras send them, get the standard tables.
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8 ||
        tjDecompressHeader3(jpeg_, data, size, &width, &height, &subsampling, &colorspace) != 0 ||
        width != width_ || height != height_) {
      return false;
    }
    if (tjDecompress2(jpeg_, data, size, out.data, width_, out.strideBytes, height_, TJPF_BGRA,
                      kJpegFlags) == 0) {
      return true;
    }
    // A warning ("extraneous bytes before marker", which some cameras produce in every frame)
    // leaves a whole picture; only a fatal error means there is none. Frames that the camera cut
    // short come with V4L2_BUF_FLAG_ERROR and are never decoded.
    return tjGetErrorCode(jpeg_) == TJERR_WARNING;
  }

  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA. Both conversions use BT.601 limited range,
  // what UVC cameras send.
  if (pixelFormat_ == V4L2_PIX_FMT_YUYV) {
    if (size < stride * (rows - 1) + static_cast<size_t>(width_) * 2) return false;
    return libyuv::YUY2ToARGB(data, bytesPerLine_, out.data, out.strideBytes, width_, height_) == 0;
  }
  // NV12 in one plane: the luma rows, then the interleaved chroma rows at half height.
  const size_t chromaRows = (rows + 1) / 2;
  const size_t chromaRowBytes = static_cast<size_t>((width_ + 1) / 2) * 2;
  if (size < stride * rows + stride * (chromaRows - 1) + chromaRowBytes) return false;
  return libyuv::NV12ToARGB(data, bytesPerLine_, data + stride * rows, bytesPerLine_, out.data,
                            out.strideBytes, width_, height_) == 0;
}

}  // namespace norvane
