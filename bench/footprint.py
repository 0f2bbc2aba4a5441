"""What a recording costs beside its encoding, for the benchmarks of the X11 and Wayland capture:
CPU while the screen stays still (the process's CPU over a window that starts after the start-up,
with its threads by name), the start latencies the studio sees (spawn -> `prepared` -> `started`,
and `start` -> `started` on a process that is already running), and peak RSS.

CPU comes from /proc/<pid>/stat and /proc/<pid>/task/*/stat ticks (10 ms each): over a 20 s
window that resolves 0.0005 CPU-s per second."""
import json
import os
import statistics
import subprocess
import time

TICK = os.sysconf("SC_CLK_TCK")


def process_ticks(pid):
    """User + system ticks of a running process, and of its threads by name."""
    threads = {}
    total = 0
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total = int(fields[11]) + int(fields[12])
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    text = f.read()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            threads[(tid, name)] = int(fields[11]) + int(fields[12])
    except OSError:
        pass
    return total, threads


class CpuWindow:
    """CPU of a process between start() and stop(): CPU-s per second, and per thread name (threads
    that ended inside the window are counted in the total only)."""

    def start(self, pid):
        self.pid = pid
        self.t0 = time.monotonic()
        self.total0, self.threads0 = process_ticks(pid)

    def stop(self):
        elapsed = self.elapsed = time.monotonic() - self.t0
        total, threads = process_ticks(self.pid)
        by_name = {}
        for (tid, name), ticks in threads.items():
            by_name[name] = by_name.get(name, 0) + ticks - self.threads0.get((tid, name), 0)
        self.per_s = (total - self.total0) / TICK / elapsed
        self.threads = {name: t / TICK / elapsed for name, t in by_name.items() if t > 0}
        return self.per_s


def read_event(stream, names, timeout=30):
    """The next line naming one of `names` as its event, as (name, time read, line)."""
    end = time.monotonic() + timeout
    for line in stream:
        for name in names:
            if f'"event":"{name}"' in line:
                return name, time.perf_counter(), line
        if '"event":"error"' in line:
            raise RuntimeError("norvane-capture failed: " + line.strip())
        if time.monotonic() > end:
            break
    raise RuntimeError(f"norvane-capture sent no {names}")


def start_latencies(binary, env, start, outputs, runs, stop_after=0.3):
    """Start latencies over `runs` processes, each started, stopped, started again and stopped
    (milliseconds): spawn -> prepared, spawn -> started, start -> prepared, start -> started.
    `start` is the start command without its video; `outputs(run, take)` names a new file."""
    figures = {"spawn -> prepared": [], "spawn -> started": [],
               "start -> prepared (running)": [], "start -> started (running)": []}
    for run in range(runs):
        spawned = time.perf_counter()
        proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
        try:
            for take, origin in ((0, "spawn"), (1, "start")):
                command = dict(start, command="start", video=outputs(run, take))
                sent = time.perf_counter()
                proc.stdin.write(json.dumps(command) + "\n")
                proc.stdin.flush()
                since = spawned if origin == "spawn" else sent
                suffix = "" if origin == "spawn" else " (running)"
                _, at, _ = read_event(proc.stdout, ("prepared",))
                figures[f"{origin} -> prepared{suffix}"].append(1000 * (at - since))
                _, at, _ = read_event(proc.stdout, ("started",))
                figures[f"{origin} -> started{suffix}"].append(1000 * (at - since))
                time.sleep(stop_after)
                proc.stdin.write('{"command":"stop"}\n')
                proc.stdin.flush()
                read_event(proc.stdout, ("finished",), timeout=60)
        finally:
            proc.stdin.close()
            proc.wait()
    return figures


def summary(values, digits=3):
    return " ".join(f"{v:8.{digits}f}" for v in (min(values), statistics.median(values),
                                                  max(values)))


def print_latencies(figures, goals):
    print("  start latency, ms             min   median      max")
    for name, values in figures.items():
        goal = goals.get(name)
        note = f"   (goal: median <= {goal} ms)" if goal else ""
        print(f"  {name:28s} {summary(values, 1)}{note}")


def print_threads(samples):
    """Median CPU-s per second of each thread name over the runs."""
    names = sorted({n for s in samples for n in s})
    for name in names:
        values = [s.get(name, 0.0) for s in samples]
        print(f"    thread {name:20s} {summary(values, 4)}")
