#!/usr/bin/env python3
"""Audio/video synchronisation of norvane-capture, against ffmpeg (x11grab + pulse) in the same run.

A private Xvfb display and PulseAudio server run norvane-flash-beep full screen: every --period
seconds the screen turns white while a beep plays out of the default sink at the same instant
(the program places the beep by the playback stream's timing information and reports the
residual of that ground truth per event). norvane-capture records the display with system audio,
and at the same time ffmpeg records the same display and the sink's monitor into one file. In
each recording every flash is found in the video (first frame whose mean brightness jumps) and
every beep onset in the audio (first sample over a quarter of the beep's amplitude); the two are
paired and their offsets printed.

  bench/av_sync_bench.py [--duration 60] [--period 2.007] [--fps 30] [--no-peer] [--keep DIR]
                         [--bin build/bin] [--programs build/tests] [--verbose] [--analyse DIR]
  bench/av_sync_bench.py --duration 600        # drift over ten minutes
Needs the targets norvane-capture and norvane-flash-beep built (cmake --build build --target
norvane-capture norvane-flash-beep).

Figures, per recorder (ms):
  a-v      beep onset in the audio minus the first white frame's time, over all events: what a
           viewer gets. The flash happens at some moment inside the frame interval that ends at
           the first white frame, so a perfect recorder gives a-v between -(frame interval) and 0,
           -16.7 on average at 30 fps (the period is not a whole number of frame periods, so the
           flash falls at every moment of the interval in turn).
  err      a-v corrected for that: beep onset minus the middle of the frame interval, minus the
           ground truth's own offset (beep minus flash). 0 on average for a perfect recorder;
           each event is uncertain by +- half a frame interval, the mean much less. Only events
           with a sound ground truth (the scene itself on time within 3 ms) and a regular frame
           interval count.
  drift    the beep's place in the audio file minus its true play-out time, over the recording:
           its overall slope, its span, the steps where the recorder re-aligned its audio with
           the clock, the slope between steps, and the largest change from one event to the next.
  origin   where file time 0 lies on the clock, bracketed by all flashes (if frame time stamps are
           grab times); with it, how far the beep onsets sit from the beeps' true play-out times.
The ground truth line gives beep minus flash as the flash program measured it (its uncertainty:
the spread of the beep's play-out estimates and the flash's drawing time); the sound server line
the rate of the sink's sample clock against the host clock, which a recorder that counts samples
has to follow.
"""
import argparse
import array
import json
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from quiet_machine import wait_quiet

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE = 48000
WIDTH, HEIGHT = 1280, 720
BEEP_HZ, BEEP_AMPLITUDE = 1000.0, 0.5


def mono_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def wall_minus_mono_ns():
    # The offset between the wall clock and CLOCK_MONOTONIC, read as tightly as Python can.
    best = None
    for _ in range(5):
        a = mono_ns()
        w = time.time_ns()
        b = mono_ns()
        if best is None or b - a < best[0]:
            best = (b - a, w - (a + b) // 2)
    return best[1]


class Processes:
    """Children stopped by PID in reverse order of starting."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def start_desktop(procs, work):
    n = 160
    while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
        n += 1
    display = f":{n}"
    procs.start(["Xvfb", display, "-screen", "0", f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp", "-noreset"],
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "xvfb.log"), "w"))
    env = dict(os.environ, DISPLAY=display)
    for _ in range(200):
        if subprocess.call(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0:
            return display
        time.sleep(0.05)
    raise SystemExit("Xvfb did not start")


def start_sound_server(procs, work):
    d = tempfile.mkdtemp(prefix="norvane-avsync-pulse-", dir="/tmp")  # short socket path
    os.makedirs(os.path.join(d, "runtime"), mode=0o700)
    os.makedirs(os.path.join(d, "home"))
    sock = os.path.join(d, "pulse.sock")
    with open(os.path.join(d, "ci.pa"), "w") as f:
        f.write(".fail\n"
                f"load-module module-native-protocol-unix auth-anonymous=1 socket={sock}\n"
                "load-module module-null-sink sink_name=sys_sink rate=48000 channels=2\n"
                "suspend-sink sys_sink 1\n"
                "set-default-sink sys_sink\n")
    base = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
    base.update(XDG_RUNTIME_DIR=os.path.join(d, "runtime"), HOME=os.path.join(d, "home"))
    procs.start(["pulseaudio", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "-n",
                 "-F", os.path.join(d, "ci.pa"), "--log-target=file:" + os.path.join(work, "pa.log")],
                env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = dict(base, PULSE_SERVER="unix:" + sock)
    for _ in range(300):
        if subprocess.call(["pactl", "info"], env=client, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0:
            break
        time.sleep(0.05)
    else:
        raise SystemExit("PulseAudio did not start")
    # A null sink without a low-latency stream renders seconds ahead and its monitor delivers
    # late: keep one playing, and restart the sink's clock once it plays.
    procs.start(["pacat", "-p", "-d", "sys_sink", "--latency-msec=20", "--raw", "--rate=48000",
                 "--channels=2", "--format=s16le", "/dev/zero"], env=client,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        out = subprocess.run(["pactl", "list", "short", "sink-inputs"], env=client,
                             capture_output=True, text=True).stdout
        if out.strip():
            break
        time.sleep(0.05)
    subprocess.check_call(["pactl", "suspend-sink", "sys_sink", "0"], env=client)
    return d, client["PULSE_SERVER"]


def read_lines(stream, sink):
    for line in iter(stream.readline, b""):
        sink.append((mono_ns(), line.decode(errors="replace").strip()))


# ---- analysis -------------------------------------------------------------------------------

def probe_frames(path, kind, entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", kind + ":0", "-show_entries",
                          "frame=" + entries, "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        parts = [p for p in line.split(",") if p]
        if parts and parts[0] != "N/A":
            rows.append(parts)
    return rows


def video_flashes(path):
    """[(time of the first white frame, time of the frame before it)] in the file's seconds."""
    times = [float(r[0]) for r in probe_frames(path, "v", "best_effort_timestamp_time")]
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                          "-vf", "scale=32:18:flags=area,format=gray", "-f", "rawvideo", "-"],
                         capture_output=True, check=True).stdout
    size = 32 * 18
    means = [sum(raw[i:i + size]) / size for i in range(0, len(raw) - size + 1, size)]
    if len(means) != len(times):
        raise SystemExit(f"{path}: {len(means)} decoded frames but {len(times)} time stamps")
    flashes = []
    for i in range(1, len(means)):
        if means[i] > 140 and means[i - 1] <= 140:
            flashes.append((times[i], times[i - 1]))
    return flashes, times


def audio_onsets(path, threshold=0.25 * BEEP_AMPLITUDE):
    """Beep onsets (file seconds), taken from the first channel, and the audio's time span."""
    frames = [(float(r[0]), int(r[1])) for r in probe_frames(path, "a", "best_effort_timestamp_time,nb_samples")]
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-af", "pan=mono|c0=c0",
                          "-f", "f32le", "-"], capture_output=True, check=True).stdout
    samples = array.array("f")
    samples.frombytes(raw[:len(raw) // 4 * 4])
    total = sum(n for _, n in frames)
    if abs(total - len(samples)) > 0:
        raise SystemExit(f"{path}: {len(samples)} decoded samples but frames hold {total}")
    # Sample index -> time, frame by frame (a recorder may leave gaps between frames).
    starts, idx = [], 0
    for t, n in frames:
        starts.append((idx, t))
        idx += n
    onset_shift = math.asin(threshold / BEEP_AMPLITUDE) / (2 * math.pi * BEEP_HZ)

    def time_of(i):
        lo, hi = 0, len(starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if starts[mid][0] <= i:
                lo = mid
            else:
                hi = mid - 1
        return starts[lo][1] + (i - starts[lo][0]) / RATE

    onsets = []
    block = 480
    i = 0
    holdoff = RATE // 2
    n = len(samples)
    while i < n:
        chunk = samples[i:i + block]
        if max(chunk) > threshold or -min(chunk) > threshold:
            j = next(k for k in range(len(chunk)) if abs(chunk[k]) > threshold)
            onsets.append(time_of(i + j) - onset_shift)
            i += j + holdoff
        else:
            i += block
    span = (frames[0][0], time_of(n - 1) + 1 / RATE) if frames else (0, 0)
    return onsets, span


def pair(flashes, onsets, limit=0.5):
    pairs = []
    for v, prev in flashes:
        near = min(onsets, key=lambda a: abs(a - v), default=None)
        if near is not None and abs(near - v) < limit:
            pairs.append((v, prev, near))
    return pairs


def slope(xs, ys):
    if len(xs) < 2:
        return float("nan")
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else float("nan")


def bracket(rows, events, offset_ns=0):
    """Where file time 0 lies on the scene's clock (+ offset_ns), if a frame's time stamp is its
    grab time: each flash came after the grab before the first white frame, and no later than
    that frame's grab. Flashes at many moments of the frame interval narrow this to a few ms.
    Returns (low, high) in ns, or None when the flashes contradict each other."""
    if not rows:
        return None
    lo = max(events[r["k"]]["flash_begin"] + offset_ns - r["v"] * 1e9 for r in rows)
    hi = min(events[r["k"]]["flash_end"] + offset_ns - (r["v"] - r["interval"] / 1e3) * 1e9 for r in rows)
    return (lo, hi) if lo <= hi else None


def clean(rows, events, frame_ms):
    """The events whose ground truth is sound (beep within 3 ms of the flash, play-out estimates
    within 3 ms, flash drawn within 3 ms: on a busy machine the scene itself is late now and
    then) and whose flash fell into a regular frame interval (no grab missed around it)."""
    out = []
    for r in rows:
        e = events[r["k"]]
        truth = (e["beep"] - (e["flash_begin"] + e["flash_end"]) / 2) / 1e6
        if (abs(truth) <= 3 and 0 <= e["beep_spread"] <= 3e6 and e["flash_end"] - e["flash_begin"] <= 3e6
                and r["interval"] <= 1.5 * frame_ms):
            out.append(r)
    return out


def summarize(name, rows, events, frame_ms, offset_ns=0, known_origin_ns=None):
    """rows: dicts with k, t, a, v (file seconds), av, err, interval (ms). offset_ns: added to the
    scene's host times to put them on the recorder's clock (the wall clock for ffmpeg). Returns
    the headline figures (see figures_table), or None without events."""
    if not rows:
        print(f"{name}: no paired events")
        return None
    av = [r["av"] for r in rows]
    ts = [r["t"] for r in rows]
    within = sum(1 for x in av if abs(x) <= frame_ms)
    print(f"{name}: {len(rows)} events over {ts[-1] - ts[0]:.0f} s")
    print(f"  a-v   mean {statistics.fmean(av):7.1f}  min {min(av):7.1f}  max {max(av):7.1f}  "
          f"stdev {statistics.pstdev(av):5.1f} ms   within one frame (|a-v| <= {frame_ms:.1f} ms): {within}/{len(av)}")
    if ts[-1] - ts[0] > 180:
        # At the start and at the end of a long recording.
        for label, part in (("first minute", [r for r in rows if r["t"] < ts[0] + 60]),
                            ("last minute", [r for r in rows if r["t"] > ts[-1] - 60])):
            pav = [r["av"] for r in part]
            print(f"  a-v in the {label}: mean {statistics.fmean(pav):.1f}  min {min(pav):.1f}  max {max(pav):.1f} ms")
    figures = {"name": name, "events": len(av), "within": within, "av_mean": statistics.fmean(av),
               "av_min": min(av), "av_max": max(av), "drift": float("nan"), "largest_step": float("nan")}
    good = clean(rows, events, frame_ms)
    if not good:
        print("  no event with a sound ground truth and a regular frame interval")
        return figures
    err = [r["err"] for r in good]
    print(f"  err   mean {statistics.fmean(err):7.1f}  min {min(err):7.1f}  max {max(err):7.1f} ms "
          f"({len(good)} events with a sound ground truth and a regular frame interval)")
    # The audio against the clock: the beep's place in the file minus its true play-out time (the
    # unknown origin only adds a constant). Its slope is the drift; steps back show where the
    # recorder re-aligned its audio with the clock.
    gts = [r["t"] for r in good]
    audio = [r["a"] * 1e3 - (events[r["k"]]["beep"] + offset_ns) / 1e6 for r in good]
    steps = [b - a for a, b in zip(audio, audio[1:]) if abs(b - a) > 5]
    span = gts[-1] - gts[0]
    s_audio = slope(gts, audio)
    figures["drift"] = s_audio * 60
    figures["largest_step"] = max((abs(b - a) for a, b in zip(audio, audio[1:])), default=float("nan"))
    print(f"  drift: audio against the clock {s_audio * 60:+.3f} ms/min overall ({s_audio * span:+.1f} ms over "
          f"{span:.0f} s); it spans {max(audio) - min(audio):.1f} ms; steps over 5 ms between events: "
          f"{len(steps)} ({', '.join(f'{x:+.1f}' for x in steps[:8])}{' ...' if len(steps) > 8 else ''})")
    if steps:
        # Drift between the steps: slopes of the runs without a step (ms/s, i.e. 1000 ppm).
        runs, cur = [], [0]
        for i in range(1, len(audio)):
            if abs(audio[i] - audio[i - 1]) > 5:
                runs.append(cur)
                cur = []
            cur.append(i)
        runs.append(cur)
        rates = [slope([gts[i] for i in run], [audio[i] for i in run]) for run in runs if len(run) >= 5]
        if rates:
            rate = statistics.median(rates)
            print(f"  between the steps the audio drifts {rate:+.3f} ms/s ({rate * 1000:+.0f} ppm; median of "
                  f"{len(rates)} runs)")
    whole = bracket(good, events, offset_ns)
    if known_origin_ns is not None:
        # Time stamps that are clock readings put file time 0 at a known place on the clock.
        a_known = [(r["a"] * 1e9 - (events[r["k"]]["beep"] + offset_ns - known_origin_ns)) / 1e6 for r in good]
        line = (f"  its stamps are clock readings: its beep onsets sit {statistics.fmean(a_known):+.1f} ms (mean; "
                f"min {min(a_known):+.1f}, max {max(a_known):+.1f}) after the beeps' true play-out")
        v_known = [(r["v"] * 1e9 - ((events[r["k"]]["flash_begin"] + events[r["k"]]["flash_end"]) / 2 + offset_ns
                                     - known_origin_ns)) / 1e6 for r in good]
        line += (f"; its first white frames {statistics.fmean(v_known):+.1f} ms (min {min(v_known):+.1f}, max "
                 f"{max(v_known):+.1f}) after the flashes (perfect: 0 to one frame interval, {frame_ms / 2:.1f} on "
                 f"average)")
        if whole:
            line += (f"; its frames are stamped {(known_origin_ns - whole[1]) / 1e6:.1f} .. "
                     f"{(known_origin_ns - whole[0]) / 1e6:.1f} ms later than the grabs that the flashes allow")
        print(line)
    if whole is None:
        print("  origin bracket: empty (frame time stamps are not all grab times)")
        return figures
    lo, hi = whole
    a_at_lo = [r["a"] * 1e9 - (events[r["k"]]["beep"] + offset_ns - lo) for r in good]
    a_at_hi = [r["a"] * 1e9 - (events[r["k"]]["beep"] + offset_ns - hi) for r in good]
    print(f"  origin bracketed to {(hi - lo) / 1e6:.1f} ms by the flashes; with it, beep onsets sit "
          f"{statistics.fmean(a_at_hi) / 1e6:+.1f} .. {statistics.fmean(a_at_lo) / 1e6:+.1f} ms (mean) after the "
          f"beeps' true play-out (min {min(a_at_hi) / 1e6:+.1f}, max {max(a_at_lo) / 1e6:+.1f})")
    half = len(good) // 2
    first, last = bracket(good[:half], events, offset_ns), bracket(good[half:], events, offset_ns)
    if first and last:
        c1, c2 = (first[0] + first[1]) / 2, (last[0] + last[1]) / 2
        print(f"  video against the clock: origin brackets of the first and second half {(first[1] - first[0]) / 1e6:.1f} "
              f"and {(last[1] - last[0]) / 1e6:.1f} ms wide, centres {(c2 - c1) / 1e6:+.1f} ms apart")
    return figures


def audio_against_clock(name, onsets, events, file_seconds_of, figures):
    """The audio alone against the clock: every beep onset in the file beside its true play-out
    time (from the scene's playback timing, however late its flash was drawn). Its slope is the
    drift; the largest change from one beep to the next shows any re-alignment step. Goes into
    `figures` (from summarize) and is printed."""
    pairs = []
    for k, e in sorted(events.items()):
        if not 0 <= e["beep_spread"] <= 1e6 or e.get("beep_late", 0):
            continue
        want = file_seconds_of(e["beep"])
        near = min(onsets, key=lambda a: abs(a - want), default=None)
        if near is not None and abs(near - want) < 0.5:
            pairs.append((e["beep"] / 1e9, near * 1e3 - want * 1e3))
    if figures is None or len(pairs) < 3:
        print(f"{name}: too few beeps with a sound play-out estimate for the audio against the clock")
        return
    # A beep whose start is missing from the file (audio lost on a machine too busy to encode it, or
    # a beep the scene itself played late) is found late, or its neighbour is found instead: one
    # event far from both of its neighbours, which agree with each other. Such beeps are counted
    # apart rather than taken as two steps; a lasting step (a run of beeps moved) stays a step.
    def isolated(i):
        if i == 0 or i == len(pairs) - 1:
            return abs(pairs[i][1] - pairs[1 if i == 0 else i - 1][1]) > 10
        before, here, after = pairs[i - 1][1], pairs[i][1], pairs[i + 1][1]
        return abs(here - before) > 10 and abs(here - after) > 10 and abs(after - before) <= 10
    middle = statistics.median(o for _, o in pairs)
    apart = [pairs[i] for i in range(len(pairs)) if isolated(i)]
    pairs = [pairs[i] for i in range(len(pairs)) if not isolated(i)]
    ts = [t for t, _ in pairs]
    off = [o for _, o in pairs]
    steps = [abs(b - a) for a, b in zip(off, off[1:])]
    figures["drift"] = slope(ts, off) * 60
    figures["largest_step"] = max(steps)
    print(f"{name}: audio against the clock from {len(pairs)} beeps over {ts[-1] - ts[0]:.0f} s: "
          f"{figures['drift']:+.3f} ms/min, spans {max(off) - min(off):.2f} ms, largest step between beeps "
          f"{figures['largest_step']:.2f} ms; {len(apart)} single beeps more than 10 ms off both neighbours "
          f"({', '.join(f'{o - middle:+.1f}' for _, o in apart[:6])}{' ...' if len(apart) > 6 else ''})")


def figures_table(all_figures, frame_ms):
    """The headline figures of each recorder side by side. drift: the audio's slope against the
    clock over the whole recording; largest step: the largest change of the audio's place against
    the clock from one beep to the next (a re-alignment shows up here); both from the beeps alone
    (audio_against_clock). a-v mean against the ideal -(frame interval)/2."""
    ideal = -frame_ms / 2
    print(f"{'recorder':22s} {'drift ms/min':>12s} {'largest step ms':>15s} {'a-v mean':>9s} "
          f"{'vs ideal':>9s} {'a-v range':>17s} {'within a frame':>14s}")
    for f in all_figures:
        if f is None:
            continue
        print(f"{f['name']:22s} {f['drift']:+12.2f} {f['largest_step']:15.2f} {f['av_mean']:9.1f} "
              f"{f['av_mean'] - ideal:+9.1f} {f['av_min']:8.1f}..{f['av_max']:<8.1f} "
              f"{f['within']:>6d}/{f['events']:<7d}")


def analyse(name, video, audio, events, event_time_in_file, gt):
    flashes, _ = video_flashes(video)
    onsets, span = audio_onsets(audio)
    rows = []
    for v, prev, a in pair(flashes, onsets):
        # Which scene event this flash was: the one whose flash falls into this frame interval.
        k = min(events, key=lambda e: abs(event_time_in_file(e) - v))
        if abs(event_time_in_file(k) - v) > 0.5:
            continue
        truth = gt[k]
        rows.append({"k": k, "t": v, "av": (a - v) * 1000, "interval": (v - prev) * 1000,
                     "err": ((a - truth / 1e3) - (v + prev) / 2) * 1000, "a": a, "v": v})
    return rows, flashes, onsets, span


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--duration", type=float, default=60)
    # About 2 s, but not a whole number of frame periods: the flash then falls at a different
    # moment of the frame interval each time, rather than always at the same one.
    ap.add_argument("--period", type=float, default=2.007)
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--keep", help="keep the recordings in this directory")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--programs", default=None, help="folder of norvane-flash-beep (default: BIN/../tests)")
    ap.add_argument("--verbose", action="store_true", help="print every event")
    ap.add_argument("--analyse", metavar="DIR", help="only analyse the recordings kept in DIR by --keep")
    args = ap.parse_args()
    if args.analyse:
        with open(os.path.join(args.analyse, "run.json")) as f:
            run = json.load(f)
        report(args.analyse, run, args.verbose)
        return
    programs = args.programs or os.path.join(os.path.dirname(os.path.abspath(args.bin)), "tests")
    capture = os.path.join(args.bin, "norvane-capture")
    flash_beep = os.path.join(programs, "norvane-flash-beep")
    for p in (capture, flash_beep):
        if not os.access(p, os.X_OK):
            raise SystemExit(f"missing {p}: build the targets norvane-capture and norvane-flash-beep")

    work = args.keep or tempfile.mkdtemp(prefix="norvane-avsync-")
    os.makedirs(work, exist_ok=True)
    ours_video = os.path.join(work, "ours.mp4")
    peer_file = os.path.join(work, "peer.mkv")
    for p in (ours_video, ours_video + ".system.m4a", ours_video + ".json", peer_file):
        if os.path.exists(p):
            raise SystemExit(f"{p} exists; choose another --keep directory")

    busy = wait_quiet(timeout=120)
    print(f"# {args.duration:.0f} s at {args.fps} fps, {WIDTH}x{HEIGHT}, a flash and a beep every {args.period} s; "
          f"{busy:.2f} cores busy before the start; files in {work}", flush=True)
    procs = Processes()
    pulse_dir = None
    try:
        display = start_desktop(procs, work)
        pulse_dir, server = start_sound_server(procs, work)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
        env.update(DISPLAY=display, PULSE_SERVER=server)

        scene = procs.start([flash_beep, "--fullscreen", "--period-ms", str(int(args.period * 1000)),
                             "--first-ms", "3000", "--fps", "60"], env=env,
                            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "flash-beep.log"), "w"))
        ready = scene.stdout.readline().decode()
        if not ready.startswith("ready"):
            raise SystemExit("norvane-flash-beep did not start: see flash-beep.log")
        scene_lines = []
        threading.Thread(target=read_lines, args=(scene.stdout, scene_lines), daemon=True).start()

        listing = json.loads(subprocess.run([capture, "--list"], env=env, capture_output=True, text=True).stdout)
        source = next(s["id"] for s in listing["sources"] if s["id"].startswith("screen:"))

        peer = None
        wall_offset = wall_minus_mono_ns()
        if not args.no_peer:
            peer = procs.start(
                ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-copyts",
                 "-f", "x11grab", "-framerate", str(args.fps), "-video_size", f"{WIDTH}x{HEIGHT}",
                 "-draw_mouse", "0", "-thread_queue_size", "64", "-i", display + "+0,0",
                 "-f", "pulse", "-fragment_size", "3840", "-thread_queue_size", "64", "-i", "sys_sink.monitor",
                 "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                 "-c:a", "aac", "-b:a", "192k", peer_file],
                env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(work, "peer.log"), "w"))

        cap = procs.start([capture], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
        cap_lines = []
        threading.Thread(target=read_lines, args=(cap.stdout, cap_lines), daemon=True).start()
        sent = mono_ns()
        cap.stdin.write((json.dumps({"command": "start", "source": source, "video": ours_video,
                                     "fps": args.fps, "systemAudio": True}) + "\n").encode())
        cap.stdin.flush()
        started_at = None
        deadline = time.time() + 30
        while started_at is None and time.time() < deadline:
            for at, line in cap_lines:
                if '"started"' in line:
                    started_at = at
                if '"error"' in line:
                    raise SystemExit("norvane-capture: " + line)
            time.sleep(0.01)
        if started_at is None:
            raise SystemExit("norvane-capture did not start")
        time.sleep(args.duration)
        cap.stdin.write(b'{"command":"stop"}\n')
        cap.stdin.flush()
        if peer:
            peer.stdin.write(b"q")
            peer.stdin.flush()
        deadline = time.time() + 120
        finished = None
        while finished is None and time.time() < deadline:
            finished = next((json.loads(l) for _, l in cap_lines if '"finished"' in l), None)
            time.sleep(0.05)
        if finished is None:
            raise SystemExit("norvane-capture did not finish: " + repr(cap_lines[-3:]))
        cap.stdin.close()
        cap.wait(30)
        if peer:
            peer.stdin.close()
            peer.wait(60)
        time.sleep(0.5)
        scene.send_signal(signal.SIGTERM)
    finally:
        procs.close()
        if pulse_dir:
            shutil.rmtree(pulse_dir, ignore_errors=True)

    run = {"scene": [line for _, line in scene_lines], "sent": sent, "started_at": started_at,
           "wall_offset": wall_offset, "finished": finished, "peer": not args.no_peer,
           "fps": args.fps}
    with open(os.path.join(work, "run.json"), "w") as f:
        json.dump(run, f)
    report(work, run, args.verbose)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


def report(work, run, verbose):
    ours_video = os.path.join(work, "ours.mp4")
    peer_file = os.path.join(work, "peer.mkv")
    started_at, sent, wall_offset, finished = run["started_at"], run["sent"], run["wall_offset"], run["finished"]
    frame_ms = 1000 / run.get("fps", 30)
    # The scene's events: host times in ns.
    events = {}
    for line in run["scene"]:
        f = line.split()
        if f and f[0] == "event":
            kv = dict(zip(f[2::2], (int(x) for x in f[3::2])))
            events[int(f[1])] = kv
    if not events:
        raise SystemExit("the flash program reported no events")
    flash_mid = {k: (e["flash_begin"] + e["flash_end"]) / 2 for k, e in events.items()}
    truth_ms = {k: (e["beep"] - flash_mid[k]) / 1e6 for k, e in events.items()}
    spreads = [e["beep_spread"] / 1e6 for e in events.values() if e["beep_spread"] >= 0]
    draw = [(e["flash_end"] - e["flash_begin"]) / 1e6 for e in events.values()]
    late = sum(e["beep_late"] for e in events.values())
    underruns = max(e["underruns"] for e in events.values())
    tv = list(truth_ms.values())
    print(f"ground truth, beep minus flash: mean {statistics.fmean(tv):+.2f}  min {min(tv):+.2f}  "
          f"max {max(tv):+.2f} ms; beep estimate spread max {max(spreads, default=float('nan')):.2f} ms; "
          f"flash drawing time max {max(draw):.2f} ms; late beeps {late}; playback underruns {underruns}")
    with_pos = sorted((e["beep"], e["position"]) for e in events.values() if "position" in e)
    if len(with_pos) >= 3:
        # The beeps' stream positions over their play-out times: the sink's sample clock against
        # the host clock. A recorder that counts samples drifts by this much until it re-aligns.
        rate = slope([b / 1e9 for b, _ in with_pos], [p for _, p in with_pos])
        print(f"sound server: the sink plays {rate:.2f} frames per host second ({(rate / RATE - 1) * 1e6:+.0f} ppm)")

    # Our files start at the origin, which lies between the start command and the `started`
    # event; that is close enough to tell the scene's events (seconds apart) from each other.
    origin_guess = started_at - 0.02e9
    rows, flashes, onsets, span = analyse(
        "norvane-capture", ours_video, ours_video + ".system.m4a", events,
        lambda k: (flash_mid[k] - origin_guess) / 1e9, truth_ms)
    print(f"norvane-capture: duration {finished['duration']:.3f} s, frames {finished['frames']}, dropped "
          f"{finished['droppedFrames']}; audio {span[0]:.3f}..{span[1]:.3f} s; {len(flashes)} flashes, "
          f"{len(onsets)} beeps found (start command to started: {(started_at - sent) / 1e6:.0f} ms)")
    all_figures = [summarize("norvane-capture", rows, events, frame_ms)]
    audio_against_clock("norvane-capture", onsets, events, lambda ns: (ns - origin_guess) / 1e9, all_figures[0])
    peer_rows = []
    if run["peer"]:
        def peer_time(k):
            return (flash_mid[k] + wall_offset) / 1e9
        peer_rows, pflashes, ponsets, pspan = analyse("ffmpeg", peer_file, peer_file, events, peer_time, truth_ms)
        print(f"ffmpeg x11grab+pulse: {len(pflashes)} flashes, {len(ponsets)} beeps found")
        # Its time stamps are wall-clock readings: file time 0 is the wall clock's zero.
        all_figures.append(summarize("ffmpeg x11grab+pulse", peer_rows, events, frame_ms, offset_ns=wall_offset,
                                     known_origin_ns=0))
        audio_against_clock("ffmpeg x11grab+pulse", ponsets, events, lambda ns: (ns + wall_offset) / 1e9,
                            all_figures[-1])
    figures_table(all_figures, frame_ms)
    if verbose:
        by_k = {r["k"]: r for r in peer_rows}
        print("event  t(s)   ours a-v  interval  err    | peer a-v  err   | truth")
        for r in rows:
            p = by_k.get(r["k"])
            ptxt = f"{p['av']:8.1f} {p['err']:6.1f}" if p else "       -      -"
            print(f"{r['k']:5d} {r['t']:6.1f} {r['av']:9.1f} {r['interval']:8.1f} {r['err']:6.1f}  | {ptxt} | "
                  f"{truth_ms[r['k']]:+.2f}")


if __name__ == "__main__":
    main()
