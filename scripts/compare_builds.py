#!/usr/bin/env python3
"""Runs two builds of sgi2anymap on the same files and reports every difference in standard
output, standard error or exit status: a check that a change left behaviour as it was.

    compare_builds.py OLD_PROGRAM NEW_PROGRAM [--random N] [--seed S] [FILE_OR_DIR...]

Each file is converted with no option, -channel 0, 1 and 2, -verbose, -plain, -partial, -alpha
and -fullrange -partial, fed on standard input (< file) with no option and with -partial
-channel 1, and through a pipe with no option, -partial -alpha and -plain -partial; and with
-output FILE, by name, on standard input and through a pipe, where FILE's contents (or its
absence) count as output. A program is split into words as the shell splits
them, so that it can be run under another, such as "wine64 sgi2anymap.exe". --random N
adds N generated files (seeded, so a run can be repeated): headers of every kind with small
sizes, raw and run-length coded data, well formed or damaged (cut short, bytes changed, rows
placed anywhere), and damaged copies of the files given. Exits 1 when anything differs.

A run that printed Wine's "wine client error:0: recvmsg: Connection reset by peer" (its client
losing its server, a few runs in thousands) is run again, at most twice, and counted.
"""
import argparse
import hashlib
import os
import random
import shlex
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import sgi_file  # noqa: E402

# "<" gives the file on standard input, "|" through a pipe; FILE stands for the output file of
# -output.
OPTIONS = [[], ["-channel", "0"], ["-channel", "1"], ["-channel", "2"], ["-verbose"], ["-plain"], ["-partial"], ["<"],
           ["-partial", "-channel", "1", "<"], ["-output", "FILE"], ["-partial", "-output", "FILE", "<"], ["-alpha"],
           ["-fullrange", "-partial"], ["|"], ["-partial", "-alpha", "|"], ["-plain", "-partial", "|"],
           ["-partial", "-channel", "2", "-output", "FILE", "|"]]
WINE_LOST_SERVER = b"wine client error:0: recvmsg: Connection reset by peer\n"
retries = []


def coded_row(rng, xsize, bpc):
    """A run-length coded row of xsize samples, as elements."""
    elements, left = [], xsize
    while left > 0:
        count = min(left, rng.choice([1, 2, 3, 5, 8, 17, 60, 127]))
        if rng.random() < 0.5:
            elements.append(0x80 | count)
            elements += [rng.randrange(256 ** bpc) for _ in range(count)]
        else:
            elements += [count, rng.randrange(256 ** bpc)]
        left -= count
    return elements + [0]


def generated(rng, seeds):
    if seeds and rng.random() < 0.3:
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randrange(1, 8)):
            if data:
                data[rng.randrange(len(data))] = rng.randrange(256)
        if rng.random() < 0.3:
            del data[rng.randrange(len(data) + 1):]
        return bytes(data)
    storage, bpc = rng.choice([0, 1, 1]), rng.choice([1, 1, 2])
    dimension = rng.choice([1, 2, 3, 3, 3])
    xsize, ysize, zsize = rng.randrange(0, 300), rng.randrange(0, 40), rng.choice([1, 1, 3, 3, 4, 0, 2])
    pixmin = rng.choice([0, 0, 0, 10, -5, -32768])
    pixmax = pixmin + rng.choice([255, 255, 65535, 0, 200, 70000])
    name = bytes(rng.randrange(32, 127) for _ in range(rng.randrange(0, 81)))
    header = sgi_file.header(storage=storage, bpc=bpc, dimension=dimension, xsize=xsize, ysize=ysize, zsize=zsize,
                             pixmin=pixmin, pixmax=pixmax, name=name)
    rows = (1 if dimension == 1 else ysize) * (1 if dimension == 2 else zsize)
    if storage == 0:
        body = bytes(rng.randrange(256) for _ in range(rows * xsize * bpc))
    else:
        table_end = 512 + 8 * rows
        offsets, lengths, data = sgi_file.coded_rows([coded_row(rng, xsize, bpc) for _ in range(rows)], bpc)
        for i in range(rows):
            if rng.random() < 0.05:
                offsets[i] = rng.choice([-1, 0, table_end, 1 << 30, offsets[rng.randrange(rows)]])
            if rng.random() < 0.05:
                lengths[i] = rng.choice([0, 1, -4, lengths[i] + 1, lengths[i] // 2, 1 << 20])
        body = sgi_file.row_table(offsets, lengths) + data
    data = bytearray(header + body)
    if rng.random() < 0.2 and len(data) > 512:
        data[rng.randrange(512, len(data))] = rng.randrange(256)
    if rng.random() < 0.1:
        del data[rng.randrange(len(data) + 1):]
    return bytes(data)


def run(program, options, path):
    with tempfile.TemporaryDirectory() as folder:
        output = os.path.join(folder, "out.pnm")
        result = run_in(program, [output if option == "FILE" else option for option in options], path)
        written = b"no output file"
        if os.path.exists(output):
            with open(output, "rb") as file:
                written = file.read()
        if sorted(os.listdir(folder)) not in ([], ["out.pnm"]):
            written += b"; other files beside it"
    digest = hashlib.sha256(result.stdout + (b"\0" + written if "FILE" in options else b"")).hexdigest()
    return digest, result.stderr, result.returncode


def run_in(program, options, path):
    arguments = [option for option in options if option not in ("<", "|")]
    for _ in range(3):
        if "|" in options:
            with open(path, "rb") as file:
                data = file.read()
            result = subprocess.run([*shlex.split(program), *arguments], input=data, capture_output=True, timeout=60)
        elif "<" in options:
            with open(path, "rb") as stdin:
                result = subprocess.run([*shlex.split(program), *arguments], stdin=stdin, capture_output=True,
                                        timeout=60)
        else:
            result = subprocess.run([*shlex.split(program), *arguments, path], capture_output=True, timeout=60)
        # A run that failed and printed nothing is no run of the program, which prints a message
        # for every failure: under Wine, rarer than the lost server's line, it is the same fault.
        silent = result.returncode != 0 and not result.stderr and program.endswith(".exe")
        if WINE_LOST_SERVER not in result.stderr and not silent:
            break
        retries.append(f"{program} {' '.join(options)} {path}")
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("paths", nargs="*")
    parser.add_argument("--random", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_intermixed_args()

    files = []
    for path in args.paths:
        if os.path.isdir(path):
            files += sorted(os.path.join(path, name) for name in os.listdir(path))
        else:
            files.append(path)
    files = [path for path in files if os.path.isfile(path)]
    work = tempfile.TemporaryDirectory()
    rng = random.Random(args.seed)
    seeds = [open(path, "rb").read() for path in files if os.path.getsize(path) < 1 << 20]
    for i in range(args.random):
        path = os.path.join(work.name, f"random{i}.sgi")
        with open(path, "wb") as f:
            f.write(generated(rng, seeds))
        files.append(path)

    jobs = [(options, path) for path in files for options in OPTIONS]

    def compare(job):
        options, path = job
        old, new = run(args.old, options, path), run(args.new, options, path)
        return None if old == new else f"{' '.join(options)} {path}: old {old[1:]} new {new[1:]}" + (
            " (stdout differs)" if old[0] != new[0] else "")

    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        differences = [d for d in pool.map(compare, jobs) if d is not None]
    for difference in differences:
        print(difference)
    for retry in retries:
        print(f"run again after Wine lost its server: {retry}")
    print(f"compare_builds: {len(jobs)} runs over {len(files)} files, {len(differences)} differ")
    if differences:
        sys.exit(1)


if __name__ == "__main__":
    main()
