/*
 * Reads the pointer's current shape from the server and blends it into a BGRA picture. The pixels
 * are copied out of the reply into a CursorImage, so drawCursor can paint them repeatedly without
 * another request.
 */
#include "platform/x11/x11_cursor.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

namespace norvane::x11 {

Result<CursorImage> fetchCursorImage(const Connection& c) {
  auto r = reply(c, xcb_xfixes_get_cursor_image(c.get()), xcb_xfixes_get_cursor_image_reply,
                 "XFixesGetCursorImage");
  if (!r.ok()) return r.error();
  const xcb_xfixes_get_cursor_image_reply_t& answer = **r;
  CursorImage cursor;
  cursor.width = answer.width;
  cursor.height = answer.height;
  cursor.xhot = answer.xhot;
  cursor.yhot = answer.yhot;
  cursor.serial = answer.cursor_serial;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(&answer);
  const int count = xcb_xfixes_get_cursor_image_cursor_image_length(&answer);
  // If the reply holds too few pixels, the image becomes 0 × 0 and drawCursor's loops do nothing,
  // instead of reading past the end of argb.
  if (count >= cursor.width * cursor.height) {
    cursor.argb.assign(pixels, pixels + static_cast<size_t>(cursor.width) * cursor.height);
  } else {
    cursor.width = cursor.height = 0;
  }
  return cursor;
}

void drawCursor(uint8_t* bgra, int strideBytes, int width, int height, const CursorImage& cursor,
                int x, int y) {
  // Clips to the picture. A 2-pixel-wide cursor at x = -1 gives x0 = 0 and x1 = 1, and src starts
  // one pixel into the row. Wholly outside, a range is empty.
  const int x0 = std::max(0, x);
  const int y0 = std::max(0, y);
  const int x1 = std::min(width, x + cursor.width);
  const int y1 = std::min(height, y + cursor.height);
  for (int row = y0; row < y1; ++row) {
    const uint32_t* src =
        cursor.argb.data() + static_cast<size_t>(row - y) * cursor.width + (x0 - x);
    uint8_t* dst =
        bgra + static_cast<ptrdiff_t>(row) * strideBytes + static_cast<ptrdiff_t>(x0) * 4;
    for (int col = x0; col < x1; ++col, ++src, dst += 4) {
      const uint32_t s = *src;
      const uint32_t alpha = s >> 24;
      if (alpha == 0) continue;
      const uint32_t keep = 255 - alpha;
      // Memory order B, G, R; the cursor word is 0xAARRGGBB with premultiplied colour.
      for (int ch = 0; ch < 3; ++ch) {
        const uint32_t sc = (s >> (8 * ch)) & 0xff;
        // Adding 127 rounds the division to nearest.
        const uint32_t blended = sc + (dst[ch] * keep + 127) / 255;
        // The cap matters when a colour exceeds its alpha, where the sum could pass 255 and wrap.
        dst[ch] = static_cast<uint8_t>(std::min<uint32_t>(blended, 255));
      }
    }
  }
}

}  // namespace norvane::x11
