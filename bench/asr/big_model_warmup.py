#!/usr/bin/env python3
"""Warm-up of a real-sized speech model: our path beside the bare sherpa-onnx C API, interleaved.

  cmake --build build --target bench_asr_big_model
  [scripts/test-env] bench/asr/big_model_warmup.py [--runs N] [--program] [--probe PATH] [--model DIR]

The model is the synthetic transducer with its encoder padded to the size of a real int8 encoder (~620 MB of
int8 weights that every decode reads); the build makes it on demand (target `asr_big_model`), never in a plain
build. Each measurement is one process of `asr_warmup_probe`, alternating between
  ours  the application's start-up warm-up: the engine chosen from the data home, in a pipeline, warmed by
        the warm-up task (load of every model file + the first decode, one second of silence);
  bare  the yardstick: the same files and thread count through sherpa-onnx's C API alone (create the
        recogniser, decode one second of silence) — what a program without our layer would do;
  bare-tuned  the same with the C library's allocator set first as our engines set it (heap blocks up to
        8 MiB, 64 MiB of free heap kept): the like-for-like line, which shows what our layer itself costs.
Per run: the time from the start of the load to the end of the first decode, as the probe measures it, and
the process's peak resident memory, as the kernel reports it for the ended child (wait4). Reports each run,
the medians and the ratios to both yardsticks; the goal is ours within 1.1x of bare for both.

With --program (run inside scripts/test-env, which gives it a display), each round also starts the whole
application on a fresh data home holding the model as its selected one, and reads from its log the warm-up's
own figure ("warm_asr: … ready in N ms", load + first decode), the time from the start to that line and to
the hotkeys being armed, and the main process's peak memory (VmHWM) at that line. Beside the probe's rows
this tells what the program's start adds to the engine's own warm-up.
"""
import json
import re
import shutil
import signal
import tempfile
import time
import argparse
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOAL = 1.1


def one_run(probe, model, path):
    """(milliseconds to the end of the first decode, peak RSS in MiB) of one probe process."""
    proc = subprocess.Popen([probe, path, model], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{path} run failed ({proc.returncode}): {err.strip()[-400:]}")
    ms = int(out.strip().split("=", 1)[1])
    return ms, usage.ru_maxrss / 1024.0


def program_run(murmelo, model):
    """(warm-up ms as the program logs it, s to that line, s to the hotkeys armed, peak RSS MiB)."""
    home = tempfile.mkdtemp(prefix="murmelo-bench-model-")
    try:
        data = os.path.join(home, "data")
        env = dict(os.environ, MURMELO_HOME=data, XDG_RUNTIME_DIR=os.path.join(home, "run"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   NO_COLOR="1", MURMELO_LOG="info")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        os.makedirs(os.path.join(data, "config"))
        os.makedirs(os.path.join(data, "models"))
        os.symlink(os.path.abspath(model), os.path.join(data, "models", "parakeet-tdt-0.6b-v2-int8"))
        with open(os.path.join(data, "config", "settings.json"), "w") as f:
            json.dump({"FirstRunComplete": True, "SelectedModel": "ParakeetEn"}, f)
        start = time.monotonic()
        proc = subprocess.Popen([murmelo], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        armed = None
        try:
            for line in proc.stdout:
                if armed is None and re.search(r"hotkey .* armed", line):
                    armed = time.monotonic() - start
                if "warm_asr failed" in line:
                    sys.exit("the program's warm-up failed: " + line.strip())
                found = re.search(r"warm_asr: \S+ ready in (\d+) ms", line)
                if found:
                    to_line = time.monotonic() - start
                    with open(f"/proc/{proc.pid}/status") as f:
                        hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
                    return int(found.group(1)), to_line, armed, hwm / 1024.0
            sys.exit("the program ended before its warm-up")
        finally:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=4, help="rounds, each running every path once (default 4)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--probe")
    parser.add_argument("--model")
    parser.add_argument("--program", action="store_true", help="also time the whole application's start")
    args = parser.parse_args()
    probe = args.probe or os.path.join(args.build, "bin", "asr_warmup_probe")
    model = args.model or os.path.join(args.build, "bench", "asr-models", "tdt-620mb")
    if not os.path.exists(os.path.join(model, "encoder.int8.onnx")) or not os.path.exists(probe):
        # Made on demand only: a plain build never writes the 620 MB file.
        subprocess.run(["cmake", "--build", args.build, "--target", "asr_big_model", "asr_warmup_probe"],
                       check=True)
    size_mb = os.path.getsize(os.path.join(model, "encoder.int8.onnx")) / 1e6
    print(f"encoder {size_mb:.0f} MB, {os.cpu_count()} logical processors, {args.runs} interleaved rounds")
    results = {"ours": [], "bare": [], "bare-tuned": []}
    program = []
    murmelo = os.path.join(os.path.dirname(probe), "murmelo")
    for i in range(args.runs):
        # The order flips every pair, so neither side always runs with the file freshly in the page cache.
        order = ("ours", "bare", "bare-tuned") if i % 2 == 0 else ("bare-tuned", "bare", "ours")
        for path in order:
            ms, rss = one_run(probe, model, path)
            results[path].append((ms, rss))
            print(f"  run {i + 1} {path:10}: warm-up {ms / 1000:6.2f} s, peak RSS {rss:7.1f} MiB", flush=True)
        if args.program:
            ms, to_line, armed, rss = program_run(murmelo, model)
            program.append((ms, rss, to_line, armed))
            print(f"  run {i + 1} program: warm-up {ms / 1000:6.2f} s (logged), {to_line:6.2f} s from the start, "
                  f"hotkeys armed at {armed if armed is None else round(armed, 2)} s, peak RSS {rss:7.1f} MiB",
                  flush=True)
    med = {p: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs)) for p, rs in results.items()}
    for name, unit, k, scale in (("warm-up", "s", 0, 1000.0), ("peak RSS", "MiB", 1, 1.0)):
        ours, bare, tuned = (med[p][k] / scale for p in ("ours", "bare", "bare-tuned"))
        print(f"median {name:8}  ours {ours:.2f} {unit}  bare {bare:.2f} {unit}  bare-tuned {tuned:.2f} {unit}  "
              f"ratio ours/bare {ours / bare:.2f}x (goal <= {GOAL}x), ours/bare-tuned {ours / tuned:.2f}x")
    if program:
        p_ms = statistics.median(r[0] for r in program)
        p_rss = statistics.median(r[1] for r in program)
        print(f"median in the whole program: warm-up {p_ms / 1000:.2f} s ({p_ms / med['bare'][0]:.2f}x bare), "
              f"peak RSS {p_rss:.0f} MiB ({p_rss / med['bare'][1]:.2f}x bare)")


if __name__ == "__main__":
    main()
