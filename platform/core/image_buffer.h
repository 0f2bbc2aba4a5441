#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace norvane {

// A 32-bit BGRA picture (bytes B, G, R, A in memory order). Shared by reference
// (std::shared_ptr<ImageBuffer>) and never copied on the capture path: the producer fills it once,
// then every holder treats it as read-only. The storage is owned through `storage`, so a buffer may
// wrap memory of any origin (the pool below, a shared-memory segment, a decoder frame).
struct ImageBuffer {
  int width = 0;
  int height = 0;
  int strideBytes = 0;
  uint8_t* data = nullptr;
  std::shared_ptr<void> storage;

  uint8_t* row(int y) { return data + static_cast<std::ptrdiff_t>(y) * strideBytes; }
  const uint8_t* row(int y) const { return data + static_cast<std::ptrdiff_t>(y) * strideBytes; }
};
using ImageRef = std::shared_ptr<ImageBuffer>;

// A heap-allocated image of the given size, rows aligned to 64 bytes.
ImageRef makeImage(int width, int height);

// A bounded pool of equally sized images. acquire() hands out a free image, or a new one while
// fewer than `capacity` exist, or nothing when all are in use: the caller then drops its frame,
// which keeps memory bounded when a consumer falls behind. An image returns to the pool when its
// last reference goes away; the pool may be destroyed before its images. Thread-safe.
class ImageBufferPool {
 public:
  // The memory of one pooled image: `data` stays valid while `owner` lives.
  struct Storage {
    uint8_t* data = nullptr;
    std::shared_ptr<void> owner;
  };
  // Makes the memory for one image (strideBytes × height bytes); empty Storage on failure.
  using Allocator = std::function<Storage()>;

  ImageBufferPool(int width, int height, size_t capacity);
  // A pool whose images have rows of `strideBytes` in memory made by `allocate`, for instance
  // shared memory that a display server writes into. `allocate` runs in acquire(), on the
  // acquiring thread; a failed allocation makes acquire() return nothing.
  ImageBufferPool(int width, int height, size_t capacity, int strideBytes, Allocator allocate);
  ImageRef acquire();
  int width() const { return width_; }
  int height() const { return height_; }
  size_t capacity() const { return capacity_; }
  size_t allocated() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<Storage> free;  // guarded by mutex
    size_t allocated = 0;       // guarded by mutex
  };
  int width_;
  int height_;
  int strideBytes_;
  size_t capacity_;
  Allocator allocate_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace norvane
