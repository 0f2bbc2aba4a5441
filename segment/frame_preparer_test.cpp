#include "segment/frame_preparer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace kestrava {
namespace {

constexpr int kW = 64, kH = 32;  // source size
constexpr int kBlockW = 16, kBlockH = 8;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// A dark frame with one bright red block at the top left, in the given pixel format.
std::unique_ptr<AVFrame, FrameFree> testFrame(AVPixelFormat format) {
  std::unique_ptr<AVFrame, FrameFree> f(av_frame_alloc());
  f->format = format;
  f->width = kW;
  f->height = kH;
  EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
  const bool gray = format == AV_PIX_FMT_GRAY8;
  const int chromaShift = format == AV_PIX_FMT_YUV420P ? 1 : 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const bool inBlock = x < kBlockW && y < kBlockH;
      f->data[0][y * f->linesize[0] + x] = inBlock ? 235 : 16;
      if (!gray && x % (1 << chromaShift) == 0 && y % (1 << chromaShift) == 0) {
        f->data[1][(y >> chromaShift) * f->linesize[1] + (x >> chromaShift)] = inBlock ? 60 : 128;
        f->data[2][(y >> chromaShift) * f->linesize[2] + (x >> chromaShift)] = inBlock ? 240 : 128;
      }
    }
  }
  return f;
}

// For every orientation, the guide and the model input show the block where the orientation puts
// the source's top-left corner, and agree with each other.
TEST(FramePreparerTest, GuideAndModelInputAreTurnedAlike) {
  for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_GRAY8}) {
    for (bool mirror : {false, true}) {
      for (int turns = 0; turns < 4; ++turns) {
        const Orientation o{mirror, turns};
        const int outW = o.swapsSides() ? kH : kW, outH = o.swapsSides() ? kW : kH;
        const int modelW = outW / 4, modelH = outH / 4;
        FramePreparer preparer(o, modelW, modelH, outW, outH);
        std::vector<float> input(static_cast<size_t>(modelW * modelH * 3));
        auto frame = testFrame(format);
        ASSERT_TRUE(preparer.prepare(frame.get(), input.data()).ok());

        // Where the block's centre lands, at output and at model scale.
        int cx, cy;
        const PixelMap map{kW, kH, o};
        map.map(kBlockW / 2, kBlockH / 2, &cx, &cy);
        SCOPED_TRACE(testing::Message()
                     << "format " << format << " mirror " << mirror << " turns " << turns);
        EXPECT_GT(preparer.guide()[cy * preparer.guideStride() + cx], 200);
        // The opposite corner of the picture stays dark.
        EXPECT_LT(preparer.guide()[(outH - 1 - cy) * preparer.guideStride() + (outW - 1 - cx)], 40);
        const int mx = cx * modelW / outW, my = cy * modelH / outH;
        EXPECT_GT(preparer.lowGuide()[my * preparer.lowGuideStride() + mx], 200);
        const float* rgb = &input[static_cast<size_t>((my * modelW + mx) * 3)];
        if (format == AV_PIX_FMT_GRAY8) {
          EXPECT_GT(rgb[0], 0.8f);
          EXPECT_NEAR(rgb[0], rgb[2], 0.05f);
        } else {
          EXPECT_GT(rgb[0], rgb[2] + 0.3f);  // red, in RGB order
        }
        const float* far =
            &input[static_cast<size_t>(((modelH - 1 - my) * modelW + (modelW - 1 - mx)) * 3)];
        EXPECT_LT(far[0], 0.15f);
      }
    }
  }
}

}  // namespace
}  // namespace kestrava
