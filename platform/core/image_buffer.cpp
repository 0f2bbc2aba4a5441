/*
 * Allocates images, singly or from a bounded pool. A pooled image carries a storage pointer whose
 * deleter puts the memory back on the free list, so dropping the last reference is what lets a
 * full pool serve acquire() again. The images reach that list through a weak pointer and so do not
 * keep it alive.
 */
#include "platform/core/image_buffer.h"

namespace norvane {
namespace {

int alignedStride(int width) {
  // Four bytes per pixel, rounded up to a multiple of 64: a width of 100 needs 400 bytes and gets
  // a stride of 448.
  return ((width * 4 + 63) / 64) * 64;
}

}  // namespace

ImageRef makeImage(int width, int height) {
  auto image = std::make_shared<ImageBuffer>();
  image->width = width;
  image->height = height;
  image->strideBytes = alignedStride(width);
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(image->strideBytes) *
                                                      static_cast<size_t>(height));
  image->data = bytes->data();
  image->storage = bytes;
  return image;
}

ImageBufferPool::ImageBufferPool(int width, int height, size_t capacity)
    : ImageBufferPool(width, height, capacity, alignedStride(width), nullptr) {
  const size_t bytes = static_cast<size_t>(strideBytes_) * static_cast<size_t>(height_);
  allocate_ = [bytes] {
    auto memory = std::make_shared<std::vector<uint8_t>>(bytes);
    return Storage{memory->data(), memory};
  };
}

ImageBufferPool::ImageBufferPool(int width, int height, size_t capacity, int strideBytes,
                                 Allocator allocate)
    : width_(width),
      height_(height),
      strideBytes_(strideBytes),
      capacity_(capacity),
      allocate_(std::move(allocate)),
      shared_(std::make_shared<Shared>()) {}

size_t ImageBufferPool::allocated() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->allocated;
}

ImageRef ImageBufferPool::acquire() {
  Storage memory;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->free.empty()) {
      memory = std::move(shared_->free.back());
      shared_->free.pop_back();
    } else if (shared_->allocated < capacity_) {
      // Counted before the memory exists, so that allocate_ can run outside the lock while
      // concurrent callers still cannot exceed capacity_.
      ++shared_->allocated;
    } else {
      return nullptr;
    }
  }
  if (!memory.data) {
    memory = allocate_();
    if (!memory.data) {
      std::lock_guard lock(shared_->mutex);
      // Gives the reserved place back; otherwise each failed allocation would shrink the pool for
      // good.
      --shared_->allocated;
      return nullptr;
    }
  }
  std::weak_ptr<Shared> pool = shared_;
  // Copied out first, because the capture below moves from memory.
  uint8_t* data = memory.data;
  // The image's storage hands the memory back to the pool when the last reference goes.
  std::shared_ptr<void> storage(data, [pool, memory = std::move(memory)](void*) mutable {
    // Once the pool is gone this yields null, and the memory is released together with the
    // deleter.
    if (auto alive = pool.lock()) {
      std::lock_guard lock(alive->mutex);
      alive->free.push_back(std::move(memory));
    }
  });
  auto image = std::make_shared<ImageBuffer>();
  image->width = width_;
  image->height = height_;
  image->strideBytes = strideBytes_;
  image->data = data;
  image->storage = std::move(storage);
  return image;
}

}  // namespace norvane
