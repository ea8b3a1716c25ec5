#!/usr/bin/env python3
"""Runs a command and its reference side by side, alternating, and compares them.

Each run is one whole process with standard output to /dev/null; its wall time comes from
the monotonic clock and its peak resident memory from wait4(). Prints one line: the median
time of each, the median of the ratios pair by pair, and the largest peak resident memory
of the command.

Usage: bench/pairs.py RUNS LABEL -- COMMAND... -- REFERENCE...
"""
import os
import statistics
import subprocess
import sys
import time


def run(argv):
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        process = subprocess.Popen(argv, stdout=null)
        _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("%s ended with status %d" % (" ".join(argv), process.returncode))
    return seconds, usage.ru_maxrss / 1024  # ru_maxrss is in KiB on Linux


def main():
    runs, label = int(sys.argv[1]), sys.argv[2]
    rest = sys.argv[3:]
    if rest[:1] != ["--"] or "--" not in rest[1:]:
        sys.exit(__doc__)
    split = rest.index("--", 1)
    command, reference = rest[1:split], rest[split + 1:]
    run(command)  # warm the page cache and the programs
    run(reference)
    times, ref_times, ratios, peaks = [], [], [], []
    for _ in range(runs):
        seconds, peak = run(command)
        ref_seconds, _ = run(reference)
        times.append(seconds)
        ref_times.append(ref_seconds)
        ratios.append(seconds / ref_seconds)
        peaks.append(peak)
    print("%-34s %9.3f s %9.3f s %8.2fx %9.1f MiB" % (
        label, statistics.median(times), statistics.median(ref_times),
        statistics.median(ratios), max(peaks)))


if __name__ == "__main__":
    main()
