"""What the benchmark drivers share: the synthetic speech they feed the program and a look at a process tree."""
import math
import os
import struct
import sys
import wave


def tones(text):
    """16 kHz samples the synthetic transducer reads as `text`: 50 ms of each letter's tone, 100 ms of
    silence, 200 ms of silence around the whole (as tests/synthetic_speech.h)."""
    letters = " abcdefghijklmnopqrs"
    hz = [100, 200, 380, 510, 660, 830, 975, 1140, 1330, 1550, 1800, 2100, 2450, 2860, 3340, 3900, 4550, 5300,
          5950, 6900]
    out = [0] * 3200
    for c in text:
        f = hz[letters.index(c)]
        out += [int(16000 * math.sin(2 * math.pi * f * i / 16000)) for i in range(800)]
        out += [0] * 1600
    return out + [0] * 3200


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(struct.pack(f"<{len(samples)}h", *samples))


def option(name, default, kind):
    """The value after `--name` on the command line, or `default`."""
    return kind(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def positional():
    """The command line's arguments that are neither an option nor an option's value."""
    return [a for i, a in enumerate(sys.argv[1:], 1) if not a.startswith("--") and not sys.argv[i - 1].startswith("--")]


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo += children(p)
    return pids
