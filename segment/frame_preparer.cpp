/*
 * Prepares a decoded frame in two branches that share one 4:2:0 source. Frames in other pixel
 * formats first pass through swscale into a reused frame. The guide branch scales the luma plane
 * to the output size and then mirrors and rotates the whole plane with libyuv; the model branch
 * scales all three planes, converts them to RGB and places each pixel upright through PixelMap.
 * The constructor fixes the working sizes from the orientation, so prepare() can run for frame
 * after frame on the same buffers.
 */
#include "segment/frame_preparer.h"

#include <libyuv.h>

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kestrava {
namespace {

// libyuv's angles are clockwise, as quarterTurns is. The guide is turned by this mode and the
// model input by PixelMap, so both must keep the same sense or the two pictures would no longer
// line up.
libyuv::RotationMode rotationMode(int quarterTurns) {
  switch (quarterTurns) {
    case 1:
      return libyuv::kRotate90;
    case 2:
      return libyuv::kRotate180;
    case 3:
      return libyuv::kRotate270;
    default:
      return libyuv::kRotate0;
  }
}

// A colour space other than BT.709, an unspecified one included, gets the BT.601 coefficients. The
// YUVJ format implies full range by itself, whatever color_range says.
const libyuv::YuvConstants* yuvMatrix(const AVFrame* frame) {
  const bool full = frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P;
  if (frame->colorspace == AVCOL_SPC_BT709)
    return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
  return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

}  // namespace

void FramePreparer::Plane::resize(int w, int h) {
  width = w;
  height = h;
  data.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
}

FramePreparer::FramePreparer(Orientation orientation, int modelWidth, int modelHeight,
                             int outputWidth, int outputHeight)
    : orientation_(orientation),
      modelWidth_(modelWidth),
      modelHeight_(modelHeight),
      outputWidth_(outputWidth),
      outputHeight_(outputHeight) {
  guide_.resize(static_cast<size_t>(outputWidth) * static_cast<size_t>(outputHeight));
  lowGuide_.resize(static_cast<size_t>(modelWidth) * static_cast<size_t>(modelHeight));
  // Before turning, a quarter turn has the sides swapped.
  const bool swap = orientation.swapsSides();
  // The working planes have the source's orientation. For a 1024x1820 output reached by a quarter
  // turn, scaled_ is 1820x1024 and becomes 1024x1820 only when rotated.
  scaled_.resize(swap ? outputHeight : outputWidth, swap ? outputWidth : outputHeight);
  if (orientation.mirror) mirrored_.resize(scaled_.width, scaled_.height);
  smallY_.resize(swap ? modelHeight : modelWidth, swap ? modelWidth : modelHeight);
  // Chroma sides round up, so that an odd width of 5 still has 3 chroma samples to cover its last
  // column.
  smallU_.resize((smallY_.width + 1) / 2, (smallY_.height + 1) / 2);
  smallV_.resize(smallU_.width, smallU_.height);
  smallBgr_.resize(static_cast<size_t>(smallY_.width) * static_cast<size_t>(smallY_.height) * 3);
}

// Both pointers are still null if only 4:2:0 frames came by; the two free functions accept that.
FramePreparer::~FramePreparer() {
  sws_freeContext(converter_);
  av_frame_free(&converted_);
}

// The failing returns all lie in the conversion step, before the guides or modelInput are written,
// so a failed call leaves their earlier contents. modelInput needs room for modelWidth x
// modelHeight x 3 floats.
Status FramePreparer::prepare(const AVFrame* frame, float* modelInput) {
  // 4:2:0 frames are used in place; anything else is converted first.
  const AVFrame* yuv = frame;
  if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
    // The buffer is kept until the frame size changes. The source format does not matter here,
    // because the target is 4:2:0 in each case.
    if (!converted_ || converted_->width != frame->width || converted_->height != frame->height) {
      av_frame_free(&converted_);
      converted_ = av_frame_alloc();
      if (!converted_) return ffmpegFailure(AVERROR(ENOMEM), "Could not convert a camera frame");
      converted_->format = AV_PIX_FMT_YUV420P;
      converted_->width = frame->width;
      converted_->height = frame->height;
      if (int err = av_frame_get_buffer(converted_, 0); err < 0) {
        // Freeing also nulls converted_. Otherwise the next call would find a frame of matching
        // size without any pixel memory behind it.
        av_frame_free(&converted_);
        return ffmpegFailure(err, "Could not convert a camera frame");
      }
    }
    // Returns the same context while size and format stay the same, and otherwise frees it and
    // makes a new one, so the old pointer must be replaced by the result.
    converter_ = sws_getCachedContext(
        converter_, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
        frame->width, frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!converter_) {
      return ffmpegFailure(AVERROR(EINVAL), "Could not convert a camera frame of pixel format " +
                                                std::to_string(frame->format));
    }
    const int rows = sws_scale(converter_, frame->data, frame->linesize, 0, frame->height,
                               converted_->data, converted_->linesize);
    if (rows <= 0) return ffmpegFailure(AVERROR(EINVAL), "Could not convert a camera frame");
    converted_->colorspace = AVCOL_SPC_BT470BG;
    converted_->color_range = AVCOL_RANGE_MPEG;
    yuv = converted_;
  }

  // The guide: luma at the output size, then turned upright.
  uint8_t* scaledTarget = orientation_.isIdentity() ? guide_.data() : scaled_.ptr();
  // With an identity orientation scaled_ has the output size, so the rows written straight into
  // guide_ have the stride that guideStride() reports.
  libyuv::ScalePlane(yuv->data[0], yuv->linesize[0], yuv->width, yuv->height, scaledTarget,
                     scaled_.width, scaled_.width, scaled_.height, libyuv::kFilterBilinear);
  if (!orientation_.isIdentity()) {
    const uint8_t* source = scaled_.ptr();
    // Mirroring comes before turning, the order that Orientation defines; swapped, a mirrored
    // quarter turn would come out upside down.
    if (orientation_.mirror) {
      libyuv::MirrorPlane(scaled_.ptr(), scaled_.width, mirrored_.ptr(), mirrored_.width,
                          scaled_.width, scaled_.height);
      source = mirrored_.ptr();
    }
    libyuv::RotatePlane(source, scaled_.width, guide_.data(), outputWidth_, scaled_.width,
                        scaled_.height, rotationMode(orientation_.quarterTurns));
  }

  // The model's input: the whole frame box-filtered down to the model size.
  libyuv::I420Scale(yuv->data[0], yuv->linesize[0], yuv->data[1], yuv->linesize[1], yuv->data[2],
                    yuv->linesize[2], yuv->width, yuv->height, smallY_.ptr(), smallY_.width,
                    smallU_.ptr(), smallU_.width, smallV_.ptr(), smallV_.width, smallY_.width,
                    smallY_.height, libyuv::kFilterBox);
  libyuv::I420ToRGB24Matrix(smallY_.ptr(), smallY_.width, smallU_.ptr(), smallU_.width,
                            smallV_.ptr(), smallV_.width, smallBgr_.data(), smallY_.width * 3,
                            yuvMatrix(yuv), smallY_.width, smallY_.height);
  // Maps from the unturned small picture to the upright one. With a 144x256 model and one
  // clockwise turn the small picture is 256x144, and its pixel (0, 0) lands at (143, 0), so k is
  // 143.
  const PixelMap map{smallY_.width, smallY_.height, orientation_};
  constexpr float kByte = 1.0f / 255.0f;
  for (int y = 0; y < smallY_.height; ++y) {
    const uint8_t* bgr =
        smallBgr_.data() + static_cast<size_t>(y) * static_cast<size_t>(smallY_.width) * 3;
    const uint8_t* luma =
        smallY_.ptr() + static_cast<size_t>(y) * static_cast<size_t>(smallY_.width);
    for (int x = 0; x < smallY_.width; ++x) {
      int ox, oy;
      map.map(x, y, &ox, &oy);
      const size_t k =
          static_cast<size_t>(oy) * static_cast<size_t>(modelWidth_) + static_cast<size_t>(ox);
      float* rgb = modelInput + k * 3;
      // libyuv's RGB24 stores blue first, so the channels are read in reverse to give the model
      // RGB.
      rgb[0] = static_cast<float>(bgr[3 * x + 2]) * kByte;
      rgb[1] = static_cast<float>(bgr[3 * x + 1]) * kByte;
      rgb[2] = static_cast<float>(bgr[3 * x]) * kByte;
      // Shares k with the model input, which keeps the low guide aligned with it pixel for pixel.
      lowGuide_[k] = luma[x];
    }
  }
  return Status::success();
}

}  // namespace kestrava
