"""Two builds' engine and trader side by side, measured in one run: the
lock-step orders per second of `make run`'s simulation (config/recording.toml,
config/trader.toml, recording on) for --seconds of wall-clock time each. The
new build runs twice a round: as `make run` runs it, and as a repeatable run
(a seed and a length in ticks too long to reach, so that its wall-clock limit
ends it, and the trader waits for every answer as in any run with a length
in ticks).

Rounds interleave the builds, each round in the other order; every figure is
the median of its rounds. Each run has its own ports and a temporary data
directory. Noise on a busy machine moves single runs by tens of percent: say
what the load was (printed at the start and the end).

  /usr/bin/python3 bench/compare_traders.py <base build dir> <new build dir> [--rounds 5] [--seconds 10]
"""

import argparse
import os
import pathlib
import re
import socket
import statistics
import subprocess
import tempfile
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]


def free_ports(n):
    sockets = [socket.socket() for _ in range(n)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def configs(directory):
    """Copies of the shipped engine and trader files on free ports, recording
    under `directory`."""
    order, feedback, monitor, control = free_ports(4)
    engine = (SOURCE_DIR / "config" / "recording.toml").read_text()
    for old, new in ((5555, order), (5556, feedback), (5557, monitor), (5558, control)):
        engine = engine.replace(f"127.0.0.1:{old}\"", f"127.0.0.1:{new}\"")
    engine = engine.replace('data_dir = "./data"', f'data_dir = "{directory / "data"}"')
    trader = (SOURCE_DIR / "config" / "trader.toml").read_text()
    for key, port in (("order_port", order), ("feedback_port", feedback), ("control_port", control)):
        trader = re.sub(rf"(?m)^{key} = \d+", f"{key} = {port}", trader)
    (directory / "engine.toml").write_text(engine)
    (directory / "trader.toml").write_text(trader)
    return directory / "engine.toml", directory / "trader.toml", control


def simulation(build, seconds, extra):
    """The orders per second of one run of the build's trader against its
    engine."""
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        engine_config, trader_config, control = configs(directory)
        env = dict(os.environ, NO_COLOR="1")
        env.pop("QORV_LOG", None)
        engine = subprocess.Popen([str(build / "engine" / "qorv-engine"), "--config", str(engine_config)],
                                  cwd=directory, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", control), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.02)
            trader = subprocess.run([str(build / "trader" / "qorv-trader"), "--config", str(trader_config),
                                     "--seconds", str(seconds), *extra],
                                    cwd=directory, env=env, capture_output=True, text=True, timeout=seconds + 120)
        finally:
            engine.terminate()
            engine.wait(timeout=60)
        found = re.search(r"Simulation stopped \(ZMQ mode\).* rate=(\d+) ord/s", trader.stdout)
        if trader.returncode != 0 or not found:
            raise SystemExit(f"the trader of {build} failed:\n{trader.stdout[-3000:]}\n{trader.stderr}")
        return float(found.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base", type=pathlib.Path)
    parser.add_argument("new", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()

    runs = {
        "base": (args.base.resolve(), []),
        "new": (args.new.resolve(), []),
        "new, seed and ticks": (args.new.resolve(), ["--seed", "1", "--ticks", "9000000000000000000"]),
    }
    figures = {name: [] for name in runs}
    print("load at start:", os.getloadavg(), flush=True)
    for r in range(args.rounds):
        order = list(runs) if r % 2 == 0 else list(reversed(runs))
        for name in order:
            build, extra = runs[name]
            figures[name].append(simulation(build, args.seconds, extra))
            print(f"round {r + 1} {name}: {figures[name][-1]:,.0f} orders/s", flush=True)
    print("load at end:", os.getloadavg())
    print(f"\nlock-step orders/s over {args.seconds:g} s, median of {args.rounds} rounds (lowest, highest)")
    for name, values in figures.items():
        print(f"  {name:22}{statistics.median(values):>10,.0f}   ({min(values):,.0f}, {max(values):,.0f})")


if __name__ == "__main__":
    main()
