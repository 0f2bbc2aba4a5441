#!/usr/bin/env python3
"""norvane-capture against `ffmpeg -f x11grab`, recording the same 1920x1080 Xvfb display.

Scenes: "demo" (the demo scene full screen: a still background with small moving parts), "static"
(the demo scene drawn once), and the hard cases where every macroblock changes: "terminal" (a
full-screen xterm scrolling text as fast as it can) and "video" (the demo scene's video-like
content: a pan over textured ground with a moving light). Each recorder records for DURATION
seconds at 30 fps with the same x264 preset, profile, key-frame interval, B-frame and bit-rate
settings; ffmpeg runs twice, once with the x264 options norvane-capture uses ("same") and once with
x264's defaults for the preset ("default"). Printed per recorder: CPU seconds per recorded second,
frames really captured, dropped frames and peak RSS, as min/median/max over the runs, and our
figure over each ffmpeg's. Runs alternate between the recorders, after waiting for a quiet machine.
"Frames captured" are not the same count for both: ffmpeg grabs at every tick, norvane-capture
only when something changed. The demo scene draws 30 times a second on its own clock, so when
its draws fall close to our ticks, some ticks see two draws and some none: ours then counts
anywhere from about 520 to 600 for 20 s without dropping anything (with `--fps 60` for the scene
every tick sees a change and ours counts all of them).

With --footprint, first what a recording costs beside its encoding (bench/footprint.py): on the
still scene, ours with pointer telemetry on (cursor shapes and clicks) over a window of DURATION s
that starts 2 s after `started` (its threads by name), and over the whole run, beside ffmpeg with
x264's default tune and with zerolatency; peak RSS on the demo scene beside both; and the start
latencies of STARTS processes (spawn -> prepared -> started, start -> started on a running one).

  bench/capture_bench.py [--duration 20] [--runs 3] [--preset veryfast] [--bin build/bin]
                         [--scenes demo,static,terminal,video] [--footprint] [--starts 10]

Under load (--load N: N busy processes pinned to the benchmark's cores for each run, so that a
2-core run with --load 1 has the cores of a slower machine; see ground_truth.py), ours and
ffmpeg-same record the demo or video scene at --size (1920x1080, or 3840x2160 for 4K), and each
run reports where the pictures went: drawn by the scene during the recording (its draw log), in
the file and distinct there, dropped at the writer's queue, not captured, never drawn; CPU seconds
per recorded second; and the time our encoder spent at each effort level:

  bench/capture_bench.py --load 1 [--size 3840x2160] [--scenes demo,video] [--duration 20]
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import ground_truth
import footprint
from quiet_machine import wait_quiet

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wait4(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


# The rate control norvane-capture gives x264 beside the preset (platform/ffmpeg/video_encoder.h:
# no look-ahead, constant frame rate), with the preset's own analysis: ours also leaves out intra
# 4x4 blocks in P-frames and variance AQ, which is part of what is compared.
SAME_X264_PARAMS = "8x8dct=1:rc-lookahead=0:sync-lookahead=0:mbtree=0:force-cfr=1"
TEXT = "/usr/share/common-licenses/GPL-3"


class Desktop:
    def __init__(self, scene, kind):
        n = 150
        while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            n += 1
        self.display = f":{n}"
        self.procs = []
        self.procs.append(subprocess.Popen(
            ["Xvfb", self.display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        env = dict(os.environ, DISPLAY=self.display)
        for _ in range(100):
            if subprocess.call(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0:
                break
            time.sleep(0.1)
        if kind == "terminal":
            # 8x13 cells fill 1920x1079; the shell prints the text over and over, as fast as the
            # terminal takes it.
            self.procs.append(subprocess.Popen(
                ["xterm", "-fn", "8x13", "-geometry", "240x83+0+0", "-bg", "black", "-fg", "gray90",
                 "-e", "sh", "-c", f"while :; do cat {TEXT}; done"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(2)
            return
        args = [scene, "--fullscreen"] + {"static": ["--static"], "video": ["--video"]}.get(kind, [])
        self.procs.append(subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
        self.procs[-1].stdout.readline()  # "window <id>" once mapped
        time.sleep(1)

    def close(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait()


def run_ours(binary, display, seconds, out):
    env = dict(os.environ, DISPLAY=display, PULSE_SERVER="unix:/nonexistent")
    listing = json.loads(subprocess.run([binary, "--list"], env=env, capture_output=True, text=True).stdout)
    source = next(s["id"] for s in listing["sources"] if s["id"].startswith("screen:"))
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proc.stdin.write(json.dumps({"command": "start", "source": source, "video": out}) + "\n")
    proc.stdin.flush()
    for line in proc.stdout:
        if '"started"' in line:
            break
    time.sleep(seconds)
    proc.stdin.write('{"command":"stop"}\n')
    proc.stdin.flush()
    finished = None
    for line in proc.stdout:
        if '"finished"' in line:
            finished = json.loads(line)
            break
    proc.stdin.close()
    cpu, rss = wait4(proc)
    if not finished:
        raise RuntimeError("norvane-capture did not finish")
    # The repeated last image at the end is not a captured frame.
    return {"cpu_per_s": cpu / finished["duration"], "captured": finished["frames"] - 1,
            "dropped": finished["droppedFrames"], "rss_mb": rss}


def run_ffmpeg(display, seconds, out, preset, same):
    bitrate = int(1920 * 1080 * 30 * 0.24)
    x264 = ["-x264-params", SAME_X264_PARAMS] if same else []
    proc = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-hide_banner", "-y", "-f", "x11grab", "-framerate", "30",
         "-video_size", "1920x1080", "-draw_mouse", "1", "-i", display, "-t", str(seconds),
         "-c:v", "libx264", "-preset", preset] + x264 + ["-profile:v", "high", "-pix_fmt", "yuv420p",
         "-bf", "0", "-g", "60", "-b:v", str(bitrate), out],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = proc.stderr.read()
    cpu, rss = wait4(proc)
    frames = int(re.findall(r"frame=\s*(\d+)", err)[-1])
    dup = int((re.findall(r"dup=(\d+)", err) or ["0"])[-1])
    drop = int((re.findall(r"drop=(\d+)", err) or ["0"])[-1])
    return {"cpu_per_s": cpu / seconds, "captured": frames - dup + drop, "dropped": drop, "rss_mb": rss}


def run_ours_counted(binary, desk, seconds, out, draw_log):
    """Ours under load, with the ground truth of where the pictures went."""
    listing = json.loads(subprocess.run([binary, "--list"], env=desk.env, capture_output=True,
                                        text=True).stdout)
    source = next(s["id"] for s in listing["sources"] if s["id"].startswith("screen:"))
    diagnostics = out + ".stderr"
    with open(diagnostics, "w") as errors:
        # The support log at info carries the time at each effort level.
        proc = subprocess.Popen([binary], env=dict(desk.env, NORVANE_LOG="info"),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                                text=True)
        proc.stdin.write(json.dumps({"command": "start", "source": source, "video": out}) + "\n")
        proc.stdin.flush()
        for line in proc.stdout:
            if '"started"' in line:
                break
        began = time.monotonic()
        time.sleep(seconds)
        ended = time.monotonic()
        proc.stdin.write('{"command":"stop"}\n')
        proc.stdin.flush()
        finished = None
        for line in proc.stdout:
            if '"finished"' in line:
                finished = json.loads(line)
                break
        proc.stdin.close()
        cpu, rss = wait4(proc)
    if not finished:
        raise RuntimeError("norvane-capture did not finish")
    with open(diagnostics) as e:
        levels = ground_truth.effort_times(e.read()).get(out)
    return {"cpu_per_s": cpu / finished["duration"], "frames": finished["frames"],
            "dropped": finished["droppedFrames"], "rss_mb": rss,
            "_window": (began, ended), "_levels": levels}


def run_ffmpeg_counted(desk, seconds, out, preset):
    """ffmpeg-same under load."""
    w, h = (int(x) for x in desk.size.split("x"))
    bitrate = int(w * h * 30 * 0.24)
    began = time.monotonic()
    proc = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-hide_banner", "-y", "-f", "x11grab", "-framerate", "30",
         "-video_size", desk.size, "-draw_mouse", "1", "-i", desk.display, "-t", str(seconds),
         "-c:v", "libx264", "-preset", preset, "-x264-params", SAME_X264_PARAMS,
         "-profile:v", "high", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "60",
         "-b:v", str(bitrate), out],
        env=desk.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = proc.stderr.read()
    cpu, rss = wait4(proc)
    wall = time.monotonic() - began
    drop = int((re.findall(r"drop=(\d+)", err) or ["0"])[-1])
    dup = int((re.findall(r"dup=(\d+)", err) or ["0"])[-1])
    # x11grab's first picture comes about 0.3 s after the start; it then takes `seconds`.
    return {"cpu_per_s": cpu / seconds, "frames": ground_truth.distinct_pictures(out)[0],
            "dropped": drop, "dup": dup, "wall_s": wall, "rss_mb": rss,
            "_window": (began + 0.3, began + 0.3 + seconds), "_levels": None}


def main_load(a):
    """The --load mode: ours and ffmpeg-same with the ground truth (see the module's text)."""
    ours_bin = os.path.join(a.bin, "norvane-capture")
    work = tempfile.mkdtemp(prefix="capture_bench_load_")
    draw_log = os.path.join(work, "draws.log")
    recorders = tuple(a.recorders.split(","))
    print(f"# {a.runs} runs of {a.duration:g} s at {a.size}, 30 fps, {a.load} busy processes on "
          f"cores {ground_truth.bench_cores()}; ffmpeg preset {a.preset}, -x264-params "
          f"{SAME_X264_PARAMS}", flush=True)
    keys = ("cpu_per_s", "drawn", "frames", "distinct", "dropped", "hidden", "not_captured",
            "never_drawn", "rss_mb")
    try:
        for kind in a.scenes.split(","):
            desk = ground_truth.Desktop(a.scene, a.size, {"video": ["--video"]}.get(kind, []),
                                        draw_log)
            results = {who: [] for who in recorders}
            try:
                for run in range(a.runs):
                    for who in (recorders if run % 2 == 0 else recorders[::-1]):
                        wait_quiet()
                        out = os.path.join(work, f"{who}-{kind}-{run}.mp4")
                        load = ground_truth.Load(a.load)
                        try:
                            r = run_ours_counted(ours_bin, desk, a.duration, out, draw_log) \
                                if who == "ours" else run_ffmpeg_counted(desk, a.duration, out, a.preset)
                        finally:
                            load.close()
                        begin, end = r.pop("_window")
                        levels = r.pop("_levels")
                        total, distinct = ground_truth.distinct_pictures(out)
                        r.update(ground_truth.accounting(
                            ground_truth.draws_between(draw_log, begin, end), a.duration, total,
                            distinct, r["dropped"],
                            ground_truth.drawn_periods(draw_log, begin, end)))
                        r["dropped_pct"] = 100.0 * r["dropped"] / max(1, r["drawn"] or 1)
                        results[who].append(r)
                        extra = f"; effort {ground_truth.format_levels(levels)}" if who == "ours" else ""
                        print(f"# {kind} run {run + 1} {who}: {r}{extra}", flush=True)
                        if not a.keep:
                            os.remove(out)
            finally:
                desk.close()
            print(f"\n{kind} scene at {a.size}, --load {a.load}: min median max")
            for key in keys + ("dropped_pct",):
                for who in recorders:
                    print(f"  {key:22s} {who:15s} {summary([r[key] for r in results[who]])}")
            print(flush=True)
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"# files kept in {work}")
def run_ffmpeg_tuned(display, seconds, out, preset, tune):
    """ffmpeg x11grab + libx264 at our bit rate with x264's defaults for the preset and `tune`."""
    bitrate = int(1920 * 1080 * 30 * 0.24)
    proc = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-hide_banner", "-y", "-f", "x11grab", "-framerate", "30",
         "-video_size", "1920x1080", "-draw_mouse", "1", "-i", display, "-t", str(seconds),
         "-c:v", "libx264", "-preset", preset] + (["-tune", tune] if tune else []) +
        ["-profile:v", "high", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "60", "-b:v", str(bitrate),
         out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cpu, rss = wait4(proc)
    return {"cpu_per_s": cpu / seconds, "rss_mb": rss}


def run_ours_footprint(binary, display, seconds, out, settle=2.0):
    """Ours with pointer telemetry on: CPU over `seconds` from `settle` s after `started`, and
    over the whole run; peak RSS."""
    env = dict(os.environ, DISPLAY=display, PULSE_SERVER="unix:/nonexistent")
    listing = json.loads(subprocess.run([binary, "--list"], env=env, capture_output=True, text=True).stdout)
    source = next(s["id"] for s in listing["sources"] if s["id"].startswith("screen:"))
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proc.stdin.write(json.dumps({"command": "start", "source": source, "video": out,
                                 "cursorMode": "smooth", "clicks": True}) + "\n")
    proc.stdin.flush()
    footprint.read_event(proc.stdout, ("started",))
    time.sleep(settle)
    window = footprint.CpuWindow()
    window.start(proc.pid)
    time.sleep(seconds)
    window.stop()
    proc.stdin.write('{"command":"stop"}\n')
    proc.stdin.flush()
    _, _, line = footprint.read_event(proc.stdout, ("finished",), timeout=60)
    proc.stdin.close()
    cpu, rss = wait4(proc)
    finished = json.loads(line)
    return {"steady_cpu_per_s": window.per_s, "cpu_per_s": cpu / finished["duration"],
            "rss_mb": rss, "threads": window.threads}


def footprint_section(a, ours_bin, scene, work):
    peers = (("ffmpeg-default", ""), ("ffmpeg-zerolatency", "zerolatency"))
    print(f"# footprint: {a.runs} runs of {a.duration:g} s; ffmpeg preset {a.preset}", flush=True)
    for kind in ("static", "demo"):
        desk = Desktop(scene, kind)
        results = {"ours": []}
        results.update({name: [] for name, _ in peers})
        try:
            for run in range(a.runs):
                for who in (["ours"] + [n for n, _ in peers])[run % 3:] + \
                        (["ours"] + [n for n, _ in peers])[:run % 3]:
                    wait_quiet()
                    out = os.path.join(work, f"footprint-{who}-{kind}-{run}.mp4")
                    if who == "ours":
                        r = run_ours_footprint(ours_bin, desk.display, a.duration, out)
                    else:
                        r = run_ffmpeg_tuned(desk.display, a.duration, out, a.preset, dict(peers)[who])
                    results[who].append(r)
                    print(f"# footprint {kind} run {run + 1} {who}: "
                          + json.dumps({k: v for k, v in r.items() if k != "threads"}), flush=True)
            if kind == "static":
                print(f"\nstill screen, pointer telemetry on: min median max")
                print(f"  {'CPU s per s, 2 s after started':40s} {footprint.summary([r['steady_cpu_per_s'] for r in results['ours']], 4)}"
                      "   (goal <= 0.005)")
                footprint.print_threads([r["threads"] for r in results["ours"]])
                for who in results:
                    print(f"  {'CPU s per recorded s, whole run':32s} {who:18s} "
                          f"{summary([r['cpu_per_s'] for r in results[who]])}")
            print(f"\n{kind} scene: peak RSS MB, min median max")
            for who in results:
                print(f"  {who:20s} {summary([r['rss_mb'] for r in results[who]])}")
            for who, _ in peers:
                ratio = statistics.median(r["rss_mb"] for r in results["ours"]) / \
                    statistics.median(r["rss_mb"] for r in results[who])
                goal = "   (goal <= 0.8)" if who == "ffmpeg-zerolatency" and kind == "demo" else ""
                print(f"  peak RSS ours/{who}: {ratio:.3f}{goal}")
            if kind == "demo" and a.starts > 0:
                env = dict(os.environ, DISPLAY=desk.display, PULSE_SERVER="unix:/nonexistent")
                listing = json.loads(subprocess.run([ours_bin, "--list"], env=env, capture_output=True,
                                                    text=True).stdout)
                source = next(s["id"] for s in listing["sources"] if s["id"].startswith("screen:"))
                wait_quiet()
                figures = footprint.start_latencies(
                    ours_bin, env, {"source": source},
                    lambda run, take: os.path.join(work, f"start-{run}-{take}.mp4"), a.starts)
                print(f"\nstart of a display recording (X11, no countdown), {a.starts} processes:")
                footprint.print_latencies(figures, {"spawn -> started": 60,
                                                    "start -> started (running)": 40})
            print(flush=True)
        finally:
            desk.close()


def summary(values):
    return f"{min(values):8.3f} {statistics.median(values):8.3f} {max(values):8.3f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--preset", default=os.environ.get("NORVANE_X264_PRESET", "veryfast"))
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--scene", default=os.path.join(ROOT, "build", "tests", "norvane-demo-scene"))
    ap.add_argument("--scenes", default="demo,static,terminal,video")
    ap.add_argument("--load", type=int, help="the load mode: this many busy processes (see above)")
    ap.add_argument("--size", default="1920x1080", help="the display's size in the load mode")
    ap.add_argument("--keep", action="store_true", help="keep the load mode's recordings")
    ap.add_argument("--recorders", default="ours,ffmpeg-same", help="the load mode's recorders")
    ap.add_argument("--footprint", action="store_true",
                    help="first the still-screen CPU, peak RSS and start latencies")
    ap.add_argument("--starts", type=int, default=10, help="processes started for --footprint")
    a = ap.parse_args()
    if a.load is not None:
        if a.scenes == "demo,static,terminal,video":
            a.scenes = "demo"
        return main_load(a)
    ours_bin = os.path.join(a.bin, "norvane-capture")
    work = tempfile.mkdtemp(prefix="capture_bench_")
    recorders = ("ours", "ffmpeg-same", "ffmpeg-default")
    print(f"# {a.runs} runs of {a.duration:g} s at 1920x1080, 30 fps; ffmpeg preset {a.preset}; "
          f"ffmpeg-same: -x264-params {SAME_X264_PARAMS}; ffmpeg-default: the preset's own", flush=True)
    try:
        if a.footprint:
            footprint_section(a, ours_bin, a.scene, work)
        for kind in filter(None, a.scenes.split(",")):
            desk = Desktop(a.scene, kind)
            results = {who: [] for who in recorders}
            try:
                for run in range(a.runs):
                    order = recorders[run % 3:] + recorders[:run % 3]
                    for who in order:
                        wait_quiet()
                        out = os.path.join(work, f"{who}-{kind}-{run}.mp4")
                        if who == "ours":
                            r = run_ours(ours_bin, desk.display, a.duration, out)
                        else:
                            r = run_ffmpeg(desk.display, a.duration, out, a.preset, who == "ffmpeg-same")
                        results[who].append(r)
                        print(f"# {kind} run {run + 1} {who}: {r}", flush=True)
            finally:
                desk.close()
            print(f"\n{kind} scene: min median max")
            for key, name in (("cpu_per_s", "CPU s per recorded s"), ("captured", "frames captured"),
                              ("dropped", "frames dropped"), ("rss_mb", "peak RSS MB")):
                for who in recorders:
                    print(f"  {name:22s} {who:15s} {summary([r[key] for r in results[who]])}")
            for peer in recorders[1:]:
                cpu_ratio = statistics.median(r["cpu_per_s"] for r in results["ours"]) / \
                    statistics.median(r["cpu_per_s"] for r in results[peer])
                rss_ratio = statistics.median(r["rss_mb"] for r in results["ours"]) / \
                    statistics.median(r["rss_mb"] for r in results[peer])
                print(f"  ratio ours/{peer}: CPU {cpu_ratio:.3f}, peak RSS {rss_ratio:.3f}", flush=True)
            print(flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
