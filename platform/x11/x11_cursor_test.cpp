/*
 * Tests drawCursor on a tiny in-memory picture, with no X server. Each test fills a Picture with
 * one colour, draws a cursor made by cursorOf, and reads pixels back as 0xAARRGGBB words.
 */
#include "platform/x11/x11_cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvane::x11 {
namespace {

// A 4 × 3 BGRA picture filled with one colour (0xRRGGBB), alpha bytes 0x11.
struct Picture {
  static constexpr int kWidth = 4;
  static constexpr int kHeight = 3;
  // The stride is 24 bytes for 16 bytes of pixels, so code that stepped by width * 4 would land in
  // the wrong place from the second row on.
  static constexpr int kStride = kWidth * 4 + 8;  // padded rows
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kStride * kHeight);
  explicit Picture(uint32_t rgb) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* p = &bytes[y * kStride + x * 4];
        p[0] = rgb & 0xff;
        p[1] = (rgb >> 8) & 0xff;
        p[2] = (rgb >> 16) & 0xff;
        p[3] = 0x11;
      }
    }
  }
  // Includes the alpha byte, so the 0x11 in the expected values also proves that drawing leaves
  // alpha alone.
  uint32_t at(int x, int y) const {
    const uint8_t* p = &bytes[y * kStride + x * 4];
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }
  void draw(const CursorImage& c, int x, int y) {
    drawCursor(bytes.data(), kStride, kWidth, kHeight, c, x, y);
  }
};

CursorImage cursorOf(int w, int h, std::vector<uint32_t> argb) {
  CursorImage c;
  c.width = w;
  c.height = h;
  c.argb = std::move(argb);
  return c;
}

TEST(DrawCursorTest, OpaqueTransparentAndHalfCoveredPixels) {
  Picture pic(0x204060);
  // Opaque red, fully transparent, and premultiplied half-transparent white.
  pic.draw(cursorOf(3, 1, {0xffff0000, 0x00000000, 0x80808080}), 0, 1);
  EXPECT_EQ(pic.at(0, 1), 0x11ff0000u);
  EXPECT_EQ(pic.at(1, 1), 0x11204060u);
  // 0x80 + c * 127 / 255 for each channel.
  EXPECT_EQ(pic.at(2, 1), 0x11000000u | ((0x80 + (0x20 * 127 + 127) / 255) << 16) |
                              ((0x80 + (0x40 * 127 + 127) / 255) << 8) |
                              (0x80 + (0x60 * 127 + 127) / 255));
  EXPECT_EQ(pic.at(0, 0), 0x11204060u);  // untouched rows
  EXPECT_EQ(pic.at(0, 2), 0x11204060u);
}

TEST(DrawCursorTest, ClipsAtEveryEdge) {
  const CursorImage white = cursorOf(2, 2, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff});
  struct Case {
    int x, y;
    std::vector<std::pair<int, int>> covered;
  };
  // The first two cases leave one corner pixel inside. The others lie just past the left, right
  // and bottom edges, where an off-by-one would draw something.
  const std::vector<Case> cases = {
      {-1, -1, {{0, 0}}}, {3, 2, {{3, 2}}}, {-2, 0, {}}, {4, 0, {}}, {0, 3, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.x) + "," + std::to_string(k.y));
    Picture pic(0x000000);
    pic.draw(white, k.x, k.y);
    int whitePixels = 0;
    for (int y = 0; y < Picture::kHeight; ++y) {
      for (int x = 0; x < Picture::kWidth; ++x) whitePixels += pic.at(x, y) == 0x11ffffffu;
    }
    // The total together with the check of each covered pixel shows that no other pixel turned
    // white.
    EXPECT_EQ(whitePixels, static_cast<int>(k.covered.size()));
    for (auto [x, y] : k.covered) EXPECT_EQ(pic.at(x, y), 0x11ffffffu);
  }
}

}  // namespace
}  // namespace norvane::x11
