#!/usr/bin/env python3
"""Faults injected one at a time into runs of the built program over a few sample files.

    faults.py PROGRAM ALLOC_SHIM STRACE CASES_DIR

For each run in RUNS: a clean run gives the normal output; a counting run with ALLOC_SHIM
preloaded gives the number of allocations made from main on; a run under strace gives the
order of every read, lseek and write. Then each fault is injected in turn at each point
where it can occur (spread evenly over at most LIMITS points per kind):

- allocation N fails (ALLOC_SHIM, which makes the Nth malloc, calloc or realloc from main on
  return NULL with errno ENOMEM);
- a read of the input fails with EIO, or returns 0 bytes (an early end of the data), be it a
  read or a pread64 (a whole file by name is read with pread64 once before the output
  starts, and all but the bands written first once more as it is written);
- an lseek of the input fails with EINVAL, or with ESPIPE;
- a write to standard output, or with -output to the output's temporary file, fails with
  ENOSPC, or with EPIPE.

strace's `when=N` counts every call of the syscall on each thread, the dynamic loader's reads
of the libraries included, so N is taken from the trace: the calls whose descriptor (shown by
`strace -y` as the file it refers to) is the input file, or standard output. Each injected
run is traced as well, and its injected calls must be on that descriptor: one, or where
helper threads read the input, one on each thread that makes an Nth call (how many each
makes varies from run to run, so there the outcome alone may tell).

Every run must end in one of two ways within TIMEOUT_SECONDS: status 0 with exactly the
clean run's stdout and stderr (the fault was absorbed), or status 1 with what the clean run
had printed on stderr before the fault (the bytes written to descriptor 2 before the
injected call, as traced; after an allocation fault, whose moment no trace shows, any of
the clean run's leading lines) and then the one message of the fault's kind (for a write to
a file named with -output, "cannot write 'FILE': REASON" in place of "write error: REASON"). Nothing may
be on stdout after an input or allocation fault, at most a leading part of the clean
output after a write fault, or after a pread64 that fails once the output has started (a
second reading failing where the first did not, which no output can be taken back from). With -output FILE (FILE holding other bytes before the run),
a failed run must leave FILE as it was and nothing else in its folder, a clean one FILE
holding the image alone. An allocation fault's message names the size the shim saw
fail: "out of memory allocating SIZE bytes" or, for a named input, "cannot open 'NAME': Cannot allocate memory".
"""
import concurrent.futures
import dataclasses
import itertools
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sgi_file  # noqa: E402

PROGRAM_NAME = "sgi2anymap"
TIMEOUT_SECONDS = 20
# Injection points tried per fault kind and run, at most: the first quarter of them, then
# the rest spread evenly up to the last point.
LIMITS = {"alloc": 40, "read": 16, "pread64": 16, "lseek": 16, "write": 16}


def raw16_rgb(xsize, ysize):
    """An uncompressed 16-bit RGB image of more than one input buffer (1 MiB): several reads."""
    header = sgi_file.header(bpc=2, xsize=xsize, ysize=ysize, zsize=3, pixmax=65535, name=b"faults")
    samples = ((x * 97 + y * 31 + c * 7919) & 0xFFFF for c in range(3) for y in range(ysize) for x in range(xsize))
    return header + sgi_file.elements(samples, 2)


def rle_rgb(side):
    """An RLE RGB image of 18 MiB of samples in 80 KiB: helpers load its bands where three
    processors or more are there. Every row is runs of 127 samples, of its own values."""
    rows = []
    for entry in range(3 * side):
        row = []
        for x in range(0, side, 127):
            row += [min(127, side - x), (x // 127 + entry) % 256]
        rows.append(bytes(row + [0]))
    offsets = list(itertools.accumulate((len(r) for r in rows[:-1]), initial=512 + 8 * len(rows)))
    table = sgi_file.row_table(offsets, [len(r) for r in rows])
    return sgi_file.header(storage=1, xsize=side, ysize=side, zsize=3, name=b"faults") + table + b"".join(rows)


# Files made by the test itself, in its work folder.
GENERATED = {"raw16-rgb-600x300.sgi": lambda: raw16_rgb(600, 300), "rle-rgb-2500.sgi": lambda: rle_rgb(2500)}


@dataclasses.dataclass(frozen=True)
class Run:
    file: str  # in CASES_DIR, or in GENERATED
    options: tuple
    stdin: bool  # read through `< file` instead of by name
    output: bool = False  # written with -output to a file in a folder of its own


RUNS = [
    Run("pillow-hopper.bw", ("-verbose",), False),  # raw, 8-bit, gray
    Run("kimageformats-rgb-gimp-2.8.10-uncompressed.rgb", (), True),  # raw, 8-bit, RGB
    Run("gen-im6-gray16.sgi", ("-plain",), False),  # raw, 16-bit, gray
    Run("gen-im6-rgba16.sgi", (), False),  # raw, 16-bit, RGBA (a message before the data)
    Run("raw16-rgb-600x300.sgi", (), True),  # raw, 16-bit, RGB: 1 MB in and out
    Run("kimageformats-bw.rgb", (), False),  # RLE, 8-bit, gray
    Run("kimageformats-rgb.rgb", ("-verbose",), False),  # RLE, 8-bit, RGB
    Run("gen-gm-rgba-rle.sgi", ("-channel", "1"), True),  # RLE, 8-bit, RGBA, one channel
    Run("pillow-tv16.sgi", (), False),  # RLE, 16-bit, RGB: 1.8 MB of output
    Run("twelvemonkeys-marbles.sgi", (), False),  # RLE, 8-bit, RGB: 3.7 MB in, many seeks
    Run("kimageformats-rgb.rgb", (), False, True),  # RLE, 8-bit, RGB, to an output file
    Run("raw16-rgb-600x300.sgi", (), True, True),  # raw, 16-bit, RGB, 1 MB to an output file
    Run("rle-rgb-2500.sgi", ("-quiet",), False),  # RLE, 8-bit, RGB: bands loaded on helpers
]

# What the output file holds before each run with -output, and the name of its temporary files.
PREVIOUS_OUTPUT = b"what the file held before\n"
TEMPORARY_PREFIX = ".sgi2anymap-"


ALLOC_LABEL = "alloc ENOMEM"


@dataclasses.dataclass(frozen=True)
class Fault:
    label: str
    syscall: str
    inject: str  # strace's inject action
    message: bytes  # a pattern for the fault's message, after "sgi2anymap: "


FAULTS = [
    Fault("read EIO", "read", "error=EIO", rb"read error: Input/output error"),
    Fault("read EOF", "read", "retval=0", rb"premature EOF"),
    Fault("pread EIO", "pread64", "error=EIO", rb"read error: Input/output error"),
    Fault("pread EOF", "pread64", "retval=0", rb"premature EOF"),
    Fault("lseek EINVAL", "lseek", "error=EINVAL", rb"seek error for offset \d+"),
    Fault("lseek ESPIPE", "lseek", "error=ESPIPE", rb"seek error for offset \d+"),
    Fault("write ENOSPC", "write", "error=ENOSPC", rb"write error: No space left on device"),
    Fault("write EPIPE", "write", "error=EPIPE", rb"write error: Broken pipe"),
]

TRACE_LINE = re.compile(r"^\d+\s+(read|pread64|write|lseek)\((\d+)<([^>]*)>.*\)\s+=\s+(-?\d+)(.*)$")
# A pread64's offset, its last argument.
PREAD_OFFSET = re.compile(r"^\d+\s+pread64\(.*, (\d+)\)\s+=")


@dataclasses.dataclass
class Outcome:
    status: int
    stdout: bytes
    stderr: bytes
    file: bytes = b""  # with -output, what the output file holds afterwards
    others: tuple = ()  # and the other names in its folder


class Context:
    def __init__(self, program, shim, strace, cases, work):
        self.program = program
        self.shim = shim
        self.strace = strace
        self.cases = cases
        self.work = work
        self.env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("FAULT_")}
        self.env["LC_ALL"] = "C"
        self.serial = itertools.count()  # next() on it is atomic: file names stay unique across threads

    def scratch(self, name):
        return os.path.join(self.work, f"{next(self.serial)}-{name}")

    def input_path(self, run):
        return os.path.join(self.work if run.file in GENERATED else self.cases, run.file)

    def argv(self, run, output_file="OUT"):
        output = ["-output", output_file] if run.output else []
        return [self.program, *run.options, *output] + ([] if run.stdin else [self.input_path(run)])

    def describe(self, prefix, run):
        command = shlex.join(prefix + self.argv(run))
        return command + (f" < {shlex.quote(self.input_path(run))}" if run.stdin else "")

    def execute(self, prefix, run, env=None):
        """Runs the program (after `prefix`, e.g. strace and its options) on the run's input."""
        out_path = self.scratch("stdout")
        err_path = self.scratch("stderr")
        stdin_path = self.input_path(run) if run.stdin else os.devnull
        folder = self.scratch("output")
        output_file = os.path.join(folder, "out.pnm")
        if run.output:
            os.mkdir(folder)
            with open(output_file, "wb") as previous:
                previous.write(PREVIOUS_OUTPUT)
        with open(stdin_path, "rb") as stdin, open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen(prefix + self.argv(run, output_file), stdin=stdin, stdout=out, stderr=err,
                                       env={**self.env, **(env or {})}, start_new_session=True)
            try:
                status = process.wait(TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                status = None
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            outcome = Outcome(status, out.read(), err.read())
        os.remove(out_path)
        os.remove(err_path)
        if run.output:
            with open(output_file, "rb") as written:
                outcome.file = written.read()
            outcome.others = tuple(sorted(name for name in os.listdir(folder) if name != "out.pnm"))
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            os.rmdir(folder)
        return outcome

    def strace_prefix(self, trace_path, syscalls, inject=None):
        prefix = [self.strace, "-f", "-qq", "-y", "-s", "0", "-o", trace_path, "-e", "trace=" + syscalls]
        return prefix + (["-e", "inject=" + inject] if inject else [])


def log_lines(path, word):
    """The lines of the shim's log that start with `word`, split into words."""
    if not os.path.exists(path):
        return []
    with open(path) as log:
        return [line.split() for line in log if line.startswith(word + " ")]


def status_text(status):
    if status is None:
        return f"no end within {TIMEOUT_SECONDS} s"
    if status < 0:
        return f"killed by {signal.Signals(-status).name}"
    return f"status {status}"


def read_trace(path):
    """The traced calls in order: (syscall, number among that syscall's calls on its thread, fd,
    file, result, rest, offset of a pread64 or None). strace counts the calls of `when=N` on each
    thread apart: an injection hits the Nth call of every thread that makes one. A call that
    another thread's line interrupts is taken whole where it resumes."""
    calls = []
    counts = {}
    unfinished = {}
    with open(path) as trace:
        for line in trace:
            pid, _, rest = line.partition(" ")
            if rest.endswith(" <unfinished ...>\n"):
                unfinished[pid] = rest[: -len(" <unfinished ...>\n")]
                continue
            resumed = re.match(r"<\.\.\. \w+ resumed>", rest)
            if resumed is not None:
                rest = unfinished.pop(pid, "") + rest[resumed.end():]
            line = f"{pid} {rest}"
            match = TRACE_LINE.match(line)
            if match is None:
                continue
            name, fd, file, result, rest = match.groups()
            counts[pid, name] = counts.get((pid, name), 0) + 1
            offset = PREAD_OFFSET.match(line)
            calls.append((name, counts[pid, name], int(fd), file, int(result), rest, offset and int(offset.group(1))))
    return calls


@dataclasses.dataclass
class Plan:
    run: Run
    clean: Outcome
    input_file: str  # resolved, as strace -y shows it
    alloc_points: list  # allocation numbers
    call_points: dict  # syscall -> [(number, stderr bytes before it, whether it reads bytes read before)]


def is_target(run, input_file, name, fd, file):
    """Whether a traced call is one that its fault is injected into: a write to standard
    output or to the output's temporary file, or a read or lseek of the input (on descriptor 0
    when it is standard input)."""
    if name == "write":
        return os.path.basename(file).startswith(TEMPORARY_PREFIX) if run.output else fd == 1
    return file == input_file and (fd == 0) == run.stdin


def sample(points, limit):
    if len(points) <= limit:
        return points
    head = limit // 4
    rest = points[head:]
    picks = limit - head
    return points[:head] + [rest[i * (len(rest) - 1) // (picks - 1)] for i in range(picks)]


def prepare(ctx, run):
    """The clean run, the allocation count and the trace; a string on failure."""
    clean = ctx.execute([], run)
    if clean.status != 0:
        return f"clean run: {ctx.describe([], run)}: {status_text(clean.status)}, stderr {clean.stderr!r}"
    if run.output and (clean.stdout or clean.others or clean.file == PREVIOUS_OUTPUT):
        return f"clean run: {ctx.describe([], run)}: the image is not in the output file alone"

    log = ctx.scratch("alloc-log")
    counted = ctx.execute([], run, {"LD_PRELOAD": ctx.shim, "FAULT_ALLOC_LOG": log})
    totals = log_lines(log, "allocations")
    if counted != clean or len(totals) != 1:
        return (f"counting run with {ctx.shim} differs from the clean run: {ctx.describe([], run)}: "
                f"{status_text(counted.status)}, stderr {counted.stderr!r}")
    allocations = int(totals[0][1])

    trace_path = ctx.scratch("trace")
    traced = ctx.execute(ctx.strace_prefix(trace_path, "read,pread64,write,lseek"), run)
    if traced != clean:
        return f"traced run differs from the clean run: {ctx.describe([], run)}: stderr {traced.stderr!r}"
    input_file = os.path.realpath(ctx.input_path(run))
    points = {"read": [], "pread64": [], "lseek": [], "write": []}
    stderr_bytes = 0
    # A pread64 from a byte read before is of the second reading, which runs as the output
    # is written: its order against the writes varies with the threads.
    read_before = []  # (start, end) of each pread64 so far
    calls = read_trace(trace_path)
    # A number that some thread's call of another file has is no point: the injection would
    # hit that call too (the loader's reads of the libraries, on the first thread).
    elsewhere = {(name, number) for name, number, fd, file, *_ in calls if not is_target(run, input_file, name, fd, file)}
    for name, number, fd, file, result, _, offset in calls:
        if (name, number) in elsewhere and name != "write":
            continue
        if is_target(run, input_file, name, fd, file):
            again = offset is not None and any(start <= offset < end for start, end in read_before)
            # The Nth call of several threads: one injection point, which reads again where
            # any of them does.
            same = [k for k, point in enumerate(points[name]) if point[0] == number]
            if same:
                first = points[name][same[0]]
                points[name][same[0]] = (number, first[1], first[2] or again)
            else:
                points[name].append((number, stderr_bytes, again))
            if offset is not None and result > 0:
                read_before.append((offset, offset + result))
        elif name == "write" and fd == 2 and result > 0:
            stderr_bytes += result
    if not (points["read"] or points["pread64"]) or not points["write"]:
        return f"trace of {ctx.describe([], run)} shows no read of the input or no write of the output"
    return Plan(run, clean, input_file, list(range(1, allocations + 1)), points)


def message_line(text):
    return f"{PROGRAM_NAME}: {text}\n".encode()


def check_alloc(ctx, plan, number):
    """Allocation `number` fails; returns the command and a complaint or None."""
    run, clean = plan.run, plan.clean
    log = ctx.scratch("alloc-log")
    env = {"LD_PRELOAD": ctx.shim, "FAULT_ALLOC_FAIL": str(number), "FAULT_ALLOC_LOG": log}
    command = ctx.describe([f"LD_PRELOAD={ctx.shim}", f"FAULT_ALLOC_FAIL={number}"], run)
    outcome = ctx.execute([], run, env)
    failed = log_lines(log, "failed")
    if len(failed) != 1 or int(failed[0][1]) != number:
        return command, outcome, f"the shim failed no allocation number {number}"
    if outcome == clean:
        return command, outcome, None
    size = int(failed[0][2])
    messages = [message_line(f"out of memory allocating {size} bytes")]
    if not run.stdin:
        messages.append(message_line(f"cannot open '{ctx.input_path(run)}': Cannot allocate memory"))
    patterns = [re.escape(message) for message in messages]
    if run.output:
        messages.append(message_line("cannot create 'FILE': Cannot allocate memory"))
        patterns.append(re.escape(message_line("cannot create '")[:-1]) + rb"[^']*': Cannot allocate memory\n")
    lines = clean.stderr.splitlines(keepends=True)
    heads = [re.escape(b"".join(lines[:k])) for k in range(len(lines) + 1)]
    message_ok = any(re.fullmatch(head + pattern, outcome.stderr) for head in heads for pattern in patterns)
    if outcome.status != 1 or outcome.stdout or not message_ok or not untouched(run, outcome):
        return command, outcome, f"expected status 1, no output, one of {[m.decode() for m in messages]}"
    return command, outcome, None


def untouched(run, outcome):
    """Whether a failed run left the output file as it was and nothing beside it."""
    return not run.output or (outcome.file == PREVIOUS_OUTPUT and not outcome.others)


def fault_message(fault, run):
    """The pattern of the fault's message: a failed write to a file named with -output names
    the file instead of saying "write error"."""
    if fault.syscall == "write" and run.output:
        return b"cannot write '[^']*/out\\.pnm': " + fault.message[len(b"write error: "):]
    return fault.message


def check_call(ctx, plan, fault, number, stderr_before, read_again):
    """Call `number` of fault.syscall gets fault.inject; returns the command and a complaint or None."""
    run, clean = plan.run, plan.clean
    trace_path = ctx.scratch("trace")
    inject = f"{fault.syscall}:{fault.inject}:when={number}"
    prefix = ctx.strace_prefix(trace_path, fault.syscall, inject)
    command = ctx.describe(prefix, run)
    outcome = ctx.execute(prefix, run)
    injected = [call for call in read_trace(trace_path) if "(INJECTED)" in call[5]]
    os.remove(trace_path)
    # Where helpers read, how many calls each thread makes varies from run to run, and a
    # helper's injected call may show unfinished when the run ends: then the outcome alone is
    # judged.
    if not all(is_target(run, plan.input_file, call[0], call[2], call[3]) for call in injected):
        return command, outcome, f"the injection missed its call: {injected}"
    if outcome == clean:
        return command, outcome, None
    head = clean.stderr[:stderr_before]
    message = fault_message(fault, run)
    message_ok = re.fullmatch(re.escape(head + message_line("")[:-1]) + message + b"\n", outcome.stderr)
    if (fault.syscall == "write" or read_again) and not run.output:
        output_ok = clean.stdout.startswith(outcome.stdout)
        output = "a leading part of the output"
    else:
        output_ok = not outcome.stdout and untouched(run, outcome)
        output = "no output, the output file as it was and nothing beside it"
    if outcome.status != 1 or not message_ok or not output_ok:
        wanted = f"{head.decode()}{PROGRAM_NAME}: {message.decode()}\n"
        return command, outcome, f"expected status 1, {output}, stderr {wanted!r}"
    return command, outcome, None


def main():
    program, shim, strace, cases = sys.argv[1:5]
    started = time.monotonic()
    workers = min(8, os.cpu_count() or 1)
    with tempfile.TemporaryDirectory(prefix="faults-") as work, \
            concurrent.futures.ThreadPoolExecutor(workers) as pool:
        ctx = Context(program, shim, strace, cases, work)
        for name, make in GENERATED.items():
            with open(os.path.join(work, name), "wb") as file:
                file.write(make())
        plans = list(pool.map(lambda run: prepare(ctx, run), RUNS))
        problems = [plan for plan in plans if isinstance(plan, str)]
        for problem in problems:
            print("FAIL", problem)
        if problems:
            return 1

        jobs = []
        for plan in plans:
            for number in sample(plan.alloc_points, LIMITS["alloc"]):
                jobs.append((ALLOC_LABEL, number, pool.submit(check_alloc, ctx, plan, number)))
            for fault in FAULTS:
                for number, before, again in sample(plan.call_points[fault.syscall], LIMITS[fault.syscall]):
                    jobs.append((fault.label, number, pool.submit(check_call, ctx, plan, fault, number, before, again)))

        tried = {label: 0 for label in [ALLOC_LABEL] + [fault.label for fault in FAULTS]}
        absorbed = dict(tried)
        failures = 0
        for label, number, future in jobs:
            command, outcome, complaint = future.result()
            tried[label] += 1
            if complaint is None:
                absorbed[label] += outcome.status == 0
                continue
            failures += 1
            print(f"FAIL {label} at call {number}: {command}\n"
                  f"     {status_text(outcome.status)}, {len(outcome.stdout)} bytes on stdout, "
                  f"stderr {outcome.stderr!r}\n     {complaint}")

    for plan in plans:
        counts = ", ".join(f"{name} {len(points)}" for name, points in plan.call_points.items())
        output = ("-output FILE",) if plan.run.output else ()
        print(f"{' '.join(plan.run.options + output + (('< ' if plan.run.stdin else '') + plan.run.file,))}: "
              f"{len(plan.alloc_points)} allocations, calls on the input and output: {counts}")
    print("injection points tried (absorbed): "
          + ", ".join(f"{label} {count} ({absorbed[label]})" for label, count in tried.items())
          + f"; {len(jobs)} in all, {time.monotonic() - started:.1f} s")
    print(f"faults: {len(jobs) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
