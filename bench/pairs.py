#!/usr/bin/env python3
"""Runs a command and its reference side by side, alternating, and compares them.

Each run is one whole process with standard output to /dev/null, started through
/usr/bin/time (a small program, so that the peak resident memory is the command's own and not
that of a copy of this interpreter); its wall time comes from the monotonic clock. Prints one
line: the median wall time of each, the median of the ratios pair by pair, the median CPU
time (user + system) of each, and the largest peak resident memory of the command. On a
machine shared with other work the CPU times are the steadier figures.

Usage: bench/pairs.py RUNS LABEL -- COMMAND... -- REFERENCE...
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPORT = tempfile.NamedTemporaryFile(prefix="pairs-", suffix=".txt", delete=False).name


def run(argv):
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        status = subprocess.call(["/usr/bin/time", "-f", "%U %S %M", "-o", REPORT] + argv,
                                 stdout=null)
    seconds = time.monotonic() - start
    if status != 0:
        sys.exit("%s ended with status %d" % (" ".join(argv), status))
    user, system, peak_kib = open(REPORT).read().split()[-3:]
    return seconds, float(user) + float(system), int(peak_kib) / 1024


def main():
    runs, label = int(sys.argv[1]), sys.argv[2]
    rest = sys.argv[3:]
    if rest[:1] != ["--"] or "--" not in rest[1:]:
        sys.exit(__doc__)
    split = rest.index("--", 1)
    command, reference = rest[1:split], rest[split + 1:]
    run(command)  # warm the page cache and the programs
    run(reference)
    times, ref_times, ratios, cpu, ref_cpu, peaks = [], [], [], [], [], []
    for _ in range(runs):
        seconds, cpu_seconds, peak = run(command)
        ref_seconds, ref_cpu_seconds, _ = run(reference)
        times.append(seconds)
        ref_times.append(ref_seconds)
        ratios.append(seconds / ref_seconds)
        cpu.append(cpu_seconds)
        ref_cpu.append(ref_cpu_seconds)
        peaks.append(peak)
    os.unlink(REPORT)
    print("%-34s %9.3f s %9.3f s %8.2fx   cpu %7.2f s %6.2f s %9.1f MiB" % (
        label, statistics.median(times), statistics.median(ref_times),
        statistics.median(ratios), statistics.median(cpu), statistics.median(ref_cpu),
        max(peaks)))


if __name__ == "__main__":
    main()
