#!/usr/bin/python3
"""qorv-sim against the networked lock-step, on the same seeded runs, both
recording, and where qorv-sim's time per order goes.

For each number of agents (--agents, default 200 and 10,000, each run for its
own length in ticks, --ticks, default 24,000 and 7,200) and each place of the
recorded data (--locations: "disk", a folder under the system's temporary
directory, and "tmpfs", one under /dev/shm), runs the same seeded run both
ways, in --rounds rounds interleaved (one of each way per round, which goes
first alternating by round):
  - networked: a fresh qorv-engine with the shipped config/recording.toml
    (only its ports and data directory moved) and qorv-trader --seed N
    --ticks T --agents A with the shipped config/trader.toml, lock-step over
    ZeroMQ on 127.0.0.1;
  - qorv-sim with the same two files, seed, ticks and agents.
Each run's orders and orders a second are those its trading loop logs when it
ends ("Simulation stopped ... order_counter=N rate=R ord/s": the same loop,
the same clock, in both programs), checked against the orders its recorded
run holds (trade intents, one per order, counted by DuckDB). Prints for each
number of agents and place the median and range of each way's orders a
second over the rounds and the ratio of the medians; then the same over each
whole process (networked: the trader from its start to its exit, with the
engine up before it; qorv-sim: its start to its exit, with its set-up and the
closing of the recorded run). The load average at the start and at the end,
and a warning when the machine was busy: the figures are only worth
comparing on a machine otherwise idle.

Then, unless --no-perf, the cost per order by step of one more qorv-sim run
for each number of agents (data on the first place): `perf record` samples
it (CPU clock, call stacks unwound by DWARF; nothing in the program changes)
and each sample of the main thread goes to a step by the functions on its
stack (STEPS below). The main thread runs the lock-step and is what limits
it; each step's microseconds per order are its share of the main thread's
samples times the main thread's CPU time (as the samples count it: perf's
own cost of taking them is in it), over the orders (set-up and closing
shown apart from the trading loop's steps). The recording's writer threads,
which run beside it, are shown apart too.

Usage: sim_vs_networked [--rounds 3] [--seed 42] [--agents 200,10000] [--ticks 24000,7200]
                        [--locations disk,tmpfs] [--no-perf]
The programs come from QORV_BUILD_DIR (set by the build's wrapper of this
script, build/release/bench/sim_vs_networked); perf comes from PATH.
"""

import argparse
import collections
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple

SOURCE_DIR = pathlib.Path(os.environ.get("QORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE_DIR / "tests"))

from e2e_support import clean_env, recorded_pair_run, shipped_configs  # noqa: E402
from sweep_support import query  # noqa: E402

LOCATIONS = {"disk": pathlib.Path(tempfile.gettempdir()), "tmpfs": pathlib.Path("/dev/shm")}

# The trading loop's last words, the same in both programs.
LOOP_END = re.compile(r"Simulation stopped \(.*\) wall_elapsed=\S+ time_passed=\d+ order_counter=(\d+) "
                      r"rate=(\d+) ord/s")
SIM_FINISHED = re.compile(r"qorv-sim finished: (\d+) orders")

# Where qorv-sim's main thread spends its time, step by step: (step, the
# functions whose presence on a sample's stack puts the sample in it). A
# sample goes to the first step, in this order, that names any function on
# its stack, so a step that runs inside another comes before it: the
# recording's hand-over and the engine's monitoring inside the engine's
# pass, the scheduler's bookkeeping for a fill inside settling the feedback.
# A sample of the trading loop that names none is "other" (the loop's own
# work); one without the loop on its stack is set-up or closing. Stacks show
# the functions the compiler kept, so a function it folded into its caller
# counts for the caller's step ("other" when that is the loop).
TRADING_LOOP = re.compile(r"qorv::trader::run_zmq_loop")
STEPS = [
    ("recording hand-over to the writers", [r"qorv::engine::flush_persistence_(batches|now)"]),
    ("monitor snapshot (trader's pass, engine's update)",
     [r"qorv::trader::publish_pass_snapshot", r"qorv::engine::publish_monitor_update"]),
    ("feedback decode", [r"qorv::trader::read_feedback_frame", r"qorv::trader::decode_feedback"]),
    ("order encode and decode",
     [r"qorv::sim::engine_order", r"qorv::trader::encode_submit_order", r"qorv::engine::decode_order_input"]),
    ("engine's pass (matching, rows, feedback encode)", [r"qorv::engine::main_loop_pass"]),
    ("settling the feedback", [r"qorv::trader::settle_feedback"]),
    ("system state encoding", [r"qorv::trader::encode_system_state"]),
    ("agents' decision (scheduler advance, agent step)",
     [r"qorv::trader::next_event_and_advance", r"qorv::trader::agent_step"]),
]
OTHER = "other"
OUTSIDE = "set-up and closing (outside the trading loop)"
STEP_PATTERNS = [(step, re.compile("|".join(f"(?:{p})" for p in patterns))) for step, patterns in STEPS]
# The recording's writer threads, by the names they give themselves.
WRITER_THREAD = re.compile(r"persist-")
# Samples wanted of each profiled run, for shares good to a few per cent.
PERF_SAMPLES = 20000


class Run(NamedTuple):
    orders: int
    loop_rate: float  # orders a second of the trading loop, as it logs them
    seconds: float  # of the whole process

    @property
    def process_rate(self):
        return self.orders / self.seconds


def loop_figures(output, who):
    """(orders, orders a second) from the trading loop's last line."""
    found = LOOP_END.search(output)
    if not found:
        raise SystemExit(f"{who}: no 'Simulation stopped ... order_counter=N rate=R ord/s' line in its output")
    return int(found.group(1)), int(found.group(2))


def recorded_orders(run_dir):
    _, rows = query(f"SELECT count(*) AS n FROM read_parquet('{run_dir}/trade_intents/*.parquet')")
    return int(rows[0]["n"])


def sim_command(build, directory, data, seed, ticks, agents):
    engine_config, trader_config, _ = shipped_configs(directory, "recording.toml", data)
    return [str(build / "sim" / "qorv-sim"), "--engine-config", str(engine_config), "--config", str(trader_config),
            "--seed", str(seed), "--ticks", str(ticks), "--agents", str(agents)]


def run_sim(command, directory, wrapper=()):
    """qorv-sim's output and its wall-clock seconds from start to exit."""
    started = time.monotonic()
    done = subprocess.run([*wrapper, *command], cwd=directory, env=clean_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=3600)
    seconds = time.monotonic() - started
    (directory / "sim.log").write_text(done.stdout + done.stderr)
    if done.returncode != 0:
        raise SystemExit(f"qorv-sim failed ({done.returncode}): {done.stdout[-2000:]}{done.stderr[-2000:]}")
    return done.stdout, seconds


def one_run(way, build, place, seed, ticks, agents):
    """One run, recording under `place`."""
    with tempfile.TemporaryDirectory(prefix=f"qorv-{way}-", dir=place) as scratch:
        directory = pathlib.Path(scratch)
        data = directory / "data"
        if way == "networked":
            try:
                seconds, output, run_dir = recorded_pair_run(
                    build / "engine" / "qorv-engine", build / "trader" / "qorv-trader", directory, data,
                    ["--seed", seed, "--ticks", ticks, "--agents", agents])
            except RuntimeError as failure:
                raise SystemExit(f"networked run: {failure}")
        else:
            output, seconds = run_sim(sim_command(build, directory, data, seed, ticks, agents), directory)
            (run_dir,) = (data / "runs").iterdir()
        orders, rate = loop_figures(output, way)
        recorded = recorded_orders(run_dir)
        if recorded != orders:
            print(f"  ! {way}, {agents} agents, {place}: {orders} orders sent but {recorded} recorded")
        return Run(orders, rate, seconds)


def spread(values):
    return f"{statistics.median(values):>9,.0f} ({min(values):,.0f}-{max(values):,.0f})"


def print_table(title, results, figure):
    print(f"\n{title}")
    print(f"{'agents':>6}  {'data':<6}{'networked orders/s':>32}{'qorv-sim orders/s':>36}{'ratio':>9}")
    for (agents, location), by_way in results.items():
        networked = [figure(r) for r in by_way["networked"]]
        sim = [figure(r) for r in by_way["sim"]]
        ratio = statistics.median(sim) / statistics.median(networked)
        print(f"{agents:>6}  {location:<6}{spread(networked):>32}{spread(sim):>36}{ratio:>8.1f}x")


def perf_works(folder):
    """None when perf can sample a program here, else why not."""
    try:
        done = subprocess.run(["perf", "record", "-q", "--no-buildid-cache", "-o", str(folder / "probe.data"), "--",
                               "true"],
                              capture_output=True, text=True, timeout=60)
    except OSError as error:
        return str(error)
    if done.returncode != 0:
        return done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit status {done.returncode}"
    return None


def samples(perf_data):
    """Each sample as (pid, tid, thread name, period in ns of CPU time, the
    functions on its stack), and what perf lost of them (empty when
    nothing)."""
    script = subprocess.run(["perf", "script", "-i", str(perf_data), "--no-inline", "-F",
                             "comm,pid,tid,period,ip,sym"], capture_output=True, text=True, timeout=600)
    lost = re.search(r"lost \d+ chunks", script.stderr)
    found = []
    for block in script.stdout.split("\n\n"):
        lines = block.strip("\n").splitlines()
        head = re.match(r"^(.*?)\s+(\d+)/(\d+)\s+(\d+)\s*$", lines[0]) if lines else None
        if head:
            frames = [line.strip().split(" ", 1)[-1] for line in lines[1:]]
            found.append((int(head.group(2)), int(head.group(3)), head.group(1), int(head.group(4)), frames))
    return found, lost.group(0) if lost else ""


def step_of(frames):
    if not any(TRADING_LOOP.match(frame) for frame in frames):
        return OUTSIDE
    for step, pattern in STEP_PATTERNS:
        if any(pattern.match(frame) for frame in frames):
            return step
    return OTHER


def profile(build, folder, seed, ticks, agents, unsampled):
    """Prints the cost per order by step of one qorv-sim run under perf,
    beside `unsampled`, the same run's qorv-sim figures without perf."""
    expected_seconds = statistics.median(r.seconds for r in unsampled)
    frequency = max(1000, min(20000, int(PERF_SAMPLES / max(expected_seconds, 1e-3))))
    directory = folder / f"perf-{agents}"
    directory.mkdir()
    perf_data = directory / "perf.data"
    output, _ = run_sim(sim_command(build, directory, directory / "data", seed, ticks, agents), directory,
                        wrapper=["perf", "record", "-q", "--no-buildid-cache", "-e", "task-clock", "-F",
                                 str(frequency), "--call-graph", "dwarf", "-m", "8M", "-o", str(perf_data), "--"])
    finished = SIM_FINISHED.search(output)
    if not finished:
        raise SystemExit("qorv-sim under perf: no 'qorv-sim finished: N orders' line in its output")
    orders = int(finished.group(1))
    taken, lost = samples(perf_data)
    # The main thread's id is the process's. A sample stands for its period
    # of the thread's CPU time.
    by_step = collections.Counter()
    beside = collections.Counter()
    for pid, tid, name, period, frames in taken:
        if tid == pid:
            by_step[step_of(frames)] += period
        else:
            beside["the recording's writer threads" if WRITER_THREAD.match(name) else "others"] += period
    main_cpu = sum(by_step.values())
    if not main_cpu:
        print(f"\n{agents} agents: perf took no sample of the main thread")
        return
    main_samples = sum(1 for pid, tid, *_ in taken if pid == tid)
    per_order_us = main_cpu / orders / 1000
    print(f"\ncost per order by step, qorv-sim, {agents} agents, {ticks} ticks, seed {seed}: {orders:,} orders, "
          f"{main_samples:,} samples of the main thread at {frequency}/s" + (f" (perf {lost})" if lost else ""))

    def line(what, share):
        print(f"  {what:<52}{share * per_order_us:>8.2f} us  {share:>6.1%}")

    for step in [s for s, _ in STEPS] + [OTHER]:
        line(step, by_step[step] / main_cpu)
    # Taking a sample costs the sampled thread time too: the loop's own
    # figure without perf shows how much of it the figures above hold.
    loop_us = 1e6 / statistics.median(r.loop_rate for r in unsampled)
    print(f"  {'':<52}{'-' * 8}")
    line(f"the trading loop (without perf: {loop_us:.2f} us)", 1 - by_step[OUTSIDE] / main_cpu)
    line(OUTSIDE, by_step[OUTSIDE] / main_cpu)
    for what in ("the recording's writer threads", "others"):
        print(f"  {'beside it, ' + what:<52}{beside[what] / orders / 1000:>8.2f} us")


def per_agents(text, agents, what):
    values = [int(v) for v in text.split(",")]
    if len(values) == 1:
        values *= len(agents)
    if len(values) != len(agents):
        raise SystemExit(f"--{what} gives {len(values)} values for {len(agents)} numbers of agents")
    return dict(zip(agents, values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--agents", default="200,10000", help="numbers of agents, comma-separated")
    parser.add_argument("--ticks", default="24000,7200", help="the run's length for each number of agents")
    parser.add_argument("--locations", default="disk,tmpfs", help="where the runs record: disk, tmpfs")
    parser.add_argument("--no-perf", action="store_true", help="skip the cost per order by step")
    args = parser.parse_args()
    build = os.environ.get("QORV_BUILD_DIR")
    if not build:
        sys.exit("QORV_BUILD_DIR is not set: run the build's wrapper, build/release/bench/sim_vs_networked")
    build = pathlib.Path(build)
    agents_list = [int(a) for a in args.agents.split(",")]
    ticks = per_agents(args.ticks, agents_list, "ticks")
    locations = args.locations.split(",")
    if args.rounds < 1 or any(loc not in LOCATIONS for loc in locations):
        sys.exit(f"--rounds must be 1 or more and --locations a list of {', '.join(LOCATIONS)}")

    load_start = os.getloadavg()[0]
    print(f"load average at the start: {load_start:.2f}; {os.cpu_count()} cores")
    for location in locations:
        kind = subprocess.run(["stat", "-f", "-c", "%T", str(LOCATIONS[location])], capture_output=True,
                              text=True).stdout.strip()
        print(f"{location}: {LOCATIONS[location]} ({kind})")
    results = collections.defaultdict(lambda: {"networked": [], "sim": []})
    for round_number in range(args.rounds):
        ways = ("networked", "sim") if round_number % 2 == 0 else ("sim", "networked")
        for agents in agents_list:
            for location in locations:
                for way in ways:
                    run = one_run(way, build, LOCATIONS[location], args.seed, ticks[agents], agents)
                    results[(agents, location)][way].append(run)
                    print(f"round {round_number + 1}, {agents} agents, {location}, {way}: {run.orders:,} orders, "
                          f"{run.loop_rate:,.0f} orders/s ({run.process_rate:,.0f} over the whole process)",
                          flush=True)
    for (agents, location), by_way in results.items():
        if len({r.orders for r in by_way["networked"] + by_way["sim"]}) != 1:
            print(f"  ! {agents} agents, {location}: the runs' orders differ for one seed")

    print(f"\nseed {args.seed}; " + ", ".join(f"{a} agents for {ticks[a]} ticks" for a in agents_list)
          + f"; {args.rounds} rounds")
    print_table("orders a second of the trading loop, as each program logs it: median (range)", results,
                lambda r: r.loop_rate)
    print_table("orders a second of the whole process: median (range)", results, lambda r: r.process_rate)

    if not args.no_perf:
        with tempfile.TemporaryDirectory(prefix="qorv-perf-", dir=LOCATIONS[locations[0]]) as scratch:
            folder = pathlib.Path(scratch)
            unusable = perf_works(folder)
            if unusable:
                print(f"\nperf does not work here ({unusable}): no cost per order by step")
            for agents in [] if unusable else agents_list:
                profile(build, folder, args.seed, ticks[agents], agents, results[(agents, locations[0])]["sim"])

    load_end = os.getloadavg()[0]
    print(f"\nload average at the end: {load_end:.2f}")
    # A lock-step run keeps two cores busy at the most (trader and engine),
    # plus its writers now and then.
    if load_start > 1.0 or load_end > 3.0:
        print(f"WARNING: the machine was busy (load {load_start:.2f} at the start, {load_end:.2f} at the end, "
              f"{os.cpu_count()} cores): these figures are provisional; run again alone on the machine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
