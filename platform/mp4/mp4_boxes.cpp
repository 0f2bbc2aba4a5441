/*
 * Reads MPEG-4 boxes, which are size-prefixed and nested, out of a buffer in memory. One walker
 * lists the boxes of a byte range; fragmentsEnd applies it to the buffer, then to a moof's
 * payload, then to a traf's, so an inner box cannot reach past its parent. Offsets stay relative
 * to the start of the buffer at all three levels.
 */
#include "platform/mp4/mp4_boxes.h"

#include <cstring>

namespace norvane {
namespace {

struct Box {
  size_t offset = 0;  // of the box's first byte
  size_t header = 0;  // 8, or 16 with a 64-bit size
  size_t size = 0;    // the whole box
  char type[5] = {};
  size_t payload() const { return offset + header; }
  size_t end() const { return offset + size; }
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

uint32_t read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t read64(const uint8_t* p) {
  return (uint64_t{read32(p)} << 32) | read32(p + 4);
}

// The boxes in [begin, end) of `data`; stops at the first one that does not fit.
std::vector<Box> boxesIn(const uint8_t* data, size_t begin, size_t end) {
  std::vector<Box> boxes;
  size_t at = begin;
  // The subtraction is unsigned, so `begin` must not exceed `end`. Fewer than 8 bytes cannot hold
  // a size and a type.
  while (end - at >= 8) {
    Box box;
    box.offset = at;
    box.header = 8;
    uint64_t size = read32(data + at);
    std::memcpy(box.type, data + at + 4, 4);
    if (size == 1) {
      if (end - at < 16) break;
      size = read64(data + at + 8);
      box.header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    // A size below its own header could leave the walk standing still; one above what is left is a
    // box cut short. Either ends the walk, since the next box's start is unknown.
    if (size < box.header || size > end - at) break;
    box.size = static_cast<size_t>(size);
    boxes.push_back(box);
    at += box.size;
  }
  return boxes;
}

const Box* child(const std::vector<Box>& boxes, const char* type) {
  for (const Box& box : boxes) {
    if (box.is(type)) return &box;
  }
  return nullptr;
}

}  // namespace

void putBigEndian64(uint8_t* at, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

void putBigEndian32(uint8_t* at, uint32_t value) {
  for (int i = 3; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

size_t wholeBoxesPrefix(const uint8_t* data, size_t size) {
  auto boxes = boxesIn(data, 0, size);
  // The listed boxes touch from offset 0 on: a 24-byte box followed by 60 bytes of a 100-byte one
  // gives 24.
  return boxes.empty() ? 0 : boxes.back().end();
}

std::optional<int64_t> fragmentsEnd(const uint8_t* data, size_t size,
                                    const HeaderDurations& header) {
  std::optional<int64_t> end;
  for (const Box& moof : boxesIn(data, 0, size)) {
    if (!moof.is("moof")) continue;
    for (const Box& traf : boxesIn(data, moof.payload(), moof.end())) {
      if (!traf.is("traf")) continue;
      auto boxes = boxesIn(data, traf.payload(), traf.end());
      const Box* tfhd = child(boxes, "tfhd");
      const Box* tfdt = child(boxes, "tfdt");
      if (!tfhd || !tfdt || tfhd->size < 16 || tfdt->size < 16) continue;
      const uint8_t* h = data + tfhd->payload();
      if (read32(h + 4) != header.trackId) continue;
      const uint32_t hflags = read32(h) & 0xffffff;
      uint64_t defaultDuration = header.defaultSampleDuration;
      size_t at = 8;
      if (hflags & 0x01) at += 8;  // base data offset
      if (hflags & 0x02) at += 4;  // sample description index
      if ((hflags & 0x08) && tfhd->size >= 8 + at + 4) defaultDuration = read32(h + at);
      const uint8_t* t = data + tfdt->payload();
      uint64_t time = t[0] == 1 ? (tfdt->size >= 20 ? read64(t + 4) : 0) : read32(t + 4);
      for (const Box& trun : boxes) {
        if (!trun.is("trun") || trun.size < 16) continue;
        const uint8_t* r = data + trun.payload();
        const uint32_t flags = read32(r) & 0xffffff;
        const uint32_t count = read32(r + 4);
        size_t pos = 8;
        if (flags & 0x01) pos += 4;  // data offset
        if (flags & 0x04) pos += 4;  // first sample flags
        size_t perSample = 0;
        // Four optional fields of 4 bytes: flags 0x301 make 8 bytes per sample, in a table that
        // starts at 12.
        for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u}) perSample += (flags & bit) ? 4 : 0;
        const size_t payload = trun.size - trun.header;
        if (pos + perSample * count > payload) continue;
        for (uint32_t i = 0; i < count; ++i, pos += perSample) {
          // The duration is the first of a sample's fields, so it is at `pos` whatever follows it.
          time += (flags & 0x100) ? read32(r + pos) : defaultDuration;
        }
      }
      // The last matching fragment wins, even if its time is lower. Without a usable trun this is
      // the base time alone.
      end = static_cast<int64_t>(time);
    }
  }
  return end;
}

}  // namespace norvane
