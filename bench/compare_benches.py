"""Google Benchmark programs of two builds side by side, measured in one run:
each named benchmark program of the base build and of the new build, in
rounds that alternate which goes first; every figure is the median of its
rounds. Prints, per case, the time per iteration (real time, and the CPU
time of the timing thread) of each build and their ratio, with the load
average at the start and the end: on a busy machine single runs move by
tens of percent.

A benchmark that the base build lacks (one added after it) is built for it
with --base-commit: the commit's sources, with this tree's source of each
named benchmark and of bench_support.hpp put in, are configured and built
(RelWithDebInfo, only those benchmarks) under build/base-<commit>/, which
then serves as the base build dir; a later run reuses it, with the
benchmark sources as they are then.

  /usr/bin/python3 bench/compare_benches.py <base build dir> <new build dir> <bench> [<bench> ...]
      [--rounds 3] [--filter REGEX] [--min-time S] [--base-commit COMMIT]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]


def build_base(commit, benches):
    """A build of `commit` holding `benches`; its build dir."""
    root = SOURCE_DIR / "build" / f"base-{commit}"
    source, build = root / "src", root / "build"
    if not source.exists():
        source.mkdir(parents=True)
        archive = subprocess.run(["git", "-C", str(SOURCE_DIR), "archive", commit], check=True, capture_output=True)
        subprocess.run(["tar", "-x", "-C", str(source)], input=archive.stdout, check=True)
    # The same benchmark code on both sides: only the code it measures differs.
    for name in [f"{bench}.cpp" for bench in benches] + ["bench_support.hpp"]:
        (source / "bench" / name).write_bytes((SOURCE_DIR / "bench" / name).read_bytes())
    subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j", os.environ.get("JOBS", "4"), "--target", *benches],
                   check=True)
    return build


def run_bench(program, bench_filter, min_time):
    """{case name: (real ns, cpu ns)} of one run of the program."""
    command = [str(program), "--benchmark_format=json"]
    if bench_filter:
        command.append(f"--benchmark_filter={bench_filter}")
    if min_time:
        command.append(f"--benchmark_min_time={min_time}")
    out = subprocess.run(command, capture_output=True, text=True, timeout=3600, cwd=SOURCE_DIR)
    if out.returncode != 0:
        raise SystemExit(f"{program} failed ({out.returncode}):\n{out.stderr[-3000:]}")
    report = json.loads(out.stdout)
    cases = {}
    for case in report["benchmarks"]:
        if case.get("error_occurred"):
            raise SystemExit(f"{program}: {case['name']}: {case.get('error_message')}")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[case.get("time_unit", "ns")]
        cases[case["name"]] = (case["real_time"] * scale, case["cpu_time"] * scale)
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base", type=pathlib.Path)
    parser.add_argument("new", type=pathlib.Path)
    parser.add_argument("benches", nargs="+")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--filter", default="")
    parser.add_argument("--min-time", default="")
    parser.add_argument("--base-commit")
    args = parser.parse_args()

    base = args.base.resolve()
    missing = [b for b in args.benches if not (base / "bench" / b).exists()]
    if missing:
        if not args.base_commit:
            raise SystemExit(f"{base} has no {', '.join(missing)}: give --base-commit to build them for it")
        base = build_base(args.base_commit, args.benches)
    builds = {"base": base, "new": args.new.resolve()}

    print("load average at the start:", os.getloadavg(), flush=True)
    figures = {(name, bench): [] for name in builds for bench in args.benches}
    for r in range(args.rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for bench in args.benches:
            for name in order:
                figures[(name, bench)].append(run_bench(builds[name] / "bench" / bench, args.filter, args.min_time))
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr, flush=True)
    print("load average at the end:", os.getloadavg())

    print(f"medians of {args.rounds} rounds; base {builds['base']}, new {builds['new']}")
    print(f"{'case':72}{'base real':>12}{'new real':>12}{'new/base':>10}{'base cpu':>12}{'new cpu':>12}")
    for bench in args.benches:
        names = list(figures[("new", bench)][0])
        for case in names:
            row = {}
            for name in builds:
                runs = [f[case] for f in figures[(name, bench)] if case in f]
                row[name] = (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)) if runs \
                    else None
            base_fig, new_fig = row["base"], row["new"]
            if base_fig is None:
                print(f"{case:72}{'-':>12}{new_fig[0]:>10.0f}ns{'':>10}{'-':>12}{new_fig[1]:>10.0f}ns")
                continue
            print(f"{case:72}{base_fig[0]:>10.0f}ns{new_fig[0]:>10.0f}ns{new_fig[0] / base_fig[0]:>10.2f}"
                  f"{base_fig[1]:>10.0f}ns{new_fig[1]:>10.0f}ns")


if __name__ == "__main__":
    main()
