#include "segment/guided_filter.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <vector>

namespace kestrava {
namespace {

constexpr int kLowW = 32, kLowH = 18, kW = 128, kH = 72;

std::vector<uint8_t> lowGuideOf(const std::vector<uint8_t>& guide) {
  std::vector<uint8_t> low(kLowW * kLowH);
  libyuv::ScalePlane(guide.data(), kW, kW, kH, low.data(), kLowW, kLowW, kLowH, libyuv::kFilterBox);
  return low;
}

TEST(GuidedFilterTest, AFlatMaskStaysFlatAndMapsToTheOutputRange) {
  std::vector<uint8_t> guide(kW * kH);
  for (int i = 0; i < kW * kH; ++i) guide[i] = static_cast<uint8_t>(i * 7 % 256);
  const std::vector<uint8_t> low = lowGuideOf(guide);
  GuidedFilter filter(kLowW, kLowH, kW, kH);
  std::vector<uint8_t> out(kW * kH);
  struct Case {
    float p;
    uint8_t expected;
  };
  for (const Case c : {Case{0.0f, 16}, Case{1.0f, 235}, Case{0.5f, 126}}) {
    const std::vector<float> mask(kLowW * kLowH, c.p);
    filter.apply(low.data(), kLowW, mask.data(), guide.data(), kW, out.data(), kW, 16, 235);
    for (uint8_t v : out) ASSERT_NEAR(v, c.expected, 1) << c.p;
  }
}

// A mask that is soft across a sharp edge of the picture comes out sharp at that edge: the matte's
// edge follows the picture, not the coarse mask.
TEST(GuidedFilterTest, EdgesFollowTheGuide) {
  const int edge = 50;  // the picture's edge, in output columns
  std::vector<uint8_t> guide(kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) guide[y * kW + x] = x < edge ? 230 : 30;
  }
  const std::vector<uint8_t> low = lowGuideOf(guide);
  std::vector<float> mask(kLowW * kLowH);
  const float lowEdge = edge * static_cast<float>(kLowW) / kW;
  for (int y = 0; y < kLowH; ++y) {
    for (int x = 0; x < kLowW; ++x) {
      // A ramp six mask pixels wide around the edge.
      const float t = (x + 0.5f - lowEdge) / 6.0f + 0.5f;
      mask[y * kLowW + x] = 1.0f - std::min(1.0f, std::max(0.0f, t));
    }
  }
  GuidedFilter filter(kLowW, kLowH, kW, kH);
  std::vector<uint8_t> out(kW * kH);
  filter.apply(low.data(), kLowW, mask.data(), guide.data(), kW, out.data(), kW);
  const int row = kH / 2;
  // About one mask pixel either side of the edge. The ramp upsampled without the guide gives 165
  // and 90 there; the filter pulls both towards the picture's two sides.
  EXPECT_GT(out[row * kW + edge - 4], 190);
  EXPECT_LT(out[row * kW + edge + 3], 65);
  // Far from the edge the mask's own values come back.
  EXPECT_GT(out[row * kW + 5], 245);
  EXPECT_LT(out[row * kW + kW - 5], 10);
}

}  // namespace
}  // namespace kestrava
