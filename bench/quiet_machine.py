"""Waiting for a quiet machine before a measurement: the benchmarks share the machine with builds
and other runs, and a busy core skews CPU and timing figures for both sides of a comparison."""
import os
import time


def cpu_busy_cores(interval=1.0):
    """How many cores were busy, on average, over the next `interval` seconds."""
    def snap():
        with open("/proc/stat") as f:
            v = [int(x) for x in f.readline().split()[1:]]
        return sum(v), v[3] + v[4]
    t0, i0 = snap()
    time.sleep(interval)
    t1, i1 = snap()
    total = t1 - t0
    return (os.cpu_count() or 1) * (1 - (i1 - i0) / total) if total else 0.0


def wait_quiet(limit=0.15, timeout=60):
    """Waits until fewer than `limit` cores are busy (at most `timeout` s); returns the last load."""
    start = time.time()
    busy = 0.0
    while time.time() - start < timeout:
        busy = cpu_busy_cores()
        if busy < limit:
            return busy
    print(f"# machine never got quiet (last {busy:.2f} cores busy); measuring anyway", flush=True)
    return busy
