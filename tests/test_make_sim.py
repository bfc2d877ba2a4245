"""`make sim` as a user runs it, with the shipped configurations, only their
ports and data directory moved: qorv-sim for a seed and a length in ticks,
then what happened, the command that repeats the run and the market it
recorded, read back by DuckDB; and a run ended by Ctrl-C, whose recorded run
is closed and shown all the same."""

import json
import os
import re
import signal
import subprocess
import threading

import pytest

from e2e_support import clean_env, duckdb_rows, make_sim_command, shipped_configs, wait_for

TICKS = 24000


@pytest.fixture
def make_sim(tmp_path):
    """The `make sim` script's command line on copies of the shipped files,
    its working directory, and the data directory it records into."""
    data = tmp_path / "data"
    engine_config, trader_config, _ = shipped_configs(tmp_path, "recording.toml", data)
    work = tmp_path / "work"
    work.mkdir()
    return make_sim_command(engine_config, trader_config), work, data


def the_one_run(data):
    runs = list((data / "runs").iterdir())
    assert len(runs) == 1, runs
    assert json.loads((runs[0] / "manifest.json").read_text())["status"] == "closed"
    return runs[0]


def test_make_sim_shows_the_run_the_command_that_repeats_it_and_its_market(make_sim):
    command, work, data = make_sim
    done = subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300,
                          env=clean_env(SEED="11", TICKS=str(TICKS), RUN_SECONDS=None))
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    run = the_one_run(data)
    trades = duckdb_rows(run / "trade_records" / "*.parquet")
    intents = duckdb_rows(run / "trade_intents" / "*.parquet")

    assert f"for {TICKS} ticks of simulated time" in out
    assert re.search(rf"^qorv-sim finished: {len(intents)} orders, {len(trades)} trades, recorded in {run}$", out,
                     re.M), out
    assert re.search(rf"^seed: 11; this command repeats the run: make sim SEED=11 TICKS={TICKS} CONFIG=\S+$", out,
                     re.M), out
    assert f"Run directory: {run}" in out
    lines = out.splitlines()
    market = lines[lines.index("==== The market ===="):]
    assert market[1] == f"Trades: {len(trades)} (read back from trade_records/*.parquet)", out
    logs = list((work / "logs").glob("*/sim.log"))
    assert len(logs) == 1 and "\x1b[" not in logs[0].read_text(), logs


def test_a_make_sim_ended_by_ctrl_c_closes_its_run_and_still_shows_it(make_sim):
    command, work, data = make_sim
    # A group of its own, as a terminal's foreground job is, for Ctrl-C to reach.
    script = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
                              env=clean_env(SEED=None, TICKS=None, RUN_SECONDS="300"))
    # Its output is read on a thread of its own, so that a script that
    # falls silent ends the wait at its limit, saying what it wrote.
    seen = []

    def read():
        for line in script.stdout:
            seen.append(line)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        assert wait_for(lambda: any("Progress" in line for line in seen), 60), \
            "no progress line in 60 s; the script wrote:\n" + "".join(seen)
        os.killpg(script.pid, signal.SIGINT)
        script.wait(timeout=120)
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
        reader.join()
    out = "".join(seen)
    assert script.returncode == 0, out
    run = the_one_run(data)
    assert re.search(rf"^qorv-sim finished: \d+ orders, \d+ trades, recorded in {run}$", out, re.M), out
    assert re.search(r"^seed: \d+; the run reached tick \d+, and this command repeats it up to that tick: "
                     r"make sim SEED=\d+ TICKS=\d+ CONFIG=\S+$", out, re.M), out
    assert "==== The market ====" in out


STAND_IN = """#!/bin/sh
# qorv-sim's stand-in: its last line is written after it has ended, by a
# process of its own that still holds its output.
echo "2026-01-01T00:00:00.000000Z  INFO qorv_trader::model::base_model: Simulation stopped (one process)"
( sleep 1; echo "2026-01-01T00:00:01.000000Z  INFO qorv_sim: qorv-sim finished: 3 orders, 1 trades, no run recorded" ) &
exit 0
"""


def test_what_happened_is_read_from_the_log_once_everything_written_to_it_has_reached_it(make_sim, tmp_path):
    command, work, _ = make_sim
    build = tmp_path / "stand-in-build"
    (build / "sim").mkdir(parents=True)
    program = build / "sim" / "qorv-sim"
    program.write_text(STAND_IN)
    program.chmod(0o755)
    command = [command[0], command[1], str(build), *command[3:]]
    done = subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          env=clean_env(SEED="11", TICKS=str(TICKS), RUN_SECONDS=None))
    lines = done.stdout.splitlines()
    assert "==== What happened ====" in lines, done.stdout + done.stderr
    what_happened = lines[lines.index("==== What happened ===="):]
    assert "qorv-sim finished: 3 orders, 1 trades, no run recorded" in what_happened, done.stdout + done.stderr
