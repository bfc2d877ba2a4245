"""Two engine builds side by side, measured in one run: order ingest
(engine_ingest_proc: raw libzmq, feedback off, per_order feedback), the
lock-step pass with the trader (trader_lockstep_proc: the wait for the
engine's answer against a bare ZeroMQ echo's round trip, and the engine's
share of it), with --idle-seconds what a started engine costs and how fast it
answers when little comes (engine_idle_proc: CPU idle and at 10 orders/s, the
answer to an order after 200 ms of quiet, a bare lock-step round trip) and,
with --make-run, the orders per second of `make run`'s simulation.

Rounds interleave the two engines, each round in the other order, and every
figure is the median of its rounds; the benchmark programs of the second
build drive both engines, so only the engine differs. Everything runs under
taskset on --cpus when given. Noise on a busy machine moves single runs by tens of
percent: say what the load was (printed at the start and the end).

  /usr/bin/python3 bench/compare_engines.py <base build dir> <new build dir>
      [--rounds 3] [--orders 500000] [--no-ingest] [--lockstep-seconds 5] [--idle-seconds S]
      [--cpus LIST] [--make-run]
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]


def run(cmd, cpus, env=None):
    pinned = ["taskset", "-c", cpus] if cpus else []
    out = subprocess.run([*pinned, *cmd], capture_output=True, text=True, env=env, timeout=1800, cwd=SOURCE_DIR)
    if out.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    return out.stdout


def number(pattern, text):
    found = re.search(pattern, text)
    if not found:
        raise SystemExit(f"no match for {pattern!r} in:\n{text}")
    return float(found.group(1))


def ingest(bench_dir, engine, orders, cpus):
    text = run([str(bench_dir / "engine_ingest_proc"), str(orders), str(engine), "1"], cpus)
    return {
        "raw": number(r"raw libzmq PUSH/PULL \(tcp loopback\)\s+(\d+)", text),
        "off": number(r"engine, feedback off\s+(\d+)", text),
        "off_send": number(r"engine, feedback off.*sending took ([\d.]+) s", text),
        "per_order": number(r"engine, per_order full_lob\+trades feedback\s+(\d+)", text),
        "per_order_send": number(r"engine, per_order.*sending took ([\d.]+) s", text),
    }


def lockstep(bench_dir, engine, seconds, cpus):
    text = run([str(bench_dir / "trader_lockstep_proc"), str(seconds), str(engine)], cpus)
    return {
        "lockstep": number(r"lock-step with the engine: (\d+) orders/s", text),
        "pass_us": number(r"per pass ([\d.]+) us", text),
        "wait_us": number(r"waiting for the engine's answer ([\d.]+) us", text),
        "echo_us": number(r"same sockets and sizes: ([\d.]+) us per round trip", text),
        "echo_ratio": number(r"round trip, echo / engine: ([\d.]+)", text),
        "engine_us": number(r"engine's share per round trip: (-?[\d.]+) us", text),
    }


def idle(bench_dir, engine, seconds, cpus):
    text = run([str(bench_dir / "engine_idle_proc"), str(seconds), "1", str(engine)], cpus)
    return {
        "idle_pct": number(r"started, idle \(tick mode\), % of a core\s+([\d.]+)", text),
        "ten_pct": number(r"at 10 orders/s, % of a core\s+([\d.]+)", text),
        "pause_us": number(r"answer after 200 ms quiet, median us\s+([\d.]+)", text),
        "pause_p90_us": number(r"answer after 200 ms quiet, 90th pct us\s+([\d.]+)", text),
        "trip_us": number(r"bare lock-step round trip, median us\s+([\d.]+)", text),
    }


def make_run(build_dir, cpus):
    env = dict(os.environ, RUN_SECONDS=os.environ.get("RUN_SECONDS", "20"))
    text = run(["bash", "scripts/run_simulation.sh", str(build_dir), "config/recording.toml", "config/trader.toml"],
               cpus, env)
    return {"make_run": number(r"Simulation stopped \(ZMQ mode\).*rate=([\d.]+)", text)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base", type=pathlib.Path)
    parser.add_argument("new", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--orders", type=int, default=500_000)
    parser.add_argument("--no-ingest", action="store_true")
    parser.add_argument("--lockstep-seconds", type=float, default=5)
    parser.add_argument("--idle-seconds", type=float)
    # Unpinned by default: the ingest run keeps eight or more threads busy
    # (engine, intake, two I/O threads each side, sender, reader), and
    # squeezing them onto fewer cores measures the squeeze.
    parser.add_argument("--cpus", default="")
    parser.add_argument("--make-run", action="store_true")
    args = parser.parse_args()

    bench_dir = args.new.resolve() / "bench"
    builds = {"base": args.base.resolve(), "new": args.new.resolve()}
    figures = {name: [] for name in builds}
    print("load at start:", os.getloadavg())
    for r in range(args.rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for name in order:
            engine = builds[name] / "engine" / "qorv-engine"
            got = {} if args.no_ingest else ingest(bench_dir, engine, args.orders, args.cpus)
            got.update(lockstep(bench_dir, engine, args.lockstep_seconds, args.cpus))
            if args.idle_seconds:
                got.update(idle(bench_dir, engine, args.idle_seconds, args.cpus))
            if args.make_run:
                got.update(make_run(builds[name], args.cpus))
            figures[name].append(got)
            print(f"round {r + 1} {name}: " + ", ".join(f"{k} {v:g}" for k, v in got.items()), flush=True)
    print("load at end:", os.getloadavg())

    med = {name: {k: statistics.median(f[k] for f in rounds) for k in rounds[0]} for name, rounds in figures.items()}
    rows = []
    if args.no_ingest:
        print(f"\nmedians of {args.rounds} rounds")
    else:
        raw = statistics.median(f["raw"] for rounds in figures.values() for f in rounds)
        print(f"\nmedians of {args.rounds} rounds, {args.orders} orders; raw libzmq PUSH/PULL {raw:,.0f} msgs/s "
              "(median of every round of both)")
        rows += [
            ("feedback off, orders/s", "off", lambda v: f"{v:,.0f} ({v / raw:.2f}x raw)"),
            ("  sender needed, s", "off_send", lambda v: f"{v:.3f}"),
            ("per_order, orders/s", "per_order", lambda v: f"{v:,.0f} ({v / raw:.2f}x raw)"),
            ("  sender needed, s", "per_order_send", lambda v: f"{v:.3f}"),
        ]
    print(f"{'':34}{'base':>22}{'new':>22}")
    rows += [
        ("lock-step, orders/s", "lockstep", lambda v: f"{v:,.0f}"),
        ("lock-step pass, us", "pass_us", lambda v: f"{v:.1f}"),
        ("  waiting for the answer, us", "wait_us", lambda v: f"{v:.1f}"),
        ("  bare echo round trip, us", "echo_us", lambda v: f"{v:.1f}"),
        ("  echo / engine", "echo_ratio", lambda v: f"{v:.2f}"),
        ("  engine's share, us", "engine_us", lambda v: f"{v:.1f}"),
    ]
    if args.idle_seconds:
        rows += [
            ("started idle, % of a core", "idle_pct", lambda v: f"{v:.2f}"),
            ("10 orders/s, % of a core", "ten_pct", lambda v: f"{v:.2f}"),
            ("answer after 200 ms quiet, us", "pause_us", lambda v: f"{v:.0f}"),
            ("  90th percentile, us", "pause_p90_us", lambda v: f"{v:.0f}"),
            ("bare lock-step trip, us", "trip_us", lambda v: f"{v:.1f}"),
        ]
    if args.make_run:
        rows.append(("make run, orders/s", "make_run", lambda v: f"{v:,.0f}"))
    for label, key, show in rows:
        print(f"{label:34}{show(med['base'][key]):>22}{show(med['new'][key]):>22}")


if __name__ == "__main__":
    main()
