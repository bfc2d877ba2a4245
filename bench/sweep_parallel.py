#!/usr/bin/python3
"""Parallel efficiency of a sweep, and that its results are the runs' own.

Runs one sweep of RUNS runs (the shipped files, 4 values of
trader.agent_params.lambda_b x RUNS/4 seeds, TICKS ticks each) twice with the
same program, into two output folders: with --parallel PARALLEL, then one run
at a time (-j 1). Prints, for each, the orders of all runs (summed from the
summaries, read with DuckDB), the wall-clock time of the whole sweep and the
orders a second, then the ratio; then whether the two sweeps' rows agree:
every summary column but wall_seconds, and every recorded trade row of every
run (so each run's rows in the parallel sweep equal those of the same seed
and values run alone). The goal: a ratio of 6 or more for 32 runs on 8 cores.

With --before PROGRAM (another build's qorv-sweep), the same is done with it
in the same run, its sweeps beside this build's, and both ratios printed.

Two figures say what ratio this machine allows at all: the machine's own
ceiling, how much more work PARALLEL copies of a single-threaded CPU-bound
loop do than one (stress-ng's matrix product, the medians of 5 rounds of
2 s each way: cores that slow down when all are busy, or are shared, show
here); and how many cores a run keeps busy when it runs alone (the CPU time
of the one-at-a-time sweep's processes over its wall-clock time: the run's
main thread and its recording's writer threads work side by side). A run
that keeps C cores busy goes about ceiling / C times as fast in parallel,
before any contention of its own: an estimate, not a bound (the clock a
core runs at alone, and with all busy, differs between the loop and a run).
The length of a run counts too: a run's start and end (the process, its
files and their syncs) and the last runs of a parallel sweep ending unevenly
weigh less the longer the runs (--ticks 2400000: runs of about a second).

The ratio is printed as the product of two factors, which tell apart
what a run asks of the machine and what the machine gives: the cores the
parallel sweep keeps busy over those a run keeps busy alone (at most
PARALLEL over the latter: a run's writer threads, the sweep's tail and each
run's start and end), and the CPU time the runs take alone over what the
same runs take in parallel (1 where a core does as much work with all
cores busy as alone; below 1 where they slow each other down or the host
gives less).

With --rounds N every sweep is run N times, the rounds one after another
(each as above, its rows compared), and the ratios' median and range are
printed at the end: this machine's speed changes within minutes, and one
round of a long sweep can be a fifth off the next.

Usage: sweep_parallel.py [--runs 32] [--parallel 8] [--ticks 24000] [--rounds 1] [--keep DIR]
                         [--before PROGRAM]
The program comes from QORV_SWEEP_BIN (set by the build's wrapper of this
script); the machine should be otherwise idle (the load average is printed).
"""

import argparse
import os
import pathlib
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(os.environ.get("QORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE_DIR / "tests"))

from sweep_support import query, small_sweep  # noqa: E402


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def ceiling(parallel, rounds=5):
    """How much more work `parallel` copies of a CPU-bound loop do than one:
    the ratio of the medians over `rounds` rounds of one and the other, 2 s
    each, alternated (this machine's speed changes within minutes)."""
    def ops(copies):
        out = subprocess.run(["stress-ng", "--cpu", str(copies), "--cpu-method", "matrixprod", "-t", "2",
                              "--metrics-brief"], capture_output=True, text=True)
        found = re.search(r"\bcpu\s+(\d+)\s", out.stdout + out.stderr)
        if out.returncode != 0 or not found:
            sys.exit(f"stress-ng did not run: {out.stderr[-2000:]}")
        return int(found.group(1))
    ones, alls = zip(*[(ops(1), ops(parallel)) for _ in range(rounds)])
    return statistics.median(alls) / statistics.median(ones)


def run(program, sweep, parallel):
    env = {k: v for k, v in os.environ.items() if k != "QORV_LOG"}
    started = time.monotonic()
    cpu_before = children_cpu()
    done = subprocess.run([program, "run", str(sweep), "-j", str(parallel)], cwd=sweep.parent, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    seconds = time.monotonic() - started
    cores = (children_cpu() - cpu_before) / seconds
    if done.returncode != 0:
        sys.exit(f"{sweep.name} failed: {done.stderr[-3000:]}")
    out = sweep.parent / sweep.stem
    _, rows = query(f"SELECT * EXCLUDE (wall_seconds) FROM read_parquet('{out}/**/summary.parquet', "
                 "hive_partitioning = true) ORDER BY lambda_b, seed")
    orders = sum(int(r["orders"]) for r in rows)
    return out, rows, orders, seconds, cores


def same_trades(first, second):
    """The trade rows of two sweeps' outputs, compared by DuckDB itself (a
    long sweep's rows are more than fit in one JSON text): the rows of the
    first, and how many rows of either are not matched one for one in the
    other, each run's values and seed included."""
    def trades(out):
        return (f"SELECT lambda_b, seed, * EXCLUDE (lambda_b, seed) FROM read_parquet("
                f"'{out}/**/trade_records/*.parquet', hive_partitioning = true)")
    _, rows = query(f"SELECT (SELECT count(*) FROM ({trades(first)})) AS n, "
                    f"(SELECT count(*) FROM ({trades(first)} EXCEPT ALL {trades(second)})) + "
                    f"(SELECT count(*) FROM ({trades(second)} EXCEPT ALL {trades(first)})) AS unmatched")
    return int(rows[0]["n"]), int(rows[0]["unmatched"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=32)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--ticks", type=int, default=24000)
    parser.add_argument("--rounds", type=int, default=1,
                        help="measure every sweep this many times, in turn, and give the medians")
    parser.add_argument("--keep", type=pathlib.Path, help="write the sweeps here and keep them")
    parser.add_argument("--before", help="another build's qorv-sweep, measured the same way in the same run")
    args = parser.parse_args()
    if args.rounds < 1:
        sys.exit("--rounds takes 1 or more")
    program = os.environ.get("QORV_SWEEP_BIN")
    if not program:
        sys.exit("QORV_SWEEP_BIN is not set: run the build's wrapper, build/release/bench/sweep_parallel")
    programs = ([("before", args.before)] if args.before else []) + [("after" if args.before else "this", program)]
    print(f"load average before: {os.getloadavg()[0]:.2f}; {os.cpu_count()} cores")
    machine = ceiling(args.parallel)
    print(f"machine: {args.parallel} copies of a CPU-bound loop do {machine:.2f}x the work of one")
    ratios = {build: [] for build, _ in programs}
    alone_cores = {build: [] for build, _ in programs}
    cpu_factors = {build: [] for build, _ in programs}
    same = True
    with tempfile.TemporaryDirectory() as scratch:
        for round_number in range(1, args.rounds + 1):
            folder = args.keep or pathlib.Path(scratch)
            if args.rounds > 1 or not args.keep:
                folder = folder / f"round-{round_number}"
            if args.rounds > 1:
                print(f"round {round_number} of {args.rounds} (load average {os.getloadavg()[0]:.2f})")
            folder.mkdir(parents=True, exist_ok=True)
            results = {}
            # Each way of running goes for every program before the next way, so
            # that a change in the machine's load falls on both alike.
            for way, parallel in (("parallel", args.parallel), ("alone", 1)):
                for build, binary in programs:
                    name = f"{build}-{way}"
                    sweep = small_sweep(folder, ticks=args.ticks, seeds=str(args.runs // 4), output=name,
                                        name=f"{name}.toml",
                                        vary='"trader.agent_params.lambda_b" = [120, 240, 360, 480]\n')
                    out, rows, orders, seconds, cores = run(binary, sweep, parallel)
                    results[name] = (out, rows, orders / seconds, cores, cores * seconds)
                    print(f"{build:>6} {way:>8} (-j {parallel}): {len(rows)} runs, {orders} orders in {seconds:.1f} s: "
                          f"{orders / seconds:,.0f} orders/s; {cores:.2f} cores busy")
            for build, _ in programs:
                parallel, alone = results[f"{build}-parallel"], results[f"{build}-alone"]
                ratios[build].append(parallel[2] / alone[2])
                alone_cores[build].append(alone[3])
                # The same work both ways, so the ratio of the rates is
                # exactly this product.
                cpu_factor = alone[4] / parallel[4]
                cpu_factors[build].append(cpu_factor)
                print(f"{build}: ratio {parallel[2] / alone[2]:.2f} (goal: 6 or more for 32 runs on 8 cores); "
                      f"a run alone keeps {alone[3]:.2f} cores busy, so about {machine / alone[3]:.2f} here")
                print(f"{build}: ratio = cores busy {parallel[3]:.2f} / {alone[3]:.2f} alone = "
                      f"{parallel[3] / alone[3]:.2f}, times CPU time alone / in parallel {cpu_factor:.3f}")
                same_rows = parallel[1] == alone[1]
                count, unmatched = same_trades(parallel[0], alone[0])
                print(f"{build}: summary rows equal (all but wall_seconds): {same_rows}; "
                      f"trade rows equal ({count} rows): {unmatched == 0}")
                same = same and same_rows and unmatched == 0
            if not args.keep:
                # A long sweep's files are hundreds of megabytes: one round's at a time.
                shutil.rmtree(folder, ignore_errors=True)
        if args.rounds > 1:
            for build, _ in programs:
                cores = statistics.median(alone_cores[build])
                print(f"{build}: median ratio over {args.rounds} rounds {statistics.median(ratios[build]):.2f} "
                      f"({min(ratios[build]):.2f}-{max(ratios[build]):.2f}); a run alone keeps {cores:.2f} cores "
                      f"busy (median), so about {machine / cores:.2f} here; CPU time alone / in parallel "
                      f"{statistics.median(cpu_factors[build]):.3f} (median; "
                      f"{min(cpu_factors[build]):.3f}-{max(cpu_factors[build]):.3f})")
        print(f"load average after: {os.getloadavg()[0]:.2f}")
        return 0 if same else 1

if __name__ == "__main__":
    sys.exit(main())
