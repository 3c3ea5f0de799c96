#!/usr/bin/env python3
"""Start and idle benchmark of the desktop application beside a bare WebKitGTK program, run inside
scripts/test-env:

  scripts/test-env bench/app/start_and_idle.py [build-dir] [--runs N] [--idle-rounds R] [--idle-seconds S]
      [--pointer-rounds P] [--pointer-places near,moving] [--pointer-only]

(--idle-rounds 0: the start alone.)

Both programs show the same two windows (a 1000 x 720 main window and the 380 x 72 overlay). For the start
the yardstick (bare_webview) loads the web UI's own bundle with murmelo's page-side bridge, answered by a
back end of a few lines (the settings of a first run, the overlay's place and a far pointer, null to
everything else), so its main window reaches
the same real page as murmelo's; for the idle figures it shows a small page without scripts in each window
(the bundle with nothing to answer it would keep asking).

Start: time from the exec to the main window's real page: the onboarding's first step, which a first run
opens, drawn to within a shade of its final image (its entrance animation over). paint_watch watches both
programs from outside in the same way, against one image of the real page taken first from the yardstick
(once its window has kept one image for 2 s, checked 3 s later; that run also warms the file cache): a
window still on its "one sec…" placeholder, an error page or a half-drawn page does not match it, however
long it is held. murmelo starts each time as on a first run. The first paint (the first moment the window
holds rendered content, the placeholder included) is printed beside. Min and median of N runs each,
alternating, and the ratios (goal: median <= 1.5). Yardsticks:
  headline  bare_webview --as-murmelo: its views made as murmelo makes its own (drawn in software with
            hardware acceleration never, both pages in one web process, the document-viewer cache model,
            the pages' ground colour before the first frame), so the ratio is murmelo's own work: its start-up,
            the back end behind the bridge, and its windows' set-up.
  beside    bare_webview with WebKit's defaults (compositing with GL where WebKit chooses it): what a
            program that leaves WebKit alone pays for the same page.

Bundle: the size of the web UI's files (ui/dist, the page, script and stylesheet the program embeds), raw and
gzip-compressed, printed after the start.

Idle: the first run done (murmelo's settings file says so) and the main window hidden, as a user has it all
day. After a warm-up, CPU seconds and context switches of each process tree (the program and its web
processes) over S seconds, and the trees' proportional memory (PSS); R rounds, min and median, and the
ratios (goals: CPU <= 1.5x, PSS <= yardstick + 30 MiB). The pointer rests in the screen's top-left corner,
far from the overlay.

Pointer near the overlay (same idle set-up, P rounds of S seconds, --pointer-rounds P): the pointer moved by
XTest (as a mouse moves it) to 128 px above the pill and left there ("near and still", goal: CPU <= 1.5x the
yardstick in the same place), and moved to and fro 128 px above the pill at 60 steps a second ("near and
moving", reported beside it); --pointer-only runs these rounds alone. Each line also gives the X server's CPU seconds over the same window, which
the round trips of the programs cost it.
"""
import ctypes
import gzip
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import tree, option, positional, children  # noqa: E402


args = positional()
BUILD = args[0] if args else "build"
RUNS = option("--runs", 7, int)
IDLE_ROUNDS = option("--idle-rounds", 3, int)
IDLE_SECONDS = option("--idle-seconds", 60.0, float)
POINTER_ROUNDS = option("--pointer-rounds", 3, int)
POINTER_PLACES = option("--pointer-places", "near,moving", str).split(",")
BIN = os.path.join(BUILD, "bin")
DIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "dist")
TICK = os.sysconf("SC_CLK_TCK")
# murmelo's views draw without compositing; the yardstick is also measured that way, beside WebKit's default.
SOFTWARE_ENV = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1")


def fresh_env(first_run_done):
    home = tempfile.mkdtemp(prefix="murmelo-bench-")
    env = dict(os.environ, MURMELO_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               NO_COLOR="1", MURMELO_LOG="warn")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    if first_run_done:
        os.makedirs(os.path.join(env["MURMELO_HOME"], "config"))
        with open(os.path.join(env["MURMELO_HOME"], "config", "settings.json"), "w") as f:
            json.dump({"FirstRunComplete": True}, f)
    return env


def cpu_and_switches(pids):
    """CPU seconds of the processes, and the context switches of each of their threads by thread id."""
    cpu, switches = 0, {}
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += int(fields[11]) + int(fields[12])
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/status") as f:
                    switches[task] = sum(int(line.split()[1]) for line in f if line.startswith(
                        ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return cpu / TICK, switches


def pss_mib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return total / 1024


def end_tree(pid):
    pids = tree(pid)
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    try:
        os.waitpid(pid, 0)
    except OSError:
        pass


def watch_start(title, command, env, rule, late, wait_late=False):
    """Milliseconds from the exec to the first paint and to the real page settled in `title`'s 1000 x 720
    window, by paint_watch's `rule` (its options). The window's last image is saved to `late`, 3 s after the
    page settled with `wait_late`."""
    watch = subprocess.Popen([os.path.join(BIN, "paint_watch")] + rule + ["--late", late, title, "1000", "720"] +
                             command,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                             text=True)
    line = watch.stdout.readline().split()
    if wait_late:
        time.sleep(3)
    watch.stdin.close()  # the watcher ends the program and its web processes
    watch.wait()
    time.sleep(0.5)
    if len(line) < 4 or line[0] != "painted" or line[2] != "settled":
        raise RuntimeError(f"{command[0]} never showed the real page in its main window ({' '.join(line)}); "
                           f"its last image is {late}")
    return float(line[1]), float(line[3])


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    header = data.split(b"\n", 3)  # "P6", "<width> <height>", "255", pixels
    return header[1], header[3]


def differing_share(a_path, b_path):
    """The share of pixels (every 4th one read) that differ between two saved images of the same size by more
    than a shade, as paint_watch counts them."""
    size_a, a = read_ppm(a_path)
    size_b, b = read_ppm(b_path)
    if size_a != size_b:
        return 1.0
    step, shade = 12, 32
    differing = sum(1 for i in range(0, len(a), step)
                    if max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2])) > shade)
    return differing / (len(a) // step)


def real_page(bare, folder):
    """The real page's image: the yardstick's main window once it has kept one image for 2 s, checked against
    the same window 3 s later (a placeholder held 2 s on a loaded machine would have gone by then). The run
    also warms the file cache for the measured ones."""
    settled, late = os.path.join(folder, "settled.ppm"), os.path.join(folder, "real-page.ppm")
    watch_start("bare-main", [bare, DIST, "--as-murmelo"], dict(os.environ), ["--settle", "2000", "--save", settled],
                late, wait_late=True)
    if differing_share(settled, late) > 0.005:
        raise RuntimeError("the yardstick's page did not settle: the machine is too loaded to take its image")
    return late


class Pointer:
    """Moves the pointer through XTest, as a mouse moves it: a warp (as xdotool makes) is no device's
    motion, and would not show what a user's hand costs."""

    def __init__(self):
        x11, self.xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.x11, self.display = x11, x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display to move the pointer")
        self.moving = None

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XSync(self.display, 0)

    def start_moving(self, y, left, right, per_second):
        """Moves to and fro between `left` and `right` at height `y` until stop_moving."""
        stop = threading.Event()

        def run():
            x, step, period = left, 4, 1.0 / per_second
            tick = time.monotonic()
            while not stop.is_set():
                self.move(x, y)
                x += step
                if x >= right or x <= left:
                    step = -step
                tick += period
                stop.wait(max(0.0, tick - time.monotonic()))

        self.moving = (stop, threading.Thread(target=run, daemon=True))
        self.moving[1].start()

    def stop_moving(self):
        if self.moving:
            self.moving[0].set()
            self.moving[1].join()
            self.moving = None


# The overlay of both programs: 380 x 72 at (770, 928) on the 1920 x 1080 screen, the pill 36 px high at its
# bottom centre with 4 px below it.
PILL_TOP, PILL_CENTRE_X = 928 + 72 - 4 - 36, 960
NEAR_Y = PILL_TOP - 128
FAR = (5, 5)


def x_server_pids():
    """The X server this driver draws on: scripts/test-env starts it beside the command it runs, so it is a
    child of one of this process's ancestors (other desktops may run beside it on the machine)."""
    pid = os.getpid()
    for _ in range(6):
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            return []
        for child in children(pid):
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "Xvfb":
                        return [child]
            except OSError:
                pass
    return []


def idle(command, env, pointer=None, place="far"):
    """CPU seconds, context switches, PSS (MiB), process count and the X server's CPU seconds of one round
    with the pointer `place`: "far", "near" (still) or "moving" (to and fro near the pill)."""
    if pointer:
        pointer.move(*FAR)
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    time.sleep(10)  # pages loaded, warm-up done
    if pointer and place == "near":
        pointer.move(PILL_CENTRE_X, NEAR_Y)
        time.sleep(2)  # the move itself and what it sets off are not the resting cost
    elif pointer and place == "moving":
        pointer.start_moving(NEAR_Y, PILL_CENTRE_X - 100, PILL_CENTRE_X + 100, 60)
        time.sleep(2)
    server = x_server_pids()
    x0, _ = cpu_and_switches(server)
    cpu0, sw0 = cpu_and_switches(tree(proc.pid))
    time.sleep(IDLE_SECONDS)
    pids = tree(proc.pid)
    cpu1, sw1 = cpu_and_switches(pids)
    x1, _ = cpu_and_switches(server)
    if pointer:
        pointer.stop_moving()
    mem = pss_mib(pids)
    end_tree(proc.pid)
    time.sleep(0.5)
    # Threads that came or went during the window count from what was seen of them.
    switches = sum(n - sw0.get(tid, 0) for tid, n in sw1.items())
    return cpu1 - cpu0, switches, mem, len(pids), x1 - x0


def pointer_rounds(murmelo, bare):
    """The idle cost with the pointer near the overlay, still and moving, beside the yardstick's."""
    pointer = Pointer()
    for place, title in (("near", "pointer near and still (128 px above the pill)"),
                         ("moving", "pointer near and moving (to and fro 128 px above the pill, 60 steps/s)")):
        if place not in POINTER_PLACES:
            continue
        ours, yard = [], []
        for _ in range(POINTER_ROUNDS):
            ours.append(idle([murmelo], fresh_env(first_run_done=True), pointer, place))
            yard.append(idle([bare, "--static", "--hide-main"], dict(os.environ), pointer, place))
        med = lambda rows, i: statistics.median([r[i] for r in rows])  # noqa: E731
        goal = " (goal <= 1.5x)" if place == "near" else ""
        print(f"{title}, {IDLE_SECONDS:.0f} s ({POINTER_ROUNDS} rounds):")
        print(f"  CPU: murmelo {summary([r[0] for r in ours], 's')}, bare {summary([r[0] for r in yard], 's')}, "
              f"median ratio {med(ours, 0) / max(med(yard, 0), 0.01):.2f}x{goal}")
        print(f"  context switches: murmelo median {med(ours, 1):.0f}, bare {med(yard, 1):.0f}; X server CPU: "
              f"with murmelo median {med(ours, 4):.2f} s, with bare {med(yard, 4):.2f} s")
    pointer.move(*FAR)


def summary(values, unit, scale=1.0):
    return f"min {min(values) * scale:.{2 if unit == 's' else 0}f} / median {statistics.median(values) * scale:.{2 if unit == 's' else 0}f} {unit}"


def bundle_size():
    raw = packed = 0
    for folder, _, files in os.walk(DIST):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            raw += len(data)
            packed += len(gzip.compress(data, 9))
    print(f"web UI bundle: {raw} bytes, {packed} bytes gzip-compressed")


def start(murmelo, bare):
    folder = tempfile.mkdtemp(prefix="murmelo-bench-start-")
    rule = ["--match", real_page(bare, folder)]
    programs = {
        "murmelo": ("murmelo", [murmelo], lambda: fresh_env(first_run_done=False)),
        "anchor": ("bare-main", [bare, DIST, "--as-murmelo"], lambda: dict(os.environ)),
        "defaults": ("bare-main", [bare, DIST], lambda: dict(os.environ)),
    }
    painted = {name: [] for name in programs}
    settled = {name: [] for name in programs}
    for _ in range(RUNS):
        for name, (title, command, env) in programs.items():
            p, s = watch_start(title, command, env(), rule, os.path.join(folder, f"{name}-last.ppm"))
            painted[name].append(p)
            settled[name].append(s)
    shutil.rmtree(folder, ignore_errors=True)

    def ratio(name, of=settled):
        return (f"ratio min {min(of['murmelo']) / min(of[name]):.2f}, "
                f"median {statistics.median(of['murmelo']) / statistics.median(of[name]):.2f}")

    print(f"exec -> main window's real page settled, beside bare WebKitGTK made as murmelo makes its views "
          f"({RUNS} runs each): murmelo {summary(settled['murmelo'], 'ms')}; bare {summary(settled['anchor'], 'ms')}; "
          f"{ratio('anchor')} (goal: median <= 1.5)")
    print(f"  first paint (the placeholder counts): murmelo {summary(painted['murmelo'], 'ms')}; bare "
          f"{summary(painted['anchor'], 'ms')}; {ratio('anchor', painted)}")
    print(f"  bare WebKitGTK with WebKit's defaults (GL compositing): settled {summary(settled['defaults'], 'ms')}; "
          f"{ratio('defaults')}")


def main():
    murmelo, bare = os.path.join(BIN, "murmelo"), os.path.join(BIN, "bare_webview")
    start(murmelo, bare)
    bundle_size()
    if IDLE_ROUNDS == 0:
        return  # the start alone

    rounds = {"murmelo": [], "bare": [], "bare_sw": []}
    pointer = Pointer()
    for _ in range(IDLE_ROUNDS):
        rounds["murmelo"].append(idle([murmelo], fresh_env(first_run_done=True), pointer))
        rounds["bare"].append(idle([bare, "--static", "--hide-main"], dict(os.environ), pointer))
        rounds["bare_sw"].append(idle([bare, "--static", "--hide-main"], SOFTWARE_ENV, pointer))
    o, b = rounds["murmelo"], rounds["bare"]
    o_cpu, b_cpu = [r[0] for r in o], [r[0] for r in b]
    o_sw, b_sw = [r[1] for r in o], [r[1] for r in b]
    o_mem, b_mem = [r[2] for r in o], [r[2] for r in b]
    print(f"idle {IDLE_SECONDS:.0f} s, main window hidden ({IDLE_ROUNDS} rounds):")
    print(f"  CPU: murmelo {summary(o_cpu, 's')}, bare {summary(b_cpu, 's')}, median ratio "
          f"{statistics.median(o_cpu) / max(statistics.median(b_cpu), 0.01):.1f}x (goal <= 1.5x)")
    print(f"  context switches: murmelo median {statistics.median(o_sw):.0f}, bare {statistics.median(b_sw):.0f}")
    print(f"  PSS: murmelo median {statistics.median(o_mem):.0f} MiB ({o[0][3]} processes), bare "
          f"{statistics.median(b_mem):.0f} MiB ({b[0][3]} processes), difference "
          f"{statistics.median(o_mem) - statistics.median(b_mem):+.0f} MiB (goal <= +30)")
    sw = rounds["bare_sw"]
    print(f"  bare drawing in software: CPU median {statistics.median([r[0] for r in sw]):.2f} s, context switches "
          f"{statistics.median([r[1] for r in sw]):.0f}, PSS {statistics.median([r[2] for r in sw]):.0f} MiB")
    pointer_rounds(murmelo, bare)


if "--pointer-only" in sys.argv:
    pointer_rounds(os.path.join(BIN, "murmelo"), os.path.join(BIN, "bare_webview"))
else:
    main()
