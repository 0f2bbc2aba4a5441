/*
 * Checks Base64 against known strings, and JPEG and PNG output by decoding it again, so that an
 * encoder is judged by the pixels a reader would get. JPEG colours are compared within a few
 * levels because the format is lossy, PNG ones exactly. The scaler's planes are checked against
 * the colour formula and then fed to the JPEG encoder, which shows that the two agree on range and
 * layout. Bad input has to come back as a failed result.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/imaging/base64.h"
#include "platform/imaging/jpeg_encoder.h"
#include "platform/imaging/lanczos_scaler.h"
#include "platform/imaging/png_encoder.h"

namespace norvane {
namespace {

ImageRef solid(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  ImageRef image = makeImage(width, height);
  for (int y = 0; y < height; ++y) {
    // Rows are addressed one by one because they can be padded: 8 pixels fill 32 bytes of a
    // 64-byte stride.
    uint8_t* row = image->row(y);
    for (int x = 0; x < width; ++x) {
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = 255;
    }
  }
  return image;
}

TEST(Base64Test, EncodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  };
  // RFC 4648 test vectors, and bytes that need '+' and '/'.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"},
                                         {"\xfb\xff\xbf", "+/+/"}}) {
    // The last case, 0xfb 0xff 0xbf, splits into the six-bit values 62, 63, 62, 63, which are the
    // two symbols in turn.
    std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(base64Encode(bytes), c.out) << c.in;
  }
}

TEST(JpegEncoderTest, EncodesAPictureThatDecodesToItsSizeAndColour) {
  JpegEncoder encoder;
  ImageRef picture = solid(96, 54, 40, 160, 220);
  auto jpeg = encoder.encode(*picture, 82);
  // An assertion that ends the test, since the lines below read the result's value.
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().fullDescription();
  ASSERT_GT(jpeg->size(), 4u);
  // A JPEG stream starts with the marker bytes ff d8.
  EXPECT_EQ((*jpeg)[0], 0xff);
  EXPECT_EQ((*jpeg)[1], 0xd8);

  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(d, jpeg->data(), jpeg->size(), &w, &h, &sub, &space), 0);
  EXPECT_EQ(w, 96);
  EXPECT_EQ(h, 54);
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), bgra.data(), w, 0, h, TJPF_BGRA, 0), 0);
  tjDestroy(d);
  // Pixel 500 lies inside the picture, at column 20 of row 5 (5 * 96 + 20); the pitch of 0 above
  // means rows without padding.
  EXPECT_NEAR(bgra[4 * 500], 40, 6);
  EXPECT_NEAR(bgra[4 * 500 + 1], 160, 6);
  EXPECT_NEAR(bgra[4 * 500 + 2], 220, 6);

  // A lower quality gives a smaller file for a detailed picture.
  ImageRef detailed = makeImage(64, 64);
  for (int y = 0; y < 64; ++y) {
    // Runs over 256 bytes, which is 64 pixels of 4. The busy pattern matters: a flat picture has
    // almost no detail for a lower quality to discard.
    for (int x = 0; x < 256; ++x)
      detailed->row(y)[x] = static_cast<uint8_t>((x * 37 + y * 91) ^ (x * y));
  }
  auto fine = encoder.encode(*detailed, 95);
  auto coarse = encoder.encode(*detailed, 20);
  ASSERT_TRUE(fine.ok() && coarse.ok());
  EXPECT_LT(coarse->size(), fine->size());
}

TEST(JpegEncoderTest, RefusesAnEmptyPicture) {
  JpegEncoder encoder;
  ImageBuffer empty;
  auto jpeg = encoder.encode(empty, 82);
  ASSERT_FALSE(jpeg.ok());
  EXPECT_EQ(jpeg.error().domain, "Imaging");
}

// Decodes a PNG into straight RGBA with libpng's simplified API.
std::vector<uint8_t> decodePng(const std::vector<uint8_t>& bytes, int& w, int& h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Failure gives an empty vector and leaves w and h as they were; the caller's size check catches
  // it.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  // Has to be set before the size is computed: both the buffer size and the conversion in the
  // final read follow from it. A 2x2 picture gives 16 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  w = static_cast<int>(image.width);
  h = static_cast<int>(image.height);
  return out;
}

TEST(PngEncoderTest, EncodesPremultipliedPixelsAsStraightAlpha) {
  // Opaque red, half-transparent white (premultiplied 0x80808080), and fully transparent.
  const std::vector<uint32_t> argb = {0xffff0000, 0x80808080, 0x00000000, 0xff00ff00};
  auto png = encodePng(argb.data(), 2, 2);
  ASSERT_TRUE(png.ok()) << png.error().fullDescription();
  int w = 0, h = 0;
  std::vector<uint8_t> rgba = decodePng(*png, w, h);
  ASSERT_EQ(rgba.size(), 16u);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 4),
            (std::vector<uint8_t>{255, 0, 0, 255}));
  // Dividing the alpha back out gives 128 * 255 / 128 = 255, so the half-transparent grey value
  // reads as full white.
  EXPECT_EQ(std::vector<uint8_t>(rgba.begin() + 4, rgba.begin() + 8),
            (std::vector<uint8_t>{255, 255, 255, 128}));
  // Byte 11 is the third pixel's alpha. Its colour is not checked, as it has no visible effect at
  // alpha 0.
  EXPECT_EQ(rgba[11], 0);  // transparent stays transparent
  EXPECT_EQ(std::vector<uint8_t>(rgba.begin() + 12, rgba.end()),
            (std::vector<uint8_t>{0, 255, 0, 255}));
}

TEST(PngEncoderTest, RefusesEmptyPictures) {
  const uint32_t pixel = 0;
  // One fault per call: a valid pointer with no width, then a valid size with no pixels.
  EXPECT_FALSE(encodePng(&pixel, 0, 1).ok());
  EXPECT_FALSE(encodePng(nullptr, 1, 1).ok());
}

TEST(LanczosScalerTest, ScalesToTheAskedSizeAsFullRangeYCbCrThatEncodesToTheSameColour) {
  LanczosScaler scaler;
  ImageRef big = solid(1920, 1080, 10, 200, 90);  // B, G, R
  auto small = scaler.scale(*big, 960, 540);
  ASSERT_TRUE(small.ok()) << small.error().fullDescription();
  // Refers into what the result holds, so the result has to stay alive until the encoder below is
  // done with it.
  const YCbCrPicture& p = **small;
  EXPECT_EQ(p.width, 960);
  EXPECT_EQ(p.height, 540);
  // Full-range BT.601, as JPEG has it: Y = 0.299 R + 0.587 G + 0.114 B.
  EXPECT_NEAR(p.y[270 * p.lumaStride + 480], 0.299 * 90 + 0.587 * 200 + 0.114 * 10, 2);
  // Chroma is halved in both directions, so the centre pixel (480, 270) has its sample at (240,
  // 135). The formulas give about 51.6 for Cb and 88.4 for Cr.
  EXPECT_NEAR(p.cb[135 * p.chromaStride + 240], 128 - 0.168736 * 90 - 0.331264 * 200 + 0.5 * 10, 2);
  EXPECT_NEAR(p.cr[135 * p.chromaStride + 240], 128 + 0.5 * 90 - 0.418688 * 200 - 0.081312 * 10, 2);

  JpegEncoder encoder;
  auto jpeg = encoder.encode(p, 82);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().fullDescription();
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(d, jpeg->data(), jpeg->size(), &w, &h, &sub, &space), 0);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 540);
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), bgra.data(), w, 0, h, TJPF_BGRA, 0), 0);
  tjDestroy(d);
  // The same centre pixel after the round trip. Had the planes been in limited range, the decoder
  // would have read them as full range and the colours would miss by more than 4.
  const uint8_t* px = &bgra[(270 * 960 + 480) * 4];
  EXPECT_NEAR(px[0], 10, 4);
  EXPECT_NEAR(px[1], 200, 4);
  EXPECT_NEAR(px[2], 90, 4);
}

TEST(LanczosScalerTest, RefusesEmptySizes) {
  LanczosScaler scaler;
  ImageRef picture = solid(8, 8, 0, 0, 0);
  // A good picture with a zero target width; below, an empty picture with a good target size.
  EXPECT_FALSE(scaler.scale(*picture, 0, 4).ok());
  ImageBuffer empty;
  EXPECT_FALSE(scaler.scale(empty, 4, 4).ok());
}

}  // namespace
}  // namespace norvane
