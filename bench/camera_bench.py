#!/usr/bin/env python3
"""A screen and a camera recorded together: norvane-capture against ffmpeg doing the same job.

A private 1920x1080 Xvfb display shows the demo scene full screen (changing). The camera is a
1920x1080 MJPEG camera at 30 fps playing a clip made with ffmpeg: like a person at a desk, a
still portrait (matplotlib's sample photograph) with a moving part (a 480x360 test pattern
wandering over it), looped. For norvane-capture the test build's scripted V4L2 camera
(norvane-capture-fake-camera) plays it at its own pace, reading each frame from the file into the
buffer it hands over, as a device does; for ffmpeg the same file is a second input read at its
native rate (-re). Neither holds the clip in memory, so the peak RSS figures compare as they
are. Each records --duration seconds: the screen and the camera into two H.264 files with the
same x264 settings (ours as the recorder chooses them: veryfast for the screen and, beside it,
ultrafast for the 1080p camera; ffmpeg's given the same presets, tune, profile, bit rate,
key-frame interval and no B-frames).
norvane-capture also makes its camera previews (JPEG, shorter side 540) all along, which ffmpeg
does not.

Printed per recorder, min/median/max over --runs runs alternating after a quiet-machine wait:
CPU seconds per recorded second (the whole process), peak RSS and its ratio to ffmpeg's, frames
written and lost for each file (lost: written as dropped by the encoder's queue, plus pictures
that never reached the file, against 30 a second), and for ours the previews and the CPU of the
preview thread per preview.

With --load N (N busy processes pinned to the benchmark's cores, see ground_truth.py), each run
also reports where the pictures went, for both recorders and both files: the pictures the scene
drew during the recording (its draw log) or the camera's 30 a second, the pictures in the file
and those that differ from the one before, those dropped at the writer's queue, and the rest (not
captured, never drawn); and the time our encoders spent at each effort level.

  bench/camera_bench.py [--duration 20] [--runs 3] [--programs build/tests] [--keep DIR]
                        [--load N] [--scene demo|video]
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import ground_truth
from quiet_machine import wait_quiet

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FPS = 30
CAMERA_ID = "usb-Norvane_Fake_Camera-video-index0"


def cpu_of_threads(pid, name):
    total = 0.0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def wait4(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def video_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v",
                          "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                         capture_output=True, text=True).stdout.strip()
    return int(out) if out.isdigit() else 0


class Desktop:
    def __init__(self, programs, draw_log=None, scene_args=()):
        n = 190
        while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            n += 1
        self.display = f":{n}"
        self.env = dict(os.environ, DISPLAY=self.display, PULSE_SERVER="unix:/nonexistent")
        self.procs = [subprocess.Popen(
            ["Xvfb", self.display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        for _ in range(100):
            if subprocess.call(["xdpyinfo"], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) == 0:
                break
            time.sleep(0.1)
        scene = subprocess.Popen([os.path.join(programs, "norvane-demo-scene"), "--fullscreen"]
                                 + (["--draw-log", draw_log] if draw_log else []) + list(scene_args),
                                 env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        scene.stdout.readline()
        self.procs.append(scene)
        time.sleep(1)

    def close(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait()


def run_ours(programs, desk, clip, work, seconds, tag):
    binary = os.path.join(programs, "norvane-capture-fake-camera")
    # The support log at info carries the time at each effort level.
    env = dict(desk.env, NORVANE_FAKE_CAMERA=f"dir={work}/devices;mjpeg={clip}", NORVANE_LOG="info")
    listing = json.loads(subprocess.run([binary, "--list"], env=env, capture_output=True,
                                        text=True).stdout)
    source = next(s["id"] for s in listing["sources"] if s["id"].startswith("screen:"))
    screen, camera = os.path.join(work, f"ours-{tag}.mp4"), os.path.join(work, f"ours-{tag}-cam.mp4")
    diagnostics = os.path.join(work, f"ours-{tag}.stderr")
    errors = open(diagnostics, "w")
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=errors, text=True)
    proc.stdin.write(json.dumps({"command": "start", "source": source, "video": screen,
                                 "camera": CAMERA_ID, "cameraPath": camera}) + "\n")
    proc.stdin.flush()
    previews = 0
    for line in proc.stdout:
        if '"camera-preview"' in line:
            previews += 1
        if '"started"' in line:
            break
    began = time.monotonic()
    # Previews keep coming; count them on a reader thread while the recording runs.
    counter = {"previews": previews, "finished": None}

    def read():
        for line in proc.stdout:
            if '"camera-preview"' in line:
                counter["previews"] += 1
            elif '"finished"' in line:
                counter["finished"] = json.loads(line)

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(seconds)
    ended = time.monotonic()
    preview_cpu = cpu_of_threads(proc.pid, "camera-preview")
    proc.stdin.write('{"command":"stop"}\n')
    proc.stdin.flush()
    while counter["finished"] is None and reader.is_alive():
        time.sleep(0.05)
    proc.stdin.close()
    cpu, rss = wait4(proc)
    reader.join()
    errors.close()
    with open(diagnostics) as e:
        levels = ground_truth.effort_times(e.read())
    f = counter["finished"]
    if not f:
        raise RuntimeError("norvane-capture did not finish")
    expected = f["duration"] * FPS
    # The files hold their pictures plus the repeat at the end (and keep-alive repeats of a still
    # picture, which the demo scene and the camera never have).
    return {"cpu_per_s": cpu / f["duration"], "rss_mb": rss,
            "screen_frames": f["frames"], "screen_lost": max(0.0, expected - (f["frames"] - 1)),
            "camera_frames": f["cameraFrames"],
            "camera_lost": max(0.0, expected - (f["cameraFrames"] - 1)),
            "camera_dropped": f["cameraDroppedFrames"], "previews": counter["previews"],
            "preview_ms": 1000 * preview_cpu / max(1, counter["previews"]),
            "_files": (screen, camera), "_window": (began, ended), "_duration": f["duration"],
            "_screen_dropped": f["droppedFrames"], "_levels": (levels.get(screen), levels.get(camera))}


def run_ffmpeg(desk, clip, work, seconds, tag, presets, tune):
    screen, camera = os.path.join(work, f"ffmpeg-{tag}.mp4"), os.path.join(work, f"ffmpeg-{tag}-cam.mp4")
    bitrate = str(int(1920 * 1080 * FPS * 0.24))

    def x264(preset):
        return ["-c:v", "libx264", "-preset", preset, "-profile:v", "high", "-pix_fmt", "yuv420p",
                "-bf", "0", "-g", str(2 * FPS), "-b:v", bitrate] + (["-tune", tune] if tune else [])
    proc = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-hide_banner", "-y",
         "-f", "x11grab", "-framerate", str(FPS), "-video_size", "1920x1080", "-draw_mouse", "1",
         "-i", desk.display,
         "-re", "-stream_loop", "-1", "-f", "mjpeg", "-framerate", str(FPS), "-i", clip,
         "-map", "0:v", *x264(presets[0]), "-t", str(seconds), screen,
         "-map", "1:v", *x264(presets[1]), "-t", str(seconds), camera],
        env=desk.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    start = time.time()
    began = time.monotonic()
    err = proc.stderr.read()
    cpu, rss = wait4(proc)
    wall = time.time() - start
    drop = int((re.findall(r"drop=(\d+)", err) or ["0"])[-1])
    dup = int((re.findall(r"dup=(\d+)", err) or ["0"])[-1])
    expected = seconds * FPS
    screen_frames, camera_frames = video_frames(screen), video_frames(camera)
    return {"cpu_per_s": cpu / seconds, "rss_mb": rss,
            "screen_frames": screen_frames,
            "screen_lost": max(0.0, expected - screen_frames),
            "camera_frames": camera_frames, "camera_lost": max(0.0, expected - camera_frames),
            "camera_dropped": 0, "previews": 0, "preview_ms": 0.0,
            # More wall time than recorded time: ffmpeg fell behind real time. Its counters of
            # pictures repeated and dropped to keep the screen's rate (both outputs together).
            "wall_s": wall, "dup": dup, "drop": drop,
            # x11grab's first picture comes about 0.3 s after the start; it then takes `seconds`.
            "_files": (screen, camera), "_window": (began + 0.3, began + 0.3 + seconds),
            "_duration": seconds, "_screen_dropped": drop, "_levels": (None, None)}


def where_they_went(r, draw_log):
    """Adds the ground truth of one run to its result (after the run, outside its timing)."""
    screen, camera = r.pop("_files")
    begin, end = r.pop("_window")
    seconds = r.pop("_duration")
    levels = r.pop("_levels")
    drawn = ground_truth.draws_between(draw_log, begin, end)
    s_total, s_distinct = ground_truth.distinct_pictures(screen)
    c_total, c_distinct = ground_truth.distinct_pictures(camera)
    r["screen_dropped"] = r.pop("_screen_dropped")
    screen_acc = ground_truth.accounting(drawn, seconds, s_total, s_distinct, r["screen_dropped"],
                                         ground_truth.drawn_periods(draw_log, begin, end))
    camera_acc = ground_truth.accounting(round(seconds * FPS), seconds, c_total, c_distinct,
                                         r["camera_dropped"])
    r.update({"drawn": drawn, "screen_distinct": s_distinct, "camera_distinct": c_distinct,
              "screen_hidden": screen_acc.get("hidden", 0),
              "screen_not_captured": screen_acc.get("not_captured", 0),
              "screen_never_drawn": screen_acc.get("never_drawn", 0),
              "camera_not_captured": camera_acc.get("not_captured", 0)})
    return levels


def summary(values):
    return f"{min(values):9.3f} {statistics.median(values):9.3f} {max(values):9.3f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--screen-preset", default="veryfast",
                    help="the peer's preset for the screen (ours chooses its own)")
    ap.add_argument("--camera-preset", default="ultrafast",
                    help="the peer's preset for the camera (ours chooses its own)")
    ap.add_argument("--tune", default="zerolatency", help="the peer's tune ('' for none)")
    ap.add_argument("--programs", default=os.path.join(ROOT, "build", "tests"))
    ap.add_argument("--keep", help="keep the recordings in this directory")
    ap.add_argument("--scene", default="demo", choices=("demo", "video"),
                    help="the screen: the demo scene, or its video-like content")
    ap.add_argument("--load", type=int, default=0,
                    help="busy processes pinned to the benchmark's cores during each run")
    a = ap.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix="camera_bench_")
    os.makedirs(work, exist_ok=True)
    clip = os.path.join(work, "camera.mjpeg")
    portrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-loop", "1", "-framerate", str(FPS), "-i", portrait,
                    "-f", "lavfi", "-i", f"testsrc2=size=480x360:rate={FPS}", "-filter_complex",
                    "[0]scale=1920:-2,crop=1920:1080[bg];[bg][1]overlay="
                    "x='720+200*sin(2*PI*t/5)':y='300+80*sin(2*PI*t/3)',format=yuvj422p",
                    "-t", "10", "-c:v", "mjpeg", "-q:v", "4", "-f", "mjpeg", clip], check=True)
    print(f"# {a.runs} runs of {a.duration:g} s: screen 1920x1080 changing + camera 1920x1080 "
          f"MJPEG at {FPS} fps; ffmpeg presets {a.screen_preset} (screen) and {a.camera_preset} "
          f"(camera), tune {a.tune or 'none'}; {a.load} busy processes on cores "
          f"{ground_truth.bench_cores()}", flush=True)
    draw_log = os.path.join(work, "draws.log")
    desk = Desktop(a.programs, draw_log, ["--video"] if a.scene == "video" else [])
    results = {"ours": [], "ffmpeg": []}
    try:
        for run in range(a.runs):
            for who in (("ours", "ffmpeg") if run % 2 == 0 else ("ffmpeg", "ours")):
                wait_quiet()
                load = ground_truth.Load(a.load)
                try:
                    r = run_ours(a.programs, desk, clip, work, a.duration, run) if who == "ours" \
                        else run_ffmpeg(desk, clip, work, a.duration, run,
                                        (a.screen_preset, a.camera_preset), a.tune)
                finally:
                    load.close()
                levels = where_they_went(r, draw_log)
                if who == "ours":
                    print(f"# run {run + 1} ours effort: screen {ground_truth.format_levels(levels[0])}; "
                          f"camera {ground_truth.format_levels(levels[1])}", flush=True)
                results[who].append(r)
                print(f"# run {run + 1} {who}: " + json.dumps({k: round(v, 3) for k, v in r.items()}),
                      flush=True)
    finally:
        desk.close()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("\nmin median max")
    for key, name in (("cpu_per_s", "CPU s per recorded s"), ("screen_frames", "screen frames"),
                      ("screen_lost", "screen frames lost"), ("camera_frames", "camera frames"),
                      ("camera_lost", "camera frames lost"), ("camera_dropped", "camera dropped"),
                      ("screen_dropped", "screen dropped"), ("drawn", "screen pictures drawn"), ("screen_distinct", "screen distinct"),
                      ("screen_hidden", "screen hidden by a redraw"),
                      ("screen_not_captured", "screen not captured"),
                      ("screen_never_drawn", "screen never drawn"),
                      ("camera_distinct", "camera distinct"),
                      ("camera_not_captured", "camera not captured"),
                      ("rss_mb", "peak RSS MB")):
        for who in ("ours", "ffmpeg"):
            print(f"  {name:22s} {who:7s} {summary([r[key] for r in results[who]])}")
    print(f"  {'previews':22s} ours    {summary([r['previews'] for r in results['ours']])}")
    print(f"  {'preview CPU ms each':22s} ours    {summary([r['preview_ms'] for r in results['ours']])}")
    ratio = statistics.median(r["cpu_per_s"] for r in results["ours"]) / \
        statistics.median(r["cpu_per_s"] for r in results["ffmpeg"])
    lost = max(max(r["screen_lost"], r["camera_lost"]) / (a.duration * FPS) for r in results["ours"])
    print(f"  ratio ours/ffmpeg CPU {ratio:.3f} (goal at most 0.75); ours lost at most "
          f"{100 * lost:.1f} % of either file's frames (goal at most 1 %)")
    ours_rss = statistics.median(r["rss_mb"] for r in results["ours"])
    peer_rss = statistics.median(r["rss_mb"] for r in results["ffmpeg"])
    print(f"  ratio ours/ffmpeg peak RSS {ours_rss / peer_rss:.3f} (goal at most 0.8)")


if __name__ == "__main__":
    sys.exit(main())
