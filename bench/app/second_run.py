#!/usr/bin/env python3
"""Start-up of `scripts/run` with nothing changed, run inside scripts/test-env.

  scripts/test-env bench/app/second_run.py [--runs N]

Runs `scripts/run` once to bring the build up to date (its time is shown as the first run), then N more
times with nothing changed, each with a fresh data home. Measures the wall time from starting the command to
the program's first log line ("murmelo v… starting", the program started) and to its "bootstrap complete"
line, then stops the program. Reports each run and the medians; the goal for a second run is the program
started within 5 s.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 5
GOAL_S = 5.0


def one_run():
    """Seconds to the start line and to the ready line of one `scripts/run`."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, MURMELO_HOME=home)
        start = time.monotonic()
        # scripts/run ends by exec'ing the program, so this process becomes murmelo.
        proc = subprocess.Popen([os.path.join(ROOT, "scripts", "run")], cwd=ROOT, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)
        started = ready = None
        try:
            for line in proc.stdout:
                if started is None and " starting pid=" in line:
                    started = time.monotonic() - start
                if "bootstrap complete" in line:
                    ready = time.monotonic() - start
                    break
        finally:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        if started is None or ready is None:
            raise RuntimeError("scripts/run ended before the program was ready")
        return started, ready


first = one_run()
print(f"first run (brings the build up to date): started {first[0]:.2f} s, ready {first[1]:.2f} s")
results = []
for i in range(runs):
    results.append(one_run())
    print(f"second run {i + 1}: started {results[-1][0]:.2f} s, ready {results[-1][1]:.2f} s")
started = statistics.median(r[0] for r in results)
ready = statistics.median(r[1] for r in results)
print(f"median of {runs}: started {started:.2f} s, ready {ready:.2f} s "
      f"(goal: started within {GOAL_S:.0f} s: {'met' if started <= GOAL_S else 'missed'})")
