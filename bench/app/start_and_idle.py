#!/usr/bin/env python3
"""Start and idle benchmark of the desktop application, run inside scripts/test-env.

  scripts/test-env bench/app/start_and_idle.py [build-dir] [--runs N] [--idle-seconds S]

Start: wall time from launching murmelo (fresh data home, second run onwards with its settings file) to
its "bootstrap complete — app ready" line, against the yardstick, a bare WebKitGTK window loading a page
(bare_webview), launched alternately in the same run. Reports the medians and their ratio (goal <= 1.5).

Idle: once both are up, CPU seconds used by each process tree (the program and its web processes) and their
summed proportional memory (PSS) over the idle window, and the ratios against the yardstick.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

args = [a for a in sys.argv[1:] if not a.startswith("--")]
build = args[0] if args else "build"
runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 5
idle_seconds = float(sys.argv[sys.argv.index("--idle-seconds") + 1]) if "--idle-seconds" in sys.argv else 60.0
MURMELO = os.path.join(build, "bin", "murmelo")
BARE = os.path.join(build, "bin", "bare_webview")
TICK = os.sysconf("SC_CLK_TCK")


def launch(cmd, ready_text, env):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    for line in proc.stdout:
        if ready_text in line:
            return proc, time.monotonic() - start
    raise RuntimeError(f"{cmd[0]} ended before it was ready")


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICK


def pss_mib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def stop(proc):
    children = tree(proc.pid)[1:]
    proc.kill()
    proc.wait()
    for p in children:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


def main():
    home = tempfile.mkdtemp(prefix="murmelo-bench-")
    env = dict(os.environ, MURMELO_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), NO_COLOR="1")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    ours, bare = [], []
    for _ in range(runs):
        proc, t = launch([MURMELO], "bootstrap complete", env)
        ours.append(t)
        stop(proc)
        proc, t = launch([BARE], "page loaded", os.environ)
        bare.append(t)
        stop(proc)
        time.sleep(0.5)
    m_ours, m_bare = statistics.median(ours), statistics.median(bare)
    print(f"start: murmelo to 'bootstrap complete' {m_ours * 1000:.0f} ms (median of {runs}), "
          f"bare WebKitGTK window to 'page loaded' {m_bare * 1000:.0f} ms, ratio {m_ours / m_bare:.2f} (goal <= 1.5)")

    ours_proc, _ = launch([MURMELO], "bootstrap complete", env)
    bare_proc, _ = launch([BARE], "page loaded", os.environ)
    time.sleep(5)  # pages loaded, warm-up done
    o_pids, b_pids = tree(ours_proc.pid), tree(bare_proc.pid)
    o0, b0 = cpu_seconds(o_pids), cpu_seconds(b_pids)
    time.sleep(idle_seconds)
    o_pids, b_pids = tree(ours_proc.pid), tree(bare_proc.pid)
    o_cpu, b_cpu = cpu_seconds(o_pids) - o0, cpu_seconds(b_pids) - b0
    o_mem, b_mem = pss_mib(o_pids), pss_mib(b_pids)
    print(f"idle {idle_seconds:.0f} s: murmelo {o_cpu:.2f} CPU s, {o_mem:.0f} MiB PSS ({len(o_pids)} processes); "
          f"bare window {b_cpu:.2f} CPU s, {b_mem:.0f} MiB PSS ({len(b_pids)} processes); "
          f"memory ratio {o_mem / b_mem:.2f}")
    stop(ours_proc)
    stop(bare_proc)


main()
