#include "platform/x11/x11_shm.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <cerrno>

namespace norvane::x11 {

Result<std::shared_ptr<SharedMemory>> SharedMemory::create(const Connection& c, size_t bytes) {
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) {
    return Error(kErrorDomain, kSharedMemoryFailed,
                 "Cannot create shared memory for screen pictures.",
                 std::make_shared<Error>(posixError("shmget", errno)));
  }
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    shmctl(id, IPC_RMID, nullptr);
    return Error(kErrorDomain, kSharedMemoryFailed, "Cannot map shared memory for screen pictures.",
                 std::make_shared<Error>(posixError("shmat", err)));
  }
#ifdef MADV_POPULATE_WRITE
  // Map all pages in one call: every picture is read whole, and taking its 2000 pages one fault
  // at a time costs several times as much (far more under virtualisation). Older kernels refuse
  // the advice; the pages then come one by one as before.
  (void)madvise(address, bytes, MADV_POPULATE_WRITE);
#endif
  std::shared_ptr<SharedMemory> memory(new SharedMemory());
  memory->data_ = static_cast<uint8_t*>(address);
  memory->size_ = bytes;
  memory->segment_ = xcb_generate_id(c.get());
  Status attached = check(c, xcb_shm_attach_checked(c.get(), memory->segment_, id, 0), "ShmAttach");
  // Attached or not, the segment needs no name any more: it goes when its last user detaches.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached.ok()) {
    return Error(kErrorDomain, kSharedMemoryFailed,
                 "The X server cannot use shared memory from this process.",
                 std::make_shared<Error>(attached.error()));
  }
  memory->attached_ = true;
  return memory;
}

SharedMemory::~SharedMemory() {
  if (data_) shmdt(data_);
}

void SharedMemory::detach(const Connection& c) {
  if (!attached_) return;
  xcb_shm_detach(c.get(), segment_);
  attached_ = false;
}

}  // namespace norvane::x11
