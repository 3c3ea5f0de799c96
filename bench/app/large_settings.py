#!/usr/bin/env python3
"""Start with a large settings file beside a minimal one, run inside scripts/test-env:

  scripts/test-env bench/app/large_settings.py [build-dir] [--runs N] [--entries E]

The large file holds E dictionary entries (default 200,000: about 13 MB, under the 16 MiB ceiling on the
file); the minimal one only says the first run is done. Each run starts murmelo in a fresh data home and
times the exec to the log line "bootstrap complete", then reads the program's peak resident memory once its
windows have had three seconds to load their pages. Min and median of N runs each, alternating, and the
ratios (goal: median start and peak memory of the large file within 2x the minimal one).
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import option, positional  # noqa: E402

args = positional()
BUILD = args[0] if args else "build"
RUNS = option("--runs", 3, int)
ENTRIES = option("--entries", 200_000, int)
MURMELO = os.path.join(BUILD, "bin", "murmelo")
SETTLE_SECONDS = 3.0


def settings_text(entries):
    record = {"FirstRunComplete": True}
    if entries:
        record["Dictionary"] = [
            {"Pattern": f"w{i:06}", "Replacement": f"Word {i:06}", "WordBoundary": True}
            for i in range(entries)]
    return json.dumps(record, separators=(",", ":"))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def start(settings):
    home = tempfile.mkdtemp(prefix="murmelo-bench-")
    env = dict(os.environ, MURMELO_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               NO_COLOR="1", MURMELO_LOG="info")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    os.makedirs(os.path.join(env["MURMELO_HOME"], "config"))
    with open(os.path.join(env["MURMELO_HOME"], "config", "settings.json"), "w") as f:
        f.write(settings)
    began = time.monotonic()
    proc = subprocess.Popen([MURMELO], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True,
                            start_new_session=True)
    ready, notes = None, []
    for line in proc.stdout:
        if "settings.json" in line and "left out" in line:
            notes.append(line.strip())
        if "bootstrap complete" in line:
            ready = time.monotonic() - began
            break
    if ready is None:
        raise RuntimeError("murmelo ended before it was ready")
    # The log keeps coming: drain it so the program never blocks on a full pipe.
    subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
    time.sleep(SETTLE_SECONDS)
    peak = peak_kib(proc.pid)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    shutil.rmtree(home, ignore_errors=True)
    return ready, peak / 1024, notes


def summary(values, unit, digits):
    return f"min {min(values):.{digits}f} / median {statistics.median(values):.{digits}f} {unit}"


def main():
    minimal, large = settings_text(0), settings_text(ENTRIES)
    print(f"settings.json: minimal {len(minimal)} bytes; large {len(large)} bytes with {ENTRIES} dictionary entries")
    results = {"minimal": [], "large": []}
    notes = []
    for _ in range(RUNS):
        results["minimal"].append(start(minimal))
        ready, peak, seen = start(large)
        results["large"].append((ready, peak, seen))
        notes = seen
    for line in notes:
        print(f"  log: {line}")
    for name, rows in results.items():
        print(f"{name}: exec -> ready {summary([r[0] for r in rows], 's', 2)}; "
              f"peak memory {summary([r[1] for r in rows], 'MiB', 0)}")
    m, l = results["minimal"], results["large"]
    print(f"ratio large/minimal (median): start {statistics.median([r[0] for r in l]) / statistics.median([r[0] for r in m]):.2f}, "
          f"peak memory {statistics.median([r[1] for r in l]) / statistics.median([r[1] for r in m]):.2f} (goal: <= 2)")


main()
