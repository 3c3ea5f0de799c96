#!/usr/bin/env python3
"""Dictation latency of the real program, key release -> text in a real window, run inside scripts/test-env:

  scripts/test-env bench/pipeline/dictation_latency.py [build-dir] [--rounds N] [--program NAME]...
                                                       [--blocks B]

(--program: another build of the program in the build's bin folder; given more than once, the programs take
turns in B blocks of N rounds each, a fresh start per block, so a before/after comparison in one run sees
the same load on the machine. Figures are over all rounds of a program.)

The program runs with the synthetic transducer the tests generate installed as its speech model and its
default settings past the first run. Each round holds the default hotkey (Ctrl+Super) on the Xvfb keyboard
while the recording of "hello bob" plays into the virtual microphone, lets go, and times the release until
the words stand in the focused GTK text view of key_to_text (which presses the keys and watches the view).

Stages, all on one clock: key_to_text reports its times on CLOCK_MONOTONIC, and the log's stamps (the wall
clock, CLOCK_REALTIME, taken when a line is written) are brought onto it with the offset between the two
clocks measured right after each round (to a few microseconds; the wall clock's slewing in a round is far
below that):
  hook        release -> the forwarder receives the hotkey event (the X server's delivery of the release to
              the program and the program's key thread; the clock starts before the release is sent)
  lane        -> the Dictate handler stops the capture
  finish      -> the job is queued (stop cue, microphone stop, the pending history row)
  asr         the timing line's asr_ms: the channel hop to the capture worker and the decode
  clean       clean_ms: voice commands, dictionary, snippets (the language model is off by default)
  inject      inject_ms: history update, result event, focus check, clipboard write, the 50 ms pause, Ctrl+V
  paste       timing line -> the text stands in the view (the window fetches the clipboard and inserts it)
"Outside" is the total less the decode (asr) and the injection's own 50 ms pause (goal: <= 15 ms). The
timing line's figures are whole milliseconds, so finish and paste carry up to 1 ms of rounding each.

Yardsticks in the same run, into the same view, each timed from before its first key event is sent until
the text stands in the view (min and median of N rounds each):
  XTest typing in-process  key_to_text sends the text's key presses through XTest on its own connection: the
                           X server's key path and GTK's insertion alone, the floor of any delivery by keys
                           (no other process, no clipboard).
  xdotool type             an `xdotool type` process started with the text: a program's start, its own X
                           connection and keymap look-ups, then the same key path; what a dictation tool that
                           types through a helper program pays.
"""
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import tones, write_wav, option, positional  # noqa: E402


def options(name, default):
    found = [sys.argv[i + 1] for i, a in enumerate(sys.argv[:-1]) if a == name]
    return found or [default]


args = positional()
BUILD = args[0] if args else "build"
ROUNDS = option("--rounds", 15, int)
BIN = os.path.join(BUILD, "bin")
PROGRAMS = options("--program", "murmelo")
BLOCKS = option("--blocks", 1, int)
MODELS = os.path.join(BUILD, "tests", "asr-models", "tdt")
TEXT = "hello bob"
PAUSE_MS = 50  # the paste's own pause between the clipboard write and Ctrl+V


def stamp_us(line):
    """The wall-clock stamp that starts a log line, in microseconds since the epoch."""
    text = line.split(" ", 1)[0].rstrip("Z")
    moment = datetime.datetime.fromisoformat(text).replace(tzinfo=datetime.timezone.utc)
    return round(moment.timestamp() * 1e6)


def wall_minus_monotonic_us():
    """CLOCK_REALTIME less CLOCK_MONOTONIC in microseconds, from the tightest of a few back-to-back reads."""
    best = None
    for _ in range(16):
        before = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        wall = time.clock_gettime_ns(time.CLOCK_REALTIME)
        after = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        if best is None or after - before < best[0]:
            best = (after - before, wall - (before + after) // 2)
    return best[1] / 1000


class Log:
    def __init__(self, path):
        self.path = path
        self.seen = 0

    def wait_for(self, needle, timeout=15.0):
        """Lines after the last call up to and including the first containing `needle`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")[:-1]  # whole lines only
            for i in range(self.seen, len(lines)):
                if needle in lines[i]:
                    chunk = lines[self.seen:i + 1]
                    self.seen = i + 1
                    return chunk
            time.sleep(0.02)
        raise RuntimeError(f"no log line with {needle!r}")


class Target:
    def __init__(self):
        self.proc = subprocess.Popen([os.path.join(BIN, "key_to_text")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def timed(self, command, text):
        """Milliseconds from the clock's start to the arrival, and the start (CLOCK_MONOTONIC, us)."""
        answer = self.ask(f"{command} {text.encode().hex()}")
        if not answer or answer[0] != "arrived":
            raise RuntimeError(f"{command}: the text did not arrive ({answer})")
        return int(answer[1]) / 1000, int(answer[2])


def fresh_home():
    root = tempfile.mkdtemp(prefix="murmelo-bench-latency-")
    data = os.path.join(root, "data")
    os.makedirs(os.path.join(data, "config"))
    with open(os.path.join(data, "config", "settings.json"), "w") as f:
        json.dump({"FirstRunComplete": True, "SelectedModel": "ParakeetEn"}, f)
    shutil.copytree(MODELS, os.path.join(data, "models", "parakeet-tdt-0.6b-v2-int8"))
    env = dict(os.environ, MURMELO_HOME=data, XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_CACHE_HOME=os.path.join(root, "cache"), NO_COLOR="1",
               MURMELO_LOG="info,murmelo_lib::services::hotkey_actions=debug")
    return root, env


def dictation(target, log, wav):
    if target.ask("focus") != ["ok"] or target.ask("hold") != ["ok"]:
        raise RuntimeError("the target window did not take the focus or the keys")
    log.wait_for("hotkey event received: Pressed(Dictate)", 5.0)
    time.sleep(0.8)  # the recorder opens its stream
    subprocess.run(["paplay", "--device=micsink", wav], check=True)
    time.sleep(0.3)
    observed_ms, released_us = target.timed("release", TEXT)
    arrived_us = released_us + observed_ms * 1000
    lines = log.wait_for("mlo-timing")
    offset = wall_minus_monotonic_us()

    def monotonic_us(line):
        return stamp_us(line) - offset

    received_us = next(monotonic_us(l) for l in lines if "hotkey event received: Released(Dictate)" in l)
    stopping_us = next(monotonic_us(l) for l in lines if "Dictate Released" in l)
    timing_line = lines[-1]
    fields = dict(f.split("=", 1) for f in timing_line.split() if "=" in f)
    end_us = monotonic_us(timing_line)
    queued_us = end_us - int(fields["total_ms"]) * 1000
    return {
        "total": observed_ms,
        "hook": (received_us - released_us) / 1000,
        "lane": (stopping_us - received_us) / 1000,
        "finish": (queued_us - stopping_us) / 1000,
        "asr": float(fields["asr_ms"]),
        "clean": float(fields["clean_ms"]),
        "inject": float(fields["inject_ms"]),
        "paste": (arrived_us - end_us) / 1000,
    }


def summary(values):
    return f"min {min(values):6.1f}  median {statistics.median(values):6.1f}"


def run_block(program, target, wav):
    """One start of `program`: a warm-up round (the first decode and the first paste make their objects),
    then ROUNDS timed ones."""
    root, env = fresh_home()
    log_path = os.path.join(root, "murmelo.log")
    with open(log_path, "w") as out:
        app = subprocess.Popen([os.path.join(BIN, program)], stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        log = Log(log_path)
        log.wait_for("hotkey Ctrl+Win armed", 60.0)
        dictation(target, log, wav)
        return [dictation(target, log, wav) for _ in range(ROUNDS)]
    finally:
        app.terminate()
        app.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    scratch = tempfile.mkdtemp(prefix="murmelo-bench-latency-")
    wav = os.path.join(scratch, "hello.wav")
    write_wav(wav, tones(TEXT))
    target = Target()
    rounds = {program: [] for program in PROGRAMS}
    try:
        for _ in range(BLOCKS):
            for program in PROGRAMS:
                rounds[program] += run_block(program, target, wav)
        xtest = [target.timed("xtest", TEXT)[0] for _ in range(ROUNDS)]
        xdotool = [target.timed("xdotool", TEXT)[0] for _ in range(ROUNDS)]
    finally:
        target.proc.stdin.close()
        target.proc.wait()
        shutil.rmtree(scratch, ignore_errors=True)

    for program in PROGRAMS:
        report(program, rounds[program], xdotool)
    print(f"yardsticks, the same text into the same view (ms):")
    print(f"  XTest typing in-process  {summary(xtest)}")
    print(f"  xdotool type             {summary(xdotool)}")


def report(program, rounds, xdotool):
    print(f"{program}: key release -> \"{TEXT}\" in a GTK text view, {len(rounds)} rounds (ms):")
    for stage in ["total", "hook", "lane", "finish", "asr", "clean", "inject", "paste"]:
        print(f"  {stage:8} {summary([r[stage] for r in rounds])}")
    outside = [r["total"] - r["asr"] - PAUSE_MS for r in rounds]
    print(f"  outside the decode and the {PAUSE_MS} ms paste pause: {summary(outside)} (goal: median <= 15)")
    print(f"  ratio of medians: dictation / xdotool {statistics.median([r['total'] for r in rounds]) / statistics.median(xdotool):.1f}, "
          f"outside / xdotool {statistics.median(outside) / statistics.median(xdotool):.1f}")


main()
