#!/usr/bin/env python3
"""Times several commands side by side: after the warm-up runs, each round runs every command
once, in turn, so that a machine that slows down or speeds up during the measurement weighs on
all of them alike, and their ratios hold where their times alone would drift.

    interleave.py RUNS WARMUP OUT_DIR LABEL=COMMAND...

Each command runs through sh, with its output as the command line directs it. OUT_DIR/LABEL.json
gets its median wall time and mean user + system time, in seconds, less those of an empty
command run in the same rounds (the cost of starting sh, as hyperfine takes it off), in the
form hyperfine exports ({"results": [{"median": ..., "user": ..., "system": ...}]}). Exits 1,
naming the command, when one fails.

With IDLE_SECONDS set in the environment (default 0), it sleeps that long before each timed
run, the empty command's too but not the warm-up runs', so that each run starts on a machine
that has settled after the one before; the sleep is not part of any time.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import time


def timed(command, idle=0.0):
    if idle > 0:
        time.sleep(idle)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    status = subprocess.run(["sh", "-c", command], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if status != 0:
        sys.exit(f"interleave: {command} exited with {status}")
    return wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime


def main():
    runs, warmup, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    idle = float(os.environ.get("IDLE_SECONDS", "0"))
    commands = [argument.split("=", 1) for argument in sys.argv[4:]] + [["", ":"]]
    for _ in range(warmup):
        for _, command in commands:
            timed(command)
    samples = {label: [] for label, _ in commands}
    for _ in range(runs):
        for label, command in commands:
            samples[label].append(timed(command, idle))
    def summary(taken):
        return (statistics.median(s[0] for s in taken), statistics.mean(s[1] for s in taken),
                statistics.mean(s[2] for s in taken))

    empty = summary(samples.pop(""))
    for label, taken in samples.items():
        wall, user, system = (max(value - base, 0.0) for value, base in zip(summary(taken), empty))
        with open(os.path.join(out, label + ".json"), "w") as f:
            json.dump({"results": [{"median": wall, "user": user, "system": system}]}, f)


if __name__ == "__main__":
    main()
