#pragma once

// Shared memory that the X server writes pictures into (MIT-SHM), so a grab costs no copy through
// the socket.

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/x11/x11_connection.h"

namespace norvane::x11 {

// A System V shared-memory segment mapped into this process and attached to an X connection.
// The segment is marked for removal as soon as the server has attached it, so it vanishes with
// its last user even if this process dies. The mapping lives as long as this object (images that
// wrap it hold it by shared_ptr, and may outlive the connection); the server side detaches when
// the connection closes, or earlier through detach().
class SharedMemory {
 public:
  static Result<std::shared_ptr<SharedMemory>> create(const Connection& c, size_t bytes);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  xcb_shm_seg_t segment() const { return segment_; }
  // Detaches the server side now; for segments dropped while the connection stays open.
  void detach(const Connection& c);

 private:
  SharedMemory() = default;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  xcb_shm_seg_t segment_ = 0;
  bool attached_ = false;
};

}  // namespace norvane::x11
