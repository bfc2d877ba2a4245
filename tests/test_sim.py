"""qorv-sim, the engine and the trader in one process, beside the two
programs over ZeroMQ: for a seed and a length in ticks it records the same
rows, in every column of the three streams, as qorv-engine with
`qorv-trader --seed N --ticks N` on a fresh engine, with 200 agents and with
10,000, each with the shipped files (only their ports and data directory
moved); another seed records other rows; a run ended by SIGTERM or Ctrl-C is
closed and reads back whole. The rows are read back by DuckDB, apart from the
engine's own Parquet code."""
# ctest: slow

import json
import re
import signal
import subprocess
import time

import pytest

from e2e_support import clean_env, duckdb_rows, program, read_parquet, shipped_configs, wait_for_port

STREAMS = ("trade_intents", "lob_snapshots", "trade_records")
# (agents, ticks): a few thousand orders with 200 agents, some 25,000 with
# 10,000, each in seconds over ZeroMQ.
LENGTHS = {200: 24000, 10000: 2400}
SEEDS = (7, 42)
FINISHED = re.compile(r"qorv-sim finished: (\d+) orders, (\d+) trades, recorded in (\S+)$", re.M)


def recorded_rows(data):
    """Every row of the three streams of the one run under `data`, closed."""
    runs = list((data / "runs").iterdir())
    assert len(runs) == 1, runs
    assert json.loads((runs[0] / "manifest.json").read_text())["status"] == "closed"
    return {stream: duckdb_rows(runs[0] / stream / "*.parquet") for stream in STREAMS}


def networked_run(directory, agents, seed, ticks):
    """The rows that qorv-engine records on its own, fresh, for qorv-trader
    with this seed and length."""
    data = directory / "data"
    engine_config, trader_config, ports = shipped_configs(directory, "recording.toml", data)
    with open(directory / "engine.log", "wb") as log:
        engine = subprocess.Popen([program("qorv-engine"), "--config", str(engine_config)], cwd=directory,
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=clean_env())
    try:
        wait_for_port(ports[3])
        trader = subprocess.run([program("qorv-trader"), "--config", str(trader_config), "--agents", str(agents),
                                 "--seed", str(seed), "--ticks", str(ticks)], cwd=directory,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, env=clean_env(),
                                timeout=300)
        assert trader.returncode == 0, trader.stdout[-3000:]
        assert "Simulated time limit reached" in trader.stdout
        # SIGTERM closes the engine's run, as Ctrl-C does.
        engine.send_signal(signal.SIGTERM)
        assert engine.wait(timeout=30) == 0, (directory / "engine.log").read_text()[-3000:]
    finally:
        if engine.poll() is None:
            engine.kill()
            engine.wait()
    return recorded_rows(data)


def sim_run(directory, agents, seed, ticks):
    """qorv-sim's rows for this seed and length, and what it printed."""
    data = directory / "data"
    engine_config, trader_config, _ = shipped_configs(directory, "recording.toml", data)
    sim = subprocess.run([program("qorv-sim"), "--engine-config", str(engine_config), "--config",
                          str(trader_config), "--agents", str(agents), "--seed", str(seed), "--ticks", str(ticks)],
                         cwd=directory, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=clean_env(),
                         timeout=300)
    assert sim.returncode == 0, sim.stdout[-3000:] + sim.stderr[-3000:]
    return recorded_rows(data), sim.stdout


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i, x, y
    return None


@pytest.mark.parametrize("agents", sorted(LENGTHS))
def test_qorv_sim_records_the_rows_of_engine_and_trader_over_zeromq_and_another_seed_others(tmp_path, agents):
    ticks = LENGTHS[agents]
    by_seed = {}
    for seed in SEEDS:
        run_dir = tmp_path / f"seed-{seed}"
        (run_dir / "networked").mkdir(parents=True)
        (run_dir / "sim").mkdir()
        networked = networked_run(run_dir / "networked", agents, seed, ticks)
        sim, printed = sim_run(run_dir / "sim", agents, seed, ticks)
        assert f"Random draws seeded seed={seed} source=--seed" in printed
        assert "The engine runs in tick mode and answers every order" in printed
        assert "Simulated time limit reached" in printed
        finished = FINISHED.search(printed)
        assert finished, printed[-3000:]
        for stream in STREAMS:
            assert len(sim[stream]) == len(networked[stream]), (seed, stream, len(sim[stream]),
                                                                len(networked[stream]))
            assert first_difference(sim[stream], networked[stream]) is None, (
                seed, stream, first_difference(sim[stream], networked[stream]))
        # What it says it did is what it recorded.
        assert int(finished.group(1)) == len(sim["trade_intents"]) == len(sim["lob_snapshots"])
        assert int(finished.group(2)) == len(sim["trade_records"])
        assert len(sim["trade_records"]) > 100, len(sim["trade_records"])
        by_seed[seed] = sim
    assert by_seed[SEEDS[0]]["trade_intents"] != by_seed[SEEDS[1]]["trade_intents"]


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_a_run_stopped_by_a_signal_is_closed_and_reads_back_whole(tmp_path, stop):
    data = tmp_path / "data"
    engine_config, trader_config, _ = shipped_configs(tmp_path, "recording.toml", data)
    log_path = tmp_path / "sim.log"
    with open(log_path, "wb") as log:
        sim = subprocess.Popen([program("qorv-sim"), "--engine-config", str(engine_config), "--config",
                                str(trader_config), "--agents", "200", "--seconds", "300"], cwd=tmp_path,
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=clean_env())
    try:
        # Its first progress line: the run has been trading for a while.
        deadline = time.monotonic() + 60
        while "Progress" not in log_path.read_text() and time.monotonic() < deadline and sim.poll() is None:
            time.sleep(0.05)
        assert "Progress" in log_path.read_text(), log_path.read_text()[-3000:]
        sim.send_signal(stop)
        assert sim.wait(timeout=60) == 0, log_path.read_text()[-3000:]
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.wait()
    printed = log_path.read_text()
    assert f"{signal.Signals(stop).name} received" in printed
    assert "Stop asked for: ending the run" in printed
    finished = FINISHED.search(printed)
    assert finished, printed[-3000:]
    runs = list((data / "runs").iterdir())
    assert [str(run) for run in runs] == [finished.group(3)]
    assert json.loads((runs[0] / "manifest.json").read_text())["status"] == "closed"
    # Every file of every stream, read by DuckDB: two columns of each are
    # enough to count its rows and read its pages, at a tenth of the time of
    # every column of some hundred thousand rows.
    counted = {stream: len(read_parquet(runs[0] / stream / "*.parquet", "--columns", columns)["rows"])
               for stream, columns in (("trade_intents", "sequence,order_id"), ("lob_snapshots", "sequence,bid_prices"),
                                       ("trade_records", "sequence,trade_id"))}
    assert int(finished.group(1)) == counted["trade_intents"] == counted["lob_snapshots"] > 1000, counted
    assert int(finished.group(2)) == counted["trade_records"], counted
