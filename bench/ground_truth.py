"""What a recording under load really kept, for the capture and camera benchmarks.

- Load: `--load N` busy processes at normal priority for the whole run, pinned one per core to the
  cores this benchmark may use (so that a 2-core run with --load 1 has one core left, like a
  slower machine).
- Ground truth: the demo scene logs the time of each redraw (--draw-log); the pictures drawn
  during a recording are counted from it.
- Files: the pictures in a file that differ from the one before (decoded, hashed), so that
  repeats of a picture (ffmpeg's duplicates, our end repeat) are not counted as captured.
- Where the others went: drawn but not in the file and not dropped at the writer's queue (not
  captured), dropped at the queue (counted by the recorder), and frame periods in which the scene
  drew nothing (never drawn).
- Ours: the time its encoders spent at each effort level (norvane-capture's diagnostics).
"""
import os
import re
import subprocess
import time

FPS = 30


def bench_cores():
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return list(range(os.cpu_count() or 1))


class Load:
    """N busy processes, each pinned to one of our cores, until closed."""

    def __init__(self, count):
        cores = bench_cores()
        self.procs = []
        for i in range(count):
            core = cores[i % len(cores)]
            self.procs.append(subprocess.Popen(
                ["taskset", "-c", str(core), "python3", "-c", "while True: pass"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if count:
            time.sleep(0.5)

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()
        self.procs = []


def draw_times(log, begin, end):
    """The scene's redraws logged in [begin, end) (time.monotonic() seconds)."""
    if not log or not os.path.exists(log):
        return None
    times = []
    with open(log) as f:
        for line in f:
            line = line.strip()
            if line.isdigit() and begin <= int(line) / 1e9 < end:
                times.append(int(line) / 1e9)
    return times


def draws_between(log, begin, end):
    """How many redraws the scene logged in [begin, end)."""
    times = draw_times(log, begin, end)
    return None if times is None else len(times)


def drawn_periods(log, begin, end):
    """Frame periods of [begin, end) in which the scene drew at least once: a recorder taking 30
    pictures a second can keep at most one picture of each (a starved scene draws late ones in
    bursts, and the later of two draws in one period hides the earlier)."""
    times = draw_times(log, begin, end)
    return None if times is None else len({int((t - begin) * FPS) for t in times})


def distinct_pictures(path):
    """(pictures in the file, pictures that differ from the one before) of its video track. A
    repeat of a picture that only refines it (an encoder's end or keep-alive repeat, ffmpeg's
    duplicates) is not a new picture: mpdecimate's threshold (8x8 blocks changed by more than a
    few levels) tells them apart."""
    def count(filters):
        out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:v:0"]
                             + filters + ["-fps_mode", "passthrough", "-f", "framemd5", "-"],
                             capture_output=True, text=True).stdout
        return sum(1 for line in out.splitlines() if line and not line.startswith("#"))
    return count([]), count(["-vf", "mpdecimate"])


def ssim(path, reference):
    """SSIM of `path` against `reference` over the pictures both have, in order (all planes)."""
    out = subprocess.run(["ffmpeg", "-v", "info", "-nostdin", "-i", path, "-i", reference,
                          "-lavfi", "[0:v][1:v]ssim", "-f", "null", "-"],
                         capture_output=True, text=True).stderr
    found = re.findall(r"All:([0-9.]+)", out)
    return float(found[-1]) if found else None


def effort_times(stderr_text):
    """{file: [seconds at level 0, 1, ...]} from norvane-capture's support log (NORVANE_LOG=info)."""
    times = {}
    for m in re.finditer(r"Encoder effort of (.+?): (level .*)", stderr_text):
        times[m.group(1)] = [float(x) for x in re.findall(r"level \d+ ([0-9.]+) s", m.group(2))]
    return times


def accounting(drawn, seconds, in_file, distinct, dropped, periods=None):
    """Where the pictures drawn went, for one file. `periods`: the frame periods with a draw
    (drawn_periods); the pictures beyond one a period were hidden by a later draw before any
    30-a-second recorder could take them."""
    periods = drawn if periods is None else periods
    r = {"drawn": drawn, "in_file": in_file, "distinct": distinct, "dropped": dropped}
    if drawn is not None:
        r["hidden"] = drawn - periods
        r["not_captured"] = max(0, periods - distinct - dropped)
        r["never_drawn"] = max(0, round(seconds * FPS) - periods)
    return r


def format_levels(levels):
    if not levels:
        return "level 0 throughout"
    total = sum(levels) or 1
    return ", ".join(f"L{i} {t:.1f} s ({100 * t / total:.0f} %)" for i, t in enumerate(levels) if t > 0)


class Desktop:
    """A private Xvfb display of `size` ("WxH") with the demo scene full screen, logging its
    redraws to `draw_log`."""

    def __init__(self, scene, size, scene_args, draw_log):
        n = 170
        while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            n += 1
        self.display = f":{n}"
        self.size = size
        self.env = dict(os.environ, DISPLAY=self.display, PULSE_SERVER="unix:/nonexistent")
        self.procs = [subprocess.Popen(
            ["Xvfb", self.display, "-screen", "0", f"{size}x24", "-nolisten", "tcp", "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        for _ in range(100):
            if subprocess.call(["xdpyinfo"], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) == 0:
                break
            time.sleep(0.1)
        self.procs.append(subprocess.Popen(
            [scene, "--fullscreen", "--draw-log", draw_log] + scene_args, env=self.env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
        self.procs[-1].stdout.readline()  # "window <id>" once mapped
        time.sleep(1)

    def close(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait()
