#!/usr/bin/env python3
"""Memory over a working day: the proportional memory (PSS) of each process of the program's tree while it
takes many short dictations and then a few long ones, run inside scripts/test-env:

  scripts/test-env bench/app/working_day.py [build-dir] [--dictations N] [--long L] [--long-seconds S]
                                            [--program NAME] [--settle-seconds T] [--smaps-dir DIR]

The program runs with the synthetic transducer the tests generate as its speech model and its default
settings past the first run (main window hidden, as a user has it all day). Each dictation holds the default
hotkey (Ctrl+Super) on the Xvfb keyboard through key_to_text (bench/pipeline), plays its recording into the
virtual microphone once the pipeline says it listens, lets go and waits until the words stand in
key_to_text's text view. Short dictations say "hello bob"; long ones say "hello bob" over and over for S
seconds (the overlay's level meter and timer run all along, as with a user speaking).

PSS of each process (the program, its web process, its network process; each one's anonymous memory in
brackets), the tree's sum and the program's own RSS (with its anonymous part) are printed after the first
dictation (the pages have loaded and the model has decoded once by then), after every 10th, and after each
long one: each the lowest reading over the T seconds after the words arrived, as the web process returns
freed memory in steps (the pill's result has gone back to idle within them). Goal: after the N short
dictations and after the L long ones, the tree's PSS within 10 MiB of its value after the first. The PSS of
shared libraries moves with whatever else runs on the machine (other WebKit programs share them); the
anonymous figures do not.

With --smaps-dir, each process's /proc/<pid>/smaps at each reading is kept in DIR (named after the reading
and the process), to tell which mappings grew: the JIT's executable region, the allocator's heap regions,
the C library's heap.

Anchor: a bare WebKitGTK program made as murmelo makes its two views (bench/app/bare_webview, main window
hidden), idle alone beside nothing else, measured the same way before the program starts. It shows what the
web process of such a program costs on this machine; the program's tree minus it is what murmelo adds.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import tones, write_wav, tree, option, positional  # noqa: E402


args = positional()
BUILD = args[0] if args else "build"
SHORT = option("--dictations", 100, int)
LONG = option("--long", 10, int)
LONG_SECONDS = option("--long-seconds", 60.0, float)
SETTLE = option("--settle-seconds", 5.0, float)
PROGRAM = option("--program", "murmelo", str)
SMAPS_DIR = option("--smaps-dir", "", str)
BIN = os.path.join(BUILD, "bin")
MODELS = os.path.join(BUILD, "tests", "asr-models", "tdt")
WORDS = "hello bob"
GOAL_MIB = 10.0
# murmelo's views draw in software, without compositing; the anchor is made the same way.
SOFTWARE_ENV = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1")


class Log:
    def __init__(self, path):
        self.path = path
        self.seen = 0

    def wait_for(self, needle, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")[:-1]
            for i in range(self.seen, len(lines)):
                if needle in lines[i]:
                    self.seen = i + 1
                    return lines[i]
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

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def settled(pid):
    """The tree's memory at its lowest over the settle time, sampled four times a second: the web process
    hands freed memory back to the system in steps (collections, the allocator's scavenger), and a single
    reading lands anywhere between; what it comes back to is the figure that tells a leak."""
    best = None
    end = time.monotonic() + SETTLE
    while True:
        reading = memory(pid)
        if best is None or sum(reading[0].values()) < sum(best[0].values()):
            best = reading
        if time.monotonic() >= end:
            return best
        time.sleep(0.25)


def keep_smaps(pid, label):
    """Copies each process's /proc/<pid>/smaps at a reading into --smaps-dir, to see which mappings grew."""
    if not SMAPS_DIR:
        return
    os.makedirs(SMAPS_DIR, exist_ok=True)
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = "program" if p == pid else f.read().strip()
            shutil.copyfile(f"/proc/{p}/smaps", os.path.join(SMAPS_DIR, f"{label.replace(' ', '_')}.{name}"))
        except OSError:
            continue


def memory(pid):
    """{process name: PSS MiB} for the tree of `pid`; the RSS of `pid` itself and its anonymous part (what it
    allocated, as against library pages it has read); the tree's private memory (USS); {process name:
    anonymous MiB}. All in MiB."""
    per, rss, private, anonymous = {}, (0.0, 0.0), 0.0, {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                fields = {l.split()[0]: int(l.split()[1]) for l in f if l.split()[0].endswith(":")}
        except OSError:
            continue
        name = "program" if p == pid else name
        per[name] = per.get(name, 0.0) + fields.get("Pss:", 0) / 1024
        private += (fields.get("Private_Clean:", 0) + fields.get("Private_Dirty:", 0)) / 1024
        anonymous[name] = anonymous.get(name, 0.0) + fields.get("Anonymous:", 0) / 1024
        if p == pid:
            rss = (fields.get("Rss:", 0) / 1024, fields.get("Anonymous:", 0) / 1024)
    return per, rss, private, anonymous


def end_tree(pid):
    for p in tree(pid):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    try:
        os.waitpid(pid, 0)
    except OSError:
        pass


def fresh_home():
    root = tempfile.mkdtemp(prefix="murmelo-bench-day-")
    data = os.path.join(root, "data")
    os.makedirs(os.path.join(data, "config"))
    with open(os.path.join(data, "config", "settings.json"), "w") as f:
        json.dump({"FirstRunComplete": True, "SelectedModel": "ParakeetEn"}, f)
    shutil.copytree(MODELS, os.path.join(data, "models", "parakeet-tdt-0.6b-v2-int8"))
    run = os.path.join(root, "run")
    os.makedirs(run, mode=0o700)
    env = dict(os.environ, MURMELO_HOME=data, XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_CACHE_HOME=os.path.join(root, "cache"), XDG_RUNTIME_DIR=run, NO_COLOR="1",
               MURMELO_LOG="info,murmelo_lib::services::hotkey_actions=debug,murmelo_lib::shell=trace")
    return root, env


def dictation(target, log, wav, text=WORDS):
    if target.ask("focus") != ["ok"] or target.ask("hold") != ["ok"]:
        raise RuntimeError("the target window did not take the focus or the keys")
    log.wait_for("listening", 10.0)
    subprocess.run(["paplay", "--device=micsink", wav], check=True)
    answer = target.ask(f"release {text.encode().hex()}")
    # A decode that splits or drops a letter on a loaded machine still made a whole dictation: counted, not
    # fatal. Nothing at all in the view is.
    if not answer or answer[0] not in ("arrived", "missed") or answer == ["missed"]:
        raise RuntimeError(f"the words did not arrive ({answer})")
    log.wait_for("mlo-timing")
    return answer[0] == "arrived"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, label, per, rss, private, anonymous):
        self.rows.append((label, per, private, anonymous))
        names = sorted(per, key=lambda n: (n != "program", n))
        parts = "  ".join(f"{n} {per[n]:6.1f} ({anonymous.get(n, 0.0):5.1f})" for n in names)
        print(f"  {label:<22} tree {sum(per.values()):6.1f}   {parts}   tree private {private:6.1f}   "
              f"tree anonymous {sum(anonymous.values()):6.1f}   program RSS {rss[0]:6.1f} "
              f"(anonymous {rss[1]:5.1f})", flush=True)

    def total(self, label):
        """The tree's PSS, private and anonymous memory at `label`."""
        return next((sum(per.values()), private, sum(anonymous.values()))
                    for l, per, private, anonymous in self.rows if l == label)


def anchor():
    """PSS of the bare WebKitGTK program's tree, idle with its main window hidden."""
    proc = subprocess.Popen([os.path.join(BIN, "bare_webview"), "--static", "--hide-main"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=SOFTWARE_ENV)
    try:
        if proc.stdout.readline().strip() != "page loaded":
            raise RuntimeError("the bare program never loaded its page")
        return settled(proc.pid)
    finally:
        end_tree(proc.pid)


def main():
    scratch = tempfile.mkdtemp(prefix="murmelo-bench-day-")
    short_wav = os.path.join(scratch, "short.wav")
    write_wav(short_wav, tones(WORDS))
    # The long recording's text is not compared whole: decoding in windows may split a word here and there.
    repeats = max(1, round(LONG_SECONDS / (0.15 * (len(WORDS) + 1))))
    long_wav = os.path.join(scratch, "long.wav")
    write_wav(long_wav, tones(" ".join([WORDS] * repeats)))

    print("PSS per process, MiB:", flush=True)
    table = Table()
    reading = anchor()
    table.add("bare WebKitGTK, idle", *reading)
    anchor_total = sum(reading[0].values())

    target = Target()
    misses = 0
    root, env = fresh_home()
    log_path = os.path.join(root, "murmelo.log")
    with open(log_path, "w") as out:
        app = subprocess.Popen([os.path.join(BIN, PROGRAM)], stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        log = Log(log_path)
        log.wait_for("hotkey Ctrl+Win armed", 60.0)
        # The first reading is the yardstick: both pages must have loaded and asked the shell for what they
        # show first (on a busy machine the first dictation can end before the web process has).
        for page_ready in ('op="app_version" window="main"', 'op="window_show" window="overlay"'):
            Log(log_path).wait_for(page_ready, 120.0)
        for n in range(1, SHORT + 1):
            misses += not dictation(target, log, short_wav)
            if n == 1 or n % 10 == 0 or n == SHORT:
                table.add(f"after {n} short", *settled(app.pid))
                keep_smaps(app.pid, f"after {n} short")
        for n in range(1, LONG + 1):
            misses += not dictation(target, log, long_wav, WORDS)
            table.add(f"after {n} x {LONG_SECONDS:.0f} s", *settled(app.pid))
            keep_smaps(app.pid, f"after {n} x {LONG_SECONDS:.0f} s")
    finally:
        end_tree(app.pid)
        target.close()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)

    if misses:
        print(f"({misses} dictations typed other words than those spoken)")
    first, first_private, first_anonymous = table.total("after 1 short")
    print(f"tree PSS after the first dictation {first:.1f} MiB; the bare program's tree {anchor_total:.1f} MiB "
          f"(murmelo adds {first - anchor_total:+.1f})")
    ends = ([(f"after {SHORT} short", f"{SHORT} short dictations")] if SHORT > 1 else []) + (
        [(f"after {LONG} x {LONG_SECONDS:.0f} s", f"{LONG} dictations of {LONG_SECONDS:.0f} s")] if LONG else [])
    for label, said in ends:
        pss, private, anonymous = table.total(label)
        print(f"  after {said}: PSS {pss - first:+.1f} MiB (goal: within {GOAL_MIB:.0f}), private "
              f"{private - first_private:+.1f} MiB, anonymous {anonymous - first_anonymous:+.1f} MiB")


if __name__ == "__main__":
    main()
