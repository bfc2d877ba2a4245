"""Repeatable runs with the shipped files: `make run`'s script with the
engine's config/recording.toml and config/trader.toml, only their ports and
the data directory moved, run for a length in simulated ticks. A run without
a seed logs the one it drew; that seed and the same length record the same
rows in every column of the three streams, even on a machine with a busy
process per core and an engine paused past the trader's one-second patience;
another seed records other rows. The rows are read back by DuckDB, apart from
the engine's own Parquet code."""
# ctest: slow
# ctest: alone

import json
import re
import subprocess
import time

import pytest
import zmq

from e2e_support import BusyMachine, clean_env, duckdb_rows, engine_request, make_run_command, shipped_configs

TICKS = 48000  # 200 s of simulated time
STREAMS = ("trade_intents", "lob_snapshots", "trade_records")
REPEAT = re.compile(r"^seed: (\d+); this command repeats the run: make run SEED=(\d+) TICKS=(\d+)(?: CONFIG=\S+)?$",
                    re.M)


def recorded_rows(data):
    """Every row of the three streams of the one run under `data`."""
    runs = list((data / "runs").iterdir())
    assert len(runs) == 1, runs
    assert json.loads((runs[0] / "manifest.json").read_text())["status"] == "closed"
    return {stream: duckdb_rows(runs[0] / stream / "*.parquet") for stream in STREAMS}


def make_run(tmp_path, name, seed=None, pause_engine=False):
    """`make run TICKS=… [SEED=…]` on its own copies of the shipped files:
    (what it printed, the trader's log, the rows it recorded). With
    `pause_engine` the engine is paused for 1.5 s once the trader trades."""
    directory = tmp_path / name
    directory.mkdir()
    data = directory / "data"
    engine_config, trader_config, ports = shipped_configs(directory, "recording.toml", data)
    command = make_run_command(engine_config, trader_config)
    work = directory / "work"
    work.mkdir()
    env = clean_env(TICKS=str(TICKS), SEED=None if seed is None else str(seed), RUN_SECONDS=None)
    proc = subprocess.Popen(command, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        if pause_engine:
            control = ports[3]
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    status = engine_request(control, "GetStatus").get("Status", {})
                except zmq.Again:  # the engine is not up yet
                    status = {}
                if status.get("total_trades", 0) > 200:
                    break
                time.sleep(0.05)
            else:
                pytest.fail("the trader never traded")
            assert "Ok" in engine_request(control, "Pause")
            time.sleep(1.5)
            assert "Ok" in engine_request(control, "Resume")
        stdout, _ = proc.communicate(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, stdout
    trader_logs = list((work / "logs").glob("*/trader.log"))
    assert len(trader_logs) == 1, trader_logs
    return stdout, trader_logs[0].read_text(), recorded_rows(data)


def test_the_seed_and_the_length_in_ticks_repeat_every_recorded_row(tmp_path):
    first_out, first_log, first = make_run(tmp_path, "first")
    # The run drew its seed, and says how to repeat it.
    drawn = re.search(r"Random draws seeded seed=(\d+) source=entropy", first_log)
    assert drawn, first_log[:3000]
    repeat = REPEAT.search(first_out)
    assert repeat, first_out
    seed = int(drawn.group(1))
    assert (int(repeat.group(1)), int(repeat.group(2)), int(repeat.group(3))) == (seed, seed, TICKS)
    assert "Simulated time limit reached" in first_log
    assert "The engine runs in tick mode and answers every order" in first_log
    assert len(first["trade_records"]) > 500, len(first["trade_records"])

    # The same seed and length on a loaded machine, with the engine paused
    # past the trader's patience in the middle of the run.
    with BusyMachine():
        again_out, again_log, again = make_run(tmp_path, "again", seed=seed, pause_engine=True)
    assert f"Random draws seeded seed={seed} source=--seed" in again_log
    assert "No feedback for the last order after 1 s of waiting: waiting on" in again_log, again_log[-3000:]
    assert "going on without it" not in again_log
    for stream in STREAMS:
        assert len(again[stream]) == len(first[stream]), stream
        differing = [i for i, (a, b) in enumerate(zip(first[stream], again[stream])) if a != b]
        assert not differing, (stream, differing[:3], first[stream][differing[0]], again[stream][differing[0]])

    # Another seed, other rows.
    _, _, other = make_run(tmp_path, "other", seed=seed ^ 1)
    assert other["trade_intents"] != first["trade_intents"]
