#include "platform/mp4/mp4_boxes.h"

#include <errno.h>

#include <cstring>
#include <string>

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

void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}

// The boxes in [begin, end) of `data`; stops at the first one that does not fit.
std::vector<Box> boxesIn(const uint8_t* data, size_t begin, size_t end) {
  std::vector<Box> boxes;
  size_t at = begin;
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
    if (size < box.header || size > end - at) break;
    box.size = static_cast<size_t>(size);
    boxes.push_back(box);
    at += box.size;
  }
  return boxes;
}

Error headerError(const std::string& why) {
  return Error("NSPOSIXErrorDomain", EINVAL,
               "The MPEG-4 header could not be prepared: " + why + ".");
}

// mvhd, tkhd and mdhd in version 0 have 32-bit creation and modification times and a 32-bit
// duration; version 1 has 64-bit ones. `beforeDuration` is the count of 32-bit fields between
// the modification time and the duration (the timescale; for tkhd the track id and a reserved
// field). A box already in version 1 is copied.
std::vector<uint8_t> widened(const uint8_t* data, const Box& box, int beforeDuration) {
  const uint8_t* p = data + box.payload();
  const size_t payload = box.size - box.header;
  if (payload < 4 || p[0] != 0 || payload < 4 + 4 * (3 + static_cast<size_t>(beforeDuration))) {
    return std::vector<uint8_t>(data + box.offset, data + box.end());
  }
  std::vector<uint8_t> out;
  put32(out, 0);  // size, set below
  out.insert(out.end(), box.type, box.type + 4);
  out.push_back(1);                     // version
  out.insert(out.end(), p + 1, p + 4);  // flags
  put64(out, read32(p + 4));            // creation time
  put64(out, read32(p + 8));            // modification time
  size_t at = 12;
  for (int i = 0; i < beforeDuration; ++i, at += 4) out.insert(out.end(), p + at, p + at + 4);
  put64(out, read32(p + at));  // duration
  at += 4;
  out.insert(out.end(), p + at, p + payload);
  const auto size = static_cast<uint32_t>(out.size());
  out[0] = static_cast<uint8_t>(size >> 24);
  out[1] = static_cast<uint8_t>(size >> 16);
  out[2] = static_cast<uint8_t>(size >> 8);
  out[3] = static_cast<uint8_t>(size);
  return out;
}

// Rebuilds the box list [begin, end) of `data` with the duration boxes widened and an mehd at the
// start of mvex; containers on the way to them are rebuilt with their new sizes.
std::vector<uint8_t> rebuilt(const uint8_t* data, size_t begin, size_t end, bool inMvex) {
  std::vector<uint8_t> out;
  if (inMvex) {
    put32(out, 20);
    out.insert(out.end(), {'m', 'e', 'h', 'd', 1, 0, 0, 0});
    put64(out, 0);
  }
  for (const Box& box : boxesIn(data, begin, end)) {
    if (box.is("moov") || box.is("trak") || box.is("mdia") || box.is("mvex")) {
      std::vector<uint8_t> inner = rebuilt(data, box.payload(), box.end(), box.is("mvex"));
      put32(out, static_cast<uint32_t>(inner.size() + 8));
      out.insert(out.end(), box.type, box.type + 4);
      out.insert(out.end(), inner.begin(), inner.end());
    } else if (box.is("mvhd") || box.is("mdhd")) {
      auto w = widened(data, box, 1);
      out.insert(out.end(), w.begin(), w.end());
    } else if (box.is("tkhd")) {
      auto w = widened(data, box, 2);
      out.insert(out.end(), w.begin(), w.end());
    } else if (inMvex && box.is("mehd")) {
      // Replaced by the one at the start.
    } else {
      out.insert(out.end(), data + box.offset, data + box.end());
    }
  }
  return out;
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
  return boxes.empty() ? 0 : boxes.back().end();
}

Result<HeaderDurations> prepareFragmentedHeader(std::vector<uint8_t>& header) {
  auto top = boxesIn(header.data(), 0, header.size());
  const Box* moov = child(top, "moov");
  if (!moov || moov->header != 8) return headerError("no movie box");
  std::vector<uint8_t> inner = rebuilt(header.data(), moov->payload(), moov->end(), false);
  std::vector<uint8_t> out(header.begin(), header.begin() + static_cast<long>(moov->offset));
  put32(out, static_cast<uint32_t>(inner.size() + 8));
  out.insert(out.end(), {'m', 'o', 'o', 'v'});
  out.insert(out.end(), inner.begin(), inner.end());
  out.insert(out.end(), header.begin() + static_cast<long>(moov->end()), header.end());

  // Find the fields in the new header.
  HeaderDurations fields;
  const uint8_t* d = out.data();
  auto outTop = boxesIn(d, 0, out.size());
  const Box* newMoov = child(outTop, "moov");
  auto moovBoxes = boxesIn(d, newMoov->payload(), newMoov->end());
  const Box* mvhd = child(moovBoxes, "mvhd");
  const Box* trak = child(moovBoxes, "trak");
  const Box* mvex = child(moovBoxes, "mvex");
  if (!mvhd || !trak || !mvex) return headerError("no movie header, track or movie extends box");
  int traks = 0;
  for (const Box& b : moovBoxes) traks += b.is("trak");
  if (traks != 1) return headerError("not one track");
  auto trakBoxes = boxesIn(d, trak->payload(), trak->end());
  const Box* tkhd = child(trakBoxes, "tkhd");
  const Box* mdia = child(trakBoxes, "mdia");
  if (!tkhd || !mdia) return headerError("no track header");
  auto mdiaBoxes = boxesIn(d, mdia->payload(), mdia->end());
  const Box* mdhd = child(mdiaBoxes, "mdhd");
  auto mvexBoxes = boxesIn(d, mvex->payload(), mvex->end());
  const Box* mehd = child(mvexBoxes, "mehd");
  const Box* trex = child(mvexBoxes, "trex");
  // Version 1 everywhere now: version and flags, two 64-bit times, then the fields below.
  if (!mdhd || !mehd || !trex || mvhd->size < 8 + 32 || tkhd->size < 8 + 36 ||
      mdhd->size < 8 + 32 || trex->size < 8 + 16 || d[mvhd->payload()] != 1 ||
      d[tkhd->payload()] != 1 || d[mdhd->payload()] != 1) {
    return headerError("unexpected header boxes");
  }
  fields.movieTimescale = read32(d + mvhd->payload() + 20);
  fields.trackTimescale = read32(d + mdhd->payload() + 20);
  fields.trackId = read32(d + tkhd->payload() + 20);
  fields.defaultSampleDuration = read32(d + trex->payload() + 12);
  if (fields.movieTimescale == 0 || fields.trackTimescale == 0) return headerError("no timescale");
  fields.movieFields = {mvhd->payload() + 24, tkhd->payload() + 28, mehd->payload() + 4};
  fields.trackFields = {mdhd->payload() + 24};
  header = std::move(out);
  return fields;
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
        for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u}) perSample += (flags & bit) ? 4 : 0;
        const size_t payload = trun.size - trun.header;
        if (pos + perSample * count > payload) continue;
        for (uint32_t i = 0; i < count; ++i, pos += perSample) {
          time += (flags & 0x100) ? read32(r + pos) : defaultDuration;
        }
      }
      end = static_cast<int64_t>(time);
    }
  }
  return end;
}

std::optional<LoneSample> lastLoneSample(const uint8_t* data, size_t size,
                                         const HeaderDurations& header) {
  std::optional<LoneSample> last;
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
      // A later fragment of the track decides, whatever it holds.
      last.reset();
      const uint32_t hflags = read32(h) & 0xffffff;
      size_t at = 8;
      if (hflags & 0x01) at += 8;  // base data offset
      if (hflags & 0x02) at += 4;  // sample description index
      std::optional<size_t> field;
      if ((hflags & 0x08) && tfhd->size >= tfhd->header + at + 4) field = tfhd->payload() + at;
      const uint8_t* t = data + tfdt->payload();
      const int64_t start =
          static_cast<int64_t>(t[0] == 1 ? (tfdt->size >= 20 ? read64(t + 4) : 0) : read32(t + 4));
      uint64_t samples = 0;
      for (const Box& trun : boxes) {
        if (!trun.is("trun") || trun.size < 16) continue;
        const uint8_t* r = data + trun.payload();
        const uint32_t flags = read32(r) & 0xffffff;
        const uint32_t count = read32(r + 4);
        samples += count;
        size_t pos = 8;
        if (flags & 0x01) pos += 4;  // data offset
        if (flags & 0x04) pos += 4;  // first sample flags
        if (count == 1 && (flags & 0x100) && trun.size - trun.header >= pos + 4) {
          field = trun.payload() + pos;
        }
      }
      if (samples != 1 || !field) continue;
      last = LoneSample{*field, start, read32(data + *field)};
    }
  }
  return last;
}

}  // namespace norvane
