#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace norvane {

// Standard Base64 (the RFC 4648 alphabet with '+' and '/', '=' padding, no line breaks).
std::string base64Encode(std::span<const uint8_t> bytes);

}  // namespace norvane
