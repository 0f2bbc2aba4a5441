/*
 * Allocates BGRA images, either one at a time or from a pool of bounded size. A pooled image
 * carries a release hook in its storage pointer, so dropping the last reference puts the bytes on
 * the free list for a later acquire. The mutex guards that list and the count, both kept in a
 * shared block that release hooks reach from whichever thread runs them.
 */
#include "platform/image_buffer.h"

namespace norvane {
namespace {

// Rounds a row up to a multiple of 64 bytes: 100 pixels take 400 bytes and get a stride of 448.
int alignedStride(int width) { return ((width * 4 + 63) / 64) * 64; }

}  // namespace

ImageRef makeImage(int width, int height) {
  auto image = std::make_shared<ImageBuffer>();
  image->width = width;
  image->height = height;
  image->strideBytes = alignedStride(width);
  auto bytes = std::make_shared<std::vector<uint8_t>>(
      static_cast<size_t>(image->strideBytes) * static_cast<size_t>(height));
  image->data = bytes->data();
  image->storage = bytes;
  return image;
}

ImageBufferPool::ImageBufferPool(int width, int height, size_t capacity)
    : width_(width),
      height_(height),
      strideBytes_(alignedStride(width)),
      capacity_(capacity),
      shared_(std::make_shared<Shared>()) {}

size_t ImageBufferPool::allocated() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->allocated;
}

ImageRef ImageBufferPool::acquire() {
  std::shared_ptr<std::vector<uint8_t>> bytes;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->free.empty()) {
      bytes = std::move(shared_->free.back());
      shared_->free.pop_back();
    } else if (shared_->allocated < capacity_) {
      // Counts buffers created, not those in use: returning one leaves the number alone, so it
      // caps the pool's memory.
      ++shared_->allocated;
    } else {
      return nullptr;
    }
  }
  if (!bytes) {
    // Allocated outside the lock, since zeroing a large picture takes time. A reused buffer skips
    // this and still holds its former pixels.
    bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(strideBytes_) *
                                                   static_cast<size_t>(height_));
  }
  // Held weakly, so an image may outlive the pool; its bytes are then freed with the hook.
  std::weak_ptr<Shared> pool = shared_;
  uint8_t* data = bytes->data();
  // The image's storage hands the bytes back to the pool when the last reference goes.
  std::shared_ptr<void> storage(data, [pool, bytes](void*) mutable {
    if (auto alive = pool.lock()) {
      std::lock_guard lock(alive->mutex);
      alive->free.push_back(std::move(bytes));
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
