#pragma once

// Reading base64 back in tests (previews and cursor pictures come as such). Header-only, so that
// unit tests can use it without the desktop support library.

#include <cstdint>
#include <string>
#include <vector>

namespace norvane::test {

// The bytes of base64 text; characters outside the alphabet (line breaks) are skipped.
inline std::vector<uint8_t> base64Decode(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    if (ch == '=') break;
    const size_t value = alphabet.find(ch);
    if (value == std::string::npos) continue;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

}  // namespace norvane::test
