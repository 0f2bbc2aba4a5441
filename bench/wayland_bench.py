#!/usr/bin/env python3
"""norvane-capture on Wayland (screen-cast portal + PipeWire) against wf-recorder, recording the
same 1920x1080 output of a private headless sway desktop (scripts/wayland_desk.sh).

For a changing screen (a full-screen window whose whole picture changes every frame) and a still
one, each recorder records for DURATION seconds at 30 fps with libx264 veryfast, High profile, no
B-frames, a 2 s key-frame interval and the same bit rate (what norvane-capture picks for 1080p30:
0.24 bits per pixel). wf-recorder copies every picture the compositor draws (the output runs at
60 Hz) and its `fps=30` filter keeps 30 a second; norvane-capture gets at most 30 a second from the
portal. The portal backend (xdg-desktop-portal-wlr) copies the pictures for us in a process of its
own, so its CPU during our recording is counted with ours ("ours+portal"); the compositor's own
drawing is counted for neither.

Printed per recorder: CPU seconds per recorded second, CPU milliseconds per frame in the file (a
starved machine leaves the two with different frame counts), frames in the file (ours: also those
the `finished` event reports, and its dropped frames), peak RSS, as min/median/max over the runs,
and our figures over wf-recorder's. wf-recorder writes no video track when it got no picture at
all (a still screen): its frames are then 0. Runs alternate between the recorders, after waiting for a quiet
machine; on a shared 2-core machine the figures are noisy.

With --footprint, ours records with pointer telemetry asked for (Wayland gives none) and its CPU
is also measured from 2 s after `started` on (with the portal backend's and our threads' by name:
what a still screen costs once running), and the start latencies of STARTS processes on the
changing screen are printed (spawn -> prepared -> started, start -> started on a running one).

  bench/wayland_bench.py [--duration 20] [--runs 3] [--bin build/bin] [--footprint] [--starts 10]
"""
import argparse
import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import footprint
from quiet_machine import wait_quiet

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDTH, HEIGHT, FPS = 1920, 1080, 30
BITRATE = int(WIDTH * HEIGHT * FPS * 0.24)


def wait4(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def exited(proc, timeout):
    """Whether the child has ended within `timeout` s, leaving it for wait4 to collect."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
            return True
        time.sleep(0.05)
    return False


def process_cpu(pid):
    """User + system CPU seconds a running process has used so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=nb_read_frames,duration,width,height", "-of", "json", path],
                       capture_output=True, text=True)
    streams = json.loads(r.stdout or "{}").get("streams", [])
    if not streams:  # a recorder that got no picture at all writes no video track
        return 0, 0.0, (WIDTH, HEIGHT)
    s = streams[0]
    return int(s["nb_read_frames"]), float(s["duration"]), (s["width"], s["height"])


class Desk:
    """scripts/wayland_desk.sh in the background until close()."""

    def __init__(self, still):
        self.dir = tempfile.mkdtemp(prefix="wayland_bench_")
        args = ["bash", os.path.join(ROOT, "scripts", "wayland_desk.sh"), "-d", self.dir + "/desk",
                "-s", f"{WIDTH}x{HEIGHT}", "-f", str(FPS), "-M" if still else "-m"]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(600):
            if os.path.exists(self.dir + "/desk/ready"):
                break
            if self.proc.poll() is not None:
                raise RuntimeError("the Wayland desktop did not start")
            time.sleep(0.1)
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        with open(self.dir + "/desk/env") as f:
            for line in f:
                key, _, value = line.strip().removeprefix("export ").partition("=")
                self.env[key] = value.replace("\\", "")
        time.sleep(2)  # the scene's first frames

    def portal_backend_pid(self):
        run = "XDG_RUNTIME_DIR=" + self.env["XDG_RUNTIME_DIR"]
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"xdg-desktop-portal-wlr" not in f.read():
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if run.encode() in f.read().split(b"\0"):
                        return int(pid)
            except OSError:
                pass
        return None

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_ours(binary, desk, seconds, out, extra=None, settle=0.0):
    """`extra`: more start options; with `settle`, also our CPU over the recording from `settle` s
    after `started` on (steady_cpu_per_s, and its threads by name)."""
    env = dict(desk.env, PULSE_SERVER="unix:/nonexistent")
    listing = json.loads(subprocess.run([binary, "--list"], env=env, capture_output=True,
                                        text=True).stdout)
    source = listing["sources"][0]["id"]
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    proc.stdin.write(json.dumps(dict({"command": "start", "source": source, "video": out,
                                      "fps": FPS}, **(extra or {}))) + "\n")
    proc.stdin.flush()
    # A new cast of a screen that does not change gets no picture, and the recording starts with
    # the first one: a still screen is changed once (a border drawn and taken away), as a user
    # would move something.
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(x) for x in proc.stdout] + [lines.put("")],
                     daemon=True).start()
    nudge = time.monotonic() + 5
    while True:
        try:
            line = lines.get(timeout=0.5)
            if not line:
                raise RuntimeError("norvane-capture ended before starting")
            if '"started"' in line:
                break
        except queue.Empty:
            if time.monotonic() < nudge:
                continue
            for _ in range(2):
                subprocess.run(["swaymsg", "border", "toggle"], env=desk.env, capture_output=True)
            nudge = time.monotonic() + 5
    backend = desk.portal_backend_pid()
    backend_cpu = process_cpu(backend) if backend else 0.0
    window = footprint.CpuWindow()
    if settle > 0:
        time.sleep(settle)
        window.start(proc.pid)
        steady_backend = process_cpu(backend) if backend else 0.0
        time.sleep(max(0.0, seconds - settle))
        window.stop()
        steady_backend = ((process_cpu(backend) - steady_backend) / window.elapsed
                          if backend else 0.0)
    else:
        time.sleep(seconds)
    backend_cpu = (process_cpu(backend) - backend_cpu) if backend else 0.0
    proc.stdin.write('{"command":"stop"}\n')
    proc.stdin.flush()
    finished = None
    while True:
        line = lines.get(timeout=120)
        if not line:
            break
        if '"finished"' in line:
            finished = json.loads(line)
            break
    proc.stdin.close()
    cpu, rss = wait4(proc)
    if not finished:
        raise RuntimeError("norvane-capture did not finish")
    frames, duration, size = probe(out)
    assert size == (WIDTH, HEIGHT), size
    result = {"cpu_per_s": cpu / finished["duration"], "cpu_ms_per_frame": 1000 * cpu / max(1, frames),
              "cpu_with_portal_per_s": (cpu + backend_cpu) / finished["duration"],
              "frames": frames, "reported": finished["frames"], "dropped": finished["droppedFrames"],
              "rss_mb": rss}
    if settle > 0:
        result.update(steady_cpu_per_s=window.per_s, steady_portal_per_s=steady_backend,
                      threads=window.threads)
    return result



def run_wf_recorder(desk, seconds, out):
    # crf=-1 undoes wf-recorder's own default (crf=20), so that the bit rate rules as in ours; its
    # other default, tune=zerolatency, cannot be undone.
    started = time.monotonic()
    proc = subprocess.Popen(
        ["wf-recorder", "-o", "HEADLESS-1", "-c", "libx264", "-p", "preset=veryfast",
         "-p", "profile=high", "-p", f"b={BITRATE}", "-p", "crf=-1", "-p", "g=60", "-b", "0",
         "-F", f"fps={FPS},format=yuv420p", "-f", out],
        env=desk.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(seconds)
    os.kill(proc.pid, signal.SIGINT)
    # wf-recorder notices the signal only with the next picture, which an unchanged screen never
    # sends: a border drawn around the scene's window after the end makes one.
    if not exited(proc, 2):
        subprocess.run(["swaymsg", "border", "toggle"], env=desk.env, capture_output=True)
    err = proc.stderr.read().decode(errors="replace")
    cpu, rss = wait4(proc)
    elapsed = time.monotonic() - started
    if not os.path.exists(out):
        raise RuntimeError("wf-recorder wrote nothing: " + err[-500:])
    frames, duration, size = probe(out)
    assert size == (WIDTH, HEIGHT), size
    # Per second of recording time: its file's time stamps may run short of the wall clock.
    return {"cpu_per_s": cpu / elapsed, "cpu_ms_per_frame": 1000 * cpu / max(1, frames),
            "frames": frames, "file_s": duration, "rss_mb": rss}


def footprint_starts(binary, desk, work, runs):
    """Start latencies on the changing desk (a new cast gets its first picture at once)."""
    env = dict(desk.env, PULSE_SERVER="unix:/nonexistent")
    listing = json.loads(subprocess.run([binary, "--list"], env=env, capture_output=True,
                                        text=True).stdout)
    wait_quiet()
    return footprint.start_latencies(
        binary, env, {"source": listing["sources"][0]["id"], "fps": FPS},
        lambda run, take: os.path.join(work, f"start-{run}-{take}.mp4"), runs)


def summary(values):
    return f"{min(values):8.3f} {statistics.median(values):8.3f} {max(values):8.3f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--footprint", action="store_true",
                    help="also the still screen's CPU after the start-up and the start latencies")
    ap.add_argument("--starts", type=int, default=10, help="processes started for --footprint")
    a = ap.parse_args()
    ours_bin = os.path.join(a.bin, "norvane-capture")
    work = tempfile.mkdtemp(prefix="wayland_bench_out_")
    print(f"# {a.runs} runs of {a.duration:g} s at {WIDTH}x{HEIGHT}, {FPS} fps, "
          f"libx264 veryfast at {BITRATE} b/s", flush=True)
    try:
        for still in (False, True):
            label = "still screen" if still else "changing screen"
            desk = Desk(still)
            results = {"ours": [], "wf-recorder": []}
            try:
                for run in range(a.runs):
                    order = ("ours", "wf-recorder") if run % 2 == 0 else ("wf-recorder", "ours")
                    for who in order:
                        wait_quiet()
                        out = os.path.join(work, f"{who}-{int(still)}-{run}.mp4")
                        if who == "ours" and a.footprint:
                            r = run_ours(ours_bin, desk, a.duration, out,
                                         {"cursorMode": "smooth", "clicks": True}, settle=2.0)
                        elif who == "ours":
                            r = run_ours(ours_bin, desk, a.duration, out)
                        else:
                            r = run_wf_recorder(desk, a.duration, out)
                        results[who].append(r)
                        print(f"# {label} run {run + 1} {who}: "
                              + json.dumps({k: round(v, 3) for k, v in r.items()
                                            if k != "threads"}), flush=True)
                if a.footprint and not still and a.starts > 0:
                    latencies = footprint_starts(ours_bin, desk, work, a.starts)
            finally:
                desk.close()
            print(f"\n{label}: min median max")
            rows = (("cpu_per_s", "CPU s per recorded s", ("ours", "wf-recorder")),
                    ("cpu_with_portal_per_s", "  ours + portal", ("ours",)),
                    ("cpu_ms_per_frame", "CPU ms per frame", ("ours", "wf-recorder")),
                    ("frames", "frames in the file", ("ours", "wf-recorder")),
                    ("reported", "frames reported", ("ours",)),
                    ("dropped", "frames dropped", ("ours",)),
                    ("rss_mb", "peak RSS MB", ("ours", "wf-recorder")))
            for key, name, whos in rows:
                for who in whos:
                    print(f"  {name:22s} {who:12s} {summary([r[key] for r in results[who]])}")

            def ratio(key, ours_key=None):
                return statistics.median(r[ours_key or key] for r in results["ours"]) / \
                    statistics.median(r[key] for r in results["wf-recorder"])
            if a.footprint:
                ours = results["ours"]
                print(f"  {'CPU s per s, 2 s after started':34s} ours {footprint.summary([r['steady_cpu_per_s'] for r in ours], 4)}"
                      + ("   (goal <= 0.005)" if still else ""))
                print(f"  {'  the portal backend meanwhile':34s}      {footprint.summary([r['steady_portal_per_s'] for r in ours], 4)}")
                footprint.print_threads([r["threads"] for r in ours])
                if not still and a.starts > 0:
                    print(f"  start of a display recording (portal, no countdown), {a.starts} processes:")
                    footprint.print_latencies(latencies, {})
            print(f"  ratio ours / wf-recorder: CPU {ratio('cpu_per_s'):.2f} per recorded s, "
                  f"{ratio('cpu_ms_per_frame'):.2f} per frame "
                  f"(with the portal {ratio('cpu_per_s', 'cpu_with_portal_per_s'):.2f}, "
                  f"goal <= 0.75), peak RSS {ratio('rss_mb'):.2f}\n", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
