"""Two builds' agent model side by side, measured in one run: each build's
trader_model_bench, rounds interleaved (each round in the other order), every
figure the median of its rounds. Per population: orders and decisions a
second of the no-engine pass, scheduler events a second of the advances
alone, and the state encoding's time per pass, alone and with the
settlement of the pass's frame. A case only one of the two
benchmarks has is left out; to compare a build from before the encoding
cases, build that tree with this tree's bench/trader_model_bench.cpp.
Noise on a busy machine moves single runs by tens of percent: the load is
printed at the start and the end.

  /usr/bin/python3 bench/compare_trader_models.py <base build dir> <new build dir> [--rounds 5]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess


def measure(build):
    """{case: {figure: value}} of one run of the build's model benchmark."""
    out = subprocess.run([str(build / "bench" / "trader_model_bench"), "--benchmark_format=json"],
                         capture_output=True, text=True, timeout=1800, check=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if "orders" in b:
            figures[b["name"]] = {"orders/s": b["orders"], "decisions/s": b["decisions"]}
        elif "passes" in b:
            figures[b["name"]] = {"ns/pass": b["cpu_time"]}
        elif "sched_events" in b:
            figures[b["name"]] = {"events/s": b["sched_events"]}
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base", type=pathlib.Path)
    parser.add_argument("new", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    builds = {"base": args.base.resolve(), "new": args.new.resolve()}
    runs = {name: [] for name in builds}
    print("load at start:", os.getloadavg(), flush=True)
    for r in range(args.rounds):
        for name in builds if r % 2 == 0 else reversed(builds):
            runs[name].append(measure(builds[name]))
        print(f"round {r + 1} of {args.rounds} done, load {os.getloadavg()[0]:.2f}", flush=True)
    print("load at end:", os.getloadavg())
    cases = [c for c in runs["new"][0] if c in runs["base"][0]]
    print(f"\nmedian of {args.rounds} rounds (lowest, highest); new / base")
    for case in cases:
        for figure in runs["new"][0][case]:
            values = {name: [run[case][figure] for run in runs[name]] for name in builds}
            base, new = (statistics.median(values[name]) for name in builds)
            print(f"  {case:36} {figure:12}"
                  + "".join(f"{name} {statistics.median(v):>12,.1f} ({min(v):,.1f}, {max(v):,.1f})  "
                            for name, v in values.items())
                  + f"{new / base:.2f}x")


if __name__ == "__main__":
    main()
