"""Waiting for a quiet machine before a measurement: the benchmarks share the machine with builds
and other runs, and a busy core skews CPU and timing figures for both sides of a comparison.
Only the cores this process may run on count (a benchmark started under `taskset -c 0,1` waits
for those two and ignores a build on the others)."""
import os
import time


def _cores():
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return list(range(os.cpu_count() or 1))


def cpu_busy_cores(interval=1.0):
    """How many of our cores were busy, on average, over the next `interval` seconds."""
    cores = _cores()

    def snap():
        per_core = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    v = [int(x) for x in fields]
                    per_core[int(name[3:])] = (sum(v), v[3] + v[4])
        total = sum(per_core[c][0] for c in cores if c in per_core)
        idle = sum(per_core[c][1] for c in cores if c in per_core)
        return total, idle

    t0, i0 = snap()
    time.sleep(interval)
    t1, i1 = snap()
    total = t1 - t0
    return len(cores) * (1 - (i1 - i0) / total) if total else 0.0


def wait_quiet(limit=0.15, timeout=60):
    """Waits until fewer than `limit` of our cores are busy (at most `timeout` s); returns the
    last load."""
    start = time.time()
    busy = 0.0
    while time.time() - start < timeout:
        busy = cpu_busy_cores()
        if busy < limit:
            return busy
    print(f"# machine never got quiet (last {busy:.2f} cores busy); measuring anyway", flush=True)
    return busy
