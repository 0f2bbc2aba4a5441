// Linked into the test programs that use libpulse in-process. A program of ours that links
// norvane_pulse needs the same lines in its own suppressions.

#if defined(__SANITIZE_THREAD__)
// libpulse is not built with ThreadSanitizer. It creates some of its mutexes lazily, on whichever
// thread first needs one, and publishes them with atomics ThreadSanitizer cannot see; the first
// lock from another thread then reads as a race with the allocation.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}
#endif
