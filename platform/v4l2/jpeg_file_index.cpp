#include "platform/v4l2/jpeg_file_index.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace norvane {

namespace {

constexpr uint64_t kEnd = std::numeric_limits<uint64_t>::max();

// A window onto the file, moved by pread to wherever the walk looks. Past the end of the file (or
// after a read error, which it keeps) every byte reads as -1.
class FileWindow {
 public:
  FileWindow(int fd, size_t bytes) : fd_(fd), buffer_(std::max<size_t>(bytes, 1)) {}

  int at(uint64_t pos) {
    if (!holds(pos) && !load(pos)) return -1;
    return buffer_[pos - start_];
  }

  // The position of the first 0xFF byte at or after `pos`, or kEnd when there is none.
  uint64_t nextFF(uint64_t pos) {
    for (;;) {
      if (!holds(pos) && !load(pos)) return kEnd;
      const uint8_t* from = buffer_.data() + (pos - start_);
      const size_t left = static_cast<size_t>(size_ - (pos - start_));
      if (const void* hit = std::memchr(from, 0xFF, left)) {
        return pos + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - from);
      }
      pos = start_ + size_;
    }
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  bool holds(uint64_t pos) const { return pos >= start_ && pos - start_ < size_; }

  bool load(uint64_t pos) {
    if (pos >= end_ || error_) return false;
    size_t got = 0;
    while (got < buffer_.size()) {
      const ssize_t n =
          ::pread(fd_, buffer_.data() + got, buffer_.size() - got, static_cast<off_t>(pos + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = posixError("read at offset " + std::to_string(pos + got), errno);
        break;
      }
      if (n == 0) {
        end_ = pos + got;
        break;
      }
      got += static_cast<size_t>(n);
    }
    start_ = pos;
    size_ = got;
    return got > 0;
  }

  const int fd_;
  std::vector<uint8_t> buffer_;
  uint64_t start_ = 0;
  uint64_t size_ = 0;
  uint64_t end_ = kEnd;  // the file's size once a read has met it
  std::optional<Error> error_;
};

// The end (one past EOI) of the picture whose SOI is at `soi`, or 0 when it does not end.
uint64_t pictureEnd(FileWindow& file, uint64_t soi) {
  uint64_t i = soi + 2;
  bool inScan = false;
  for (;;) {
    const int b0 = file.at(i);
    const int b1 = b0 < 0 ? -1 : file.at(i + 1);
    if (b1 < 0) return 0;
    if (inScan) {
      // Entropy-coded data: FF 00 is a stuffed byte, FF D0..D7 a restart marker; any other
      // marker ends the scan.
      if (b0 != 0xFF) {
        i = file.nextFF(i);
        if (i == kEnd) return 0;
        continue;
      }
      if (b1 == 0x00 || (b1 >= 0xD0 && b1 <= 0xD7)) {
        ++i;
        continue;
      }
      inScan = false;
    }
    if (b0 != 0xFF) return 0;  // not a marker where one must be: a broken picture
    if (b1 == 0xFF) {          // fill byte
      ++i;
      continue;
    }
    if (b1 == 0xD9) return i + 2;
    if (b1 == 0xD8) return 0;  // the next picture begins: this one was cut off
    if (b1 == 0x01 || (b1 >= 0xD0 && b1 <= 0xD7)) {  // markers without a length
      i += 2;
      continue;
    }
    const int high = file.at(i + 2);
    const int low = high < 0 ? -1 : file.at(i + 3);
    if (low < 0) return 0;
    i += 2 + ((static_cast<uint64_t>(high) << 8) | static_cast<uint64_t>(low));
    if (b1 == 0xDA) inScan = true;  // SOS: its header, then the scan
  }
}

}  // namespace

Result<std::vector<JpegSpan>> indexJpegFile(int fd, size_t windowBytes) {
  FileWindow file(fd, windowBytes);
  std::vector<JpegSpan> spans;
  uint64_t pos = 0;
  for (;;) {
    pos = file.nextFF(pos);
    if (pos == kEnd) break;
    if (file.at(pos + 1) != 0xD8) {
      ++pos;
      continue;
    }
    const uint64_t end = pictureEnd(file, pos);
    if (!end) {
      pos += 2;  // not a whole picture: look for the next SOI
      continue;
    }
    spans.push_back({pos, end - pos});
    pos = end;
  }
  if (file.error()) return *file.error();
  return spans;
}

}  // namespace norvane
