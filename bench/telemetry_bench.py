#!/usr/bin/env python3
"""Pointer telemetry of norvane-capture: how a click's reported time lines up with the video, and
what the samplers cost on a still screen.

Click timing: a private 1280x720 Xvfb display shows one large test window that turns white while
button 1 is held in it. norvane-capture records the display at 30 fps while xdotool presses and
releases the button --clicks times. For each `cursor-click` event, the first frame of the video
that shows the window white is found (frame times from ffprobe, brightness from ffmpeg); printed
is that frame's time minus the click's `t`. A recorder whose click times and frame times share
one clock puts every click within one frame period (33 ms) of the frame that shows it.

Cost: the same display, still, recorded for --duration seconds by the test build of the program
with its pointer service (both samplers running) and without one (no sampler at all:
NORVANE_TEST_POINTER=none), alternating, after waiting for a quiet machine. Printed: CPU seconds
per recorded second of norvane-capture and of the X server, and the difference, which is what
telemetry costs.

  bench/telemetry_bench.py [--clicks 12] [--duration 20] [--runs 3] [--bin build/bin]
                           [--programs build/tests]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from quiet_machine import wait_quiet

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDTH, HEIGHT = 1280, 720


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Desktop:
    def __init__(self, programs, window):
        n = 170
        while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            n += 1
        self.display = f":{n}"
        self.env = dict(os.environ, DISPLAY=self.display, PULSE_SERVER="unix:/nonexistent")
        self.procs = [subprocess.Popen(
            ["Xvfb", self.display, "-screen", "0", f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp",
             "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        for _ in range(100):
            if subprocess.call(["xdpyinfo"], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) == 0:
                break
            time.sleep(0.1)
        self.window = None
        if window:
            # No window manager: the window sits where it asks to, at 100,100.
            p = subprocess.Popen([os.path.join(programs, "norvane-test-window"), "--size", "800x500",
                                  "--position", "100,100", "--color", "203040", "--white-on-press"],
                                 env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
            self.window = int(p.stdout.readline())
            self.procs.append(p)
        time.sleep(0.5)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True)

    def close(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait()


def display_source(binary, env):
    listing = json.loads(subprocess.run([binary, "--list"], env=env, capture_output=True,
                                        text=True).stdout)
    return next(s["id"] for s in listing["sources"] if s["id"].startswith("screen:"))


class Recorder:
    def __init__(self, binary, env, video):
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.events = []
        self.send({"command": "start", "source": display_source(binary, env), "video": video})
        self.wait_for("started")

    def send(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def wait_for(self, name):
        for line in self.proc.stdout:
            event = json.loads(line)
            self.events.append(event)
            if event["event"] == name:
                return event
        raise RuntimeError(f"norvane-capture ended before {name}")

    def stop(self):
        self.send({"command": "stop"})
        finished = self.wait_for("finished")
        self.proc.stdin.close()
        _, status, usage = os.wait4(self.proc.pid, 0)
        return finished, usage.ru_utime + usage.ru_stime


def frame_brightness(video, x, y):
    """(time, mean brightness of a 32x32 patch at x,y) for every frame in the file."""
    times = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                            "frame=pts_time", "-of", "csv=p=0", video],
                           capture_output=True, text=True, check=True).stdout.split()
    grey = subprocess.run(["ffmpeg", "-v", "error", "-i", video, "-fps_mode", "passthrough", "-vf",
                           f"crop=32:32:{x}:{y},scale=1:1:flags=area", "-f", "rawvideo",
                           "-pix_fmt", "gray", "-"], capture_output=True, check=True).stdout
    return list(zip((float(t.strip(",")) for t in times), grey))


def click_timing(a, programs, binary):
    desk = Desktop(programs, window=True)
    work = tempfile.mkdtemp(prefix="telemetry_bench_")
    try:
        video = os.path.join(work, "clicks.mp4")
        desk.xdotool("mousemove", "500", "350")
        rec = Recorder(binary, desk.env, video)
        time.sleep(0.5)
        for _ in range(a.clicks):
            desk.xdotool("mousedown", "1")
            time.sleep(0.15)
            desk.xdotool("mouseup", "1")
            time.sleep(0.45)
        finished, _ = rec.stop()
        clicks = [e["t"] for e in rec.events if e["event"] == "cursor-click"]
        frames = frame_brightness(video, 480, 330)
        deltas = []
        for t in clicks:
            # The first white frame at or after the last dark frame before the click.
            start = max([i for i, (ft, _) in enumerate(frames) if ft <= t and frames[i][1] < 128],
                        default=0)
            white = next((ft for ft, level in frames[start:] if level >= 128), None)
            if white is not None:
                deltas.append((white - t) * 1000)
        print(f"click timing: {len(clicks)} clicks reported of {a.clicks}, "
              f"{len(deltas)} matched to a frame ({finished['frames']} frames)")
        if deltas:
            within = sum(1 for d in deltas if abs(d) <= 1000 / 30)
            print(f"  first white frame minus click t (ms): min {min(deltas):.1f}  median "
                  f"{statistics.median(deltas):.1f}  max {max(deltas):.1f}; "
                  f"{within} of {len(deltas)} within one frame period (33.3 ms)")
            print("  each: " + " ".join(f"{d:.1f}" for d in deltas))
    finally:
        desk.close()
        shutil.rmtree(work, ignore_errors=True)


def cost(a, programs):
    binary = os.path.join(programs, "norvane-capture-fake-camera")
    desk = Desktop(programs, window=False)
    server = desk.procs[0].pid
    work = tempfile.mkdtemp(prefix="telemetry_bench_")
    results = {"on": [], "off": []}
    try:
        for run in range(a.runs):
            for who in (("on", "off") if run % 2 == 0 else ("off", "on")):
                env = dict(desk.env)
                if who == "off":
                    env["NORVANE_TEST_POINTER"] = "none"
                wait_quiet()
                video = os.path.join(work, f"{who}-{run}.mp4")
                server_before = cpu_seconds(server)
                rec = Recorder(binary, env, video)
                time.sleep(a.duration)
                finished, cpu = rec.stop()
                server_cpu = cpu_seconds(server) - server_before
                r = {"cpu": cpu / finished["duration"], "server": server_cpu / finished["duration"]}
                results[who].append(r)
                print(f"# still screen, telemetry {who}, run {run + 1}: {r}", flush=True)
    finally:
        desk.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"\ncost of a {a.duration:g} s still-screen display recording, CPU s per recorded s "
          f"(min median max):")
    for key, name in (("cpu", "norvane-capture"), ("server", "X server")):
        for who in ("on", "off"):
            v = [r[key] for r in results[who]]
            print(f"  {name:16s} telemetry {who:3s} {min(v):.4f} {statistics.median(v):.4f} "
                  f"{max(v):.4f}")
    med = {who: statistics.median(r["cpu"] + r["server"] for r in results[who])
           for who in results}
    print(f"  telemetry adds {med['on'] - med['off']:+.4f} CPU s per s (process + X server, "
          f"medians); goal: at most 0.005")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clicks", type=int, default=12)
    ap.add_argument("--duration", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--programs", default=os.path.join(ROOT, "build", "tests"))
    ap.add_argument("--skip-clicks", action="store_true")
    ap.add_argument("--skip-cost", action="store_true")
    a = ap.parse_args()
    if not a.skip_clicks:
        click_timing(a, a.programs, os.path.join(a.bin, "norvane-capture"))
    if not a.skip_cost:
        cost(a, a.programs)


if __name__ == "__main__":
    sys.exit(main())
