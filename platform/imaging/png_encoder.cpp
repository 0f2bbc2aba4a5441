#include "platform/imaging/png_encoder.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <string>

#include "platform/imaging/imaging_error.h"

namespace norvane {
namespace {

// Pictures larger than this are not what this encoder is for (cursors, icons).
constexpr int kLargestSide = 16384;

struct WriteState {
  std::vector<uint8_t>* out = nullptr;
  std::string error;
};

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

void flushNothing(png_structp) {}

// libpng reports errors by longjmp; the message is kept for our error value.
void onError(png_structp png, png_const_charp message) {
  auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
  if (state) state->error = message ? message : "unknown";
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// One row of premultiplied ARGB as straight RGBA bytes.
void unpremultiply(const uint32_t* argb, int width, uint8_t* rgba) {
  for (int x = 0; x < width; ++x) {
    const uint32_t p = argb[x];
    const uint32_t a = p >> 24;
    uint32_t r = (p >> 16) & 0xff;
    uint32_t g = (p >> 8) & 0xff;
    uint32_t b = p & 0xff;
    if (a == 0) {
      r = g = b = 0;
    } else if (a < 255) {
      r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
    }
    rgba[4 * x] = static_cast<uint8_t>(r);
    rgba[4 * x + 1] = static_cast<uint8_t>(g);
    rgba[4 * x + 2] = static_cast<uint8_t>(b);
    rgba[4 * x + 3] = static_cast<uint8_t>(a);
  }
}

}  // namespace

Result<std::vector<uint8_t>> encodePng(const uint32_t* premultipliedArgb, int width, int height) {
  if (!premultipliedArgb || width <= 0 || height <= 0 || width > kLargestSide ||
      height > kLargestSide) {
    return imagingError(kImagingBadPicture, "The picture to encode as PNG is empty or too large.");
  }
  std::vector<uint8_t> out;
  WriteState state{&out, {}};
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, onError, onWarning);
  if (!png) return imagingError(kImagingPngFailed, "The PNG encoder could not be made.");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return imagingError(kImagingPngFailed, "The PNG encoder could not be made.");
  }
  // Nothing with a destructor is created between here and the end of the writing, so the
  // longjmp of an error skips nothing that needs cleaning up.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return imagingError(kImagingPngFailed, "PNG encoding failed: " + state.error);
  }
  png_set_write_fn(png, &state, writeBytes, flushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    unpremultiply(premultipliedArgb + static_cast<size_t>(y) * width, width, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace norvane
