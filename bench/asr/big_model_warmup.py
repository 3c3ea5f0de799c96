#!/usr/bin/env python3
"""Warm-up of a real-sized speech model: our path beside the bare sherpa-onnx C API, interleaved.

  cmake --build build --target bench_asr_big_model
  bench/asr/big_model_warmup.py [--runs N] [--probe PATH] [--model DIR]

The model is the synthetic transducer with its encoder padded to the size of a real int8 encoder (~620 MB of
int8 weights that every decode reads); the build makes it on demand (target `asr_big_model`), never in a plain
build. Each measurement is one process of `asr_warmup_probe`, alternating between
  ours  the application's start-up warm-up: the engine chosen from the data home, in a pipeline, warmed by
        the warm-up task (load of every model file + the first decode, one second of silence);
  bare  the yardstick: the same files and thread count through sherpa-onnx's C API alone (create the
        recogniser, decode one second of silence) — what a program without our layer would do.
Per run: the time from the start of the load to the end of the first decode, as the probe measures it, and
the process's peak resident memory, as the kernel reports it for the ended child (wait4). Reports each pair,
the medians and the ratios ours/bare; the goal is within 1.1x for both.
"""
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=4, help="pairs of runs (default 4)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--probe")
    parser.add_argument("--model")
    args = parser.parse_args()
    probe = args.probe or os.path.join(args.build, "bin", "asr_warmup_probe")
    model = args.model or os.path.join(args.build, "bench", "asr-models", "tdt-620mb")
    if not os.path.exists(os.path.join(model, "encoder.int8.onnx")) or not os.path.exists(probe):
        # Made on demand only: a plain build never writes the 620 MB file.
        subprocess.run(["cmake", "--build", args.build, "--target", "asr_big_model", "asr_warmup_probe"],
                       check=True)
    size_mb = os.path.getsize(os.path.join(model, "encoder.int8.onnx")) / 1e6
    print(f"encoder {size_mb:.0f} MB, {os.cpu_count()} logical processors, {args.runs} interleaved pairs")
    results = {"ours": [], "bare": []}
    for i in range(args.runs):
        # The order flips every pair, so neither side always runs with the file freshly in the page cache.
        order = ("ours", "bare") if i % 2 == 0 else ("bare", "ours")
        for path in order:
            ms, rss = one_run(probe, model, path)
            results[path].append((ms, rss))
            print(f"  run {i + 1} {path}: warm-up {ms / 1000:6.2f} s, peak RSS {rss:7.1f} MiB", flush=True)
    med = {p: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs)) for p, rs in results.items()}
    time_ratio = med["ours"][0] / med["bare"][0]
    rss_ratio = med["ours"][1] / med["bare"][1]
    print(f"median warm-up  ours {med['ours'][0] / 1000:.2f} s  bare {med['bare'][0] / 1000:.2f} s  "
          f"ratio {time_ratio:.2f}x (goal <= {GOAL}x)")
    print(f"median peak RSS ours {med['ours'][1]:.0f} MiB  bare {med['bare'][1]:.0f} MiB  "
          f"ratio {rss_ratio:.2f}x (goal <= {GOAL}x)")


if __name__ == "__main__":
    main()
