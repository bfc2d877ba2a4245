#!/usr/bin/python3
"""Instructions per order of the order book workloads, book and engine path.

Runs book_workloads_proc (which must have generated its streams already: run
it once without arguments) under valgrind's callgrind, counting only the
instructions of the measured work:

- book: OrderBook::apply_order and the look-ahead (preview, prefetch_far,
  prefetch_near, prefetch_close), everything they call included;
- engine: the run loop's main_loop_pass, everything it calls included.

Unlike the timings, these counts are the same on every run and every
machine with the same build, so a change's effect on the work done shows
even where identical timed runs differ by tens of per cent. Where the book
runs from the caches (shallow), time follows instructions closely; elsewhere
cache misses come on top, which the count does not see.

Usage: book_workloads_instructions.py BOOK_WORKLOADS_PROC [WORKLOAD ...]
(default workloads: deep_1m shallow; a 10 M-order workload takes a few
minutes per path). Needs valgrind.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ORDERS = {"deep_1m": 1_000_000}  # every other workload: 10 M orders
TOGGLES = {
    "book": ["qorv::engine::OrderBook::apply_order(*", "qorv::engine::OrderBook::preview(*",
             "qorv::engine::OrderBook::prefetch_*"],
    "engine": ["qorv::engine::main_loop_pass(*"],
}


def instructions(binary, workload, path):
    with tempfile.TemporaryDirectory() as scratch:
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={scratch}/out"]
        command += [f"--toggle-collect={name}" for name in TOGGLES[path]]
        command += [binary, workload, path]
        done = subprocess.run(command, capture_output=True, text=True,
                              env=dict(os.environ, QORV_LOG="warn"))
    found = re.search(r"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not found:
        sys.exit(f"{workload} {path}: {done.stdout.strip()} {done.stderr.strip()[-500:]}")
    return int(found.group(1))


def parallel_runs():
    """As many runs at once as the cores and the memory allow: a run under
    callgrind of a 10 M-order workload holds up to about 1.4 GB; 2 GB each
    leaves room for the rest of the machine."""
    try:
        with open("/proc/meminfo") as f:
            available_kb = next(int(line.split()[1]) for line in f if line.startswith("MemAvailable:"))
    except (OSError, StopIteration, ValueError):
        return 1
    return max(1, min(os.cpu_count() or 1, available_kb // (2 * 1024 * 1024)))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed")
    binary, workloads = sys.argv[1], sys.argv[2:] or ["deep_1m", "shallow"]
    runs = [(w, p) for w in workloads for p in ("book", "engine")]
    with ThreadPoolExecutor(max_workers=parallel_runs()) as pool:
        counts = dict(zip(runs, pool.map(lambda run: instructions(binary, *run), runs)))
    print(f"{'workload':<16} {'book':>8} {'engine':>8} {'extra':>8} {'book/engine':>11}   (instructions per order)")
    for w in workloads:
        orders = ORDERS.get(w, 10_000_000)
        book, engine = counts[(w, "book")] / orders, counts[(w, "engine")] / orders
        print(f"{w:<16} {book:8.1f} {engine:8.1f} {engine - book:8.1f} {book / engine:11.2f}")


if __name__ == "__main__":
    main()
