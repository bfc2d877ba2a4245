"""qorv-sweep run on this machine, end to end: a 2 x 2 x 2-seed sweep of the
shipped files with the built program, and one over the first minutes of the
trading day on the simulation's clock, their datasets read back with
DuckDB."""

import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

from e2e_support import SOURCE_DIR, clean_env
from sweep_support import (SUMMARY_COLUMNS, close, own_measures, query, run_folders, run_sweep, small_sweep,
                           standin_program, summaries)

PARAMETERS = ["agents", "lambda_b"]
FOLDERS = sorted(f"agents={a}/lambda_b={b}/seed={s}" for a in (200, 300) for b in (120, 240) for s in (1, 2))


def test_a_small_sweep_holds_every_run_once_each_summary_its_own_runs_and_a_second_invocation_runs_nothing(tmp_path):
    sweep = small_sweep(tmp_path)
    done = run_sweep(["run", str(sweep), "-j", "4"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "8 runs (2 values of agents x 2 values of lambda_b x 2 seeds)" in done.stderr
    assert "All 8 runs are done" in done.stderr
    out = tmp_path / "out"
    assert run_folders(out) == FOLDERS

    columns, rows = summaries(out)
    assert columns == PARAMETERS + SUMMARY_COLUMNS
    assert sorted(f"agents={r['agents']}/lambda_b={r['lambda_b']}/seed={r['seed']}" for r in rows) == FOLDERS
    measures = own_measures(out, PARAMETERS)
    for row in rows:
        key = f"agents={row['agents']}/lambda_b={row['lambda_b']}/seed={row['seed']}"
        own = measures[key]
        assert row["ticks"] == "2400"
        for column in ("orders", "trades"):
            assert row[column] == own[column], (key, column)
        for column in ("price_first", "price_last", "price_min", "price_max", "return_mean", "return_sd",
                       "return_kurtosis", "spread_mean"):
            assert close(row[column], own[column]), (key, column, row[column], own[column])
        assert float(row["wall_seconds"]) >= 0

    written = {p: p.stat().st_mtime_ns for p in out.glob("**/summary.parquet")}
    again = run_sweep(["run", str(sweep)], tmp_path)
    assert again.returncode == 0, again.stderr
    assert "8 done already, 0 to run" in again.stderr
    assert {p: p.stat().st_mtime_ns for p in out.glob("**/summary.parquet")} == written


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGKILL], ids=["SIGINT", "SIGKILL"])
def test_a_sweep_stopped_half_way_leaves_no_run_looking_done_and_goes_on_where_it_stopped(tmp_path, stop):
    sweep = small_sweep(tmp_path)
    out = tmp_path / "out"
    proc = subprocess.Popen([standin_program(), "run", str(sweep), "-j", "2"], cwd=tmp_path,
                            env=clean_env(QORV_STANDIN_SECONDS="2"), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while len(run_folders(out)) < 2 and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        assert len(run_folders(out)) >= 2, "no two runs done in 120 s"
        # Nor does a second invocation work on the sweep meanwhile: its runs read the plan.
        second = run_sweep(["run", str(sweep)], tmp_path, standin=True)
        assert second.returncode == 2, second.stderr
        assert f"another qorv-sweep works on the sweep in {out} now" in second.stderr, second.stderr
        proc.send_signal(stop)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if stop == signal.SIGINT:
        # Its runs under way have ended, and left nothing behind.
        assert proc.returncode == 128 + signal.SIGINT, err
        assert "Stopped by SIGINT" in err
        assert not any((out / ".sweep" / "work").iterdir())
    else:
        # Killed at once: its runs get SIGTERM from the kernel and end by
        # themselves, each taking its work away (the next invocation would
        # wait for them).
        assert proc.returncode == -signal.SIGKILL
        deadline = time.monotonic() + 30
        while any((out / ".sweep" / "work").iterdir()) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any((out / ".sweep" / "work").iterdir()), "the killed sweep's runs did not end"
    present = run_folders(out)
    assert 2 <= len(present) < 8, present
    for folder in present:
        assert (out / folder / "summary.parquet").exists(), folder

    again = run_sweep(["run", str(sweep), "-j", "4"], tmp_path, standin=True)
    assert again.returncode == 0, again.stderr
    assert f"{len(present)} done already, {8 - len(present)} to run" in again.stderr
    assert run_folders(out) == FOLDERS
    # Each run's log is the one try that completed it.
    for folder in FOLDERS:
        assert (out / folder / "run.log").read_text().count(" starts") == 1, folder


def test_a_failed_run_is_reported_with_its_logs_place_and_the_others_go_on(tmp_path):
    sweep = small_sweep(tmp_path)
    out = tmp_path / "out"
    done = run_sweep(["run", str(sweep), "-j", "3"], tmp_path, standin=True, QORV_STANDIN_FAIL="3")
    assert done.returncode == 1, done.stderr
    log = out / ".sweep" / "failed" / "3" / "run.log"
    line = next(n for n, text in enumerate(log.read_text().splitlines(), 1) if "Run failed" in text)
    assert (f"run 3 (agents=300 lambda_b=240 seed=1) failed: exit status 1; {log}:{line}: " in done.stderr
            and "Run failed: the stand-in was asked to fail" in done.stderr), done.stderr
    assert "7 of 8 runs done, 1 failed" in done.stderr
    assert len(run_folders(out)) == 7

    again = run_sweep(["run", str(sweep)], tmp_path, standin=True)
    assert again.returncode == 0, again.stderr
    assert "7 done already, 1 to run" in again.stderr
    assert run_folders(out) == FOLDERS
    assert not (out / ".sweep" / "failed" / "3").exists()


def test_done_runs_whose_files_a_power_cut_left_short_are_removed_and_run_again(tmp_path):
    # What the system's writeback can leave of a done run's files when the
    # power goes: a file empty, a file without its end.
    sweep = small_sweep(tmp_path)
    out = tmp_path / "out"
    done = run_sweep(["run", str(sweep), "-j", "4"], tmp_path, standin=True)
    assert done.returncode == 0, done.stderr
    damaged = {
        "agents=200/lambda_b=120/seed=1": "trade_records/trade_records_00001.parquet",
        "agents=300/lambda_b=240/seed=2": "run.json",
        "agents=200/lambda_b=240/seed=2": "summary.parquet",
    }
    for folder, name in damaged.items():
        file = out / folder / name
        file.write_bytes(b"" if name != "summary.parquet" else file.read_bytes()[:-10])
    whole = {p: p.stat().st_mtime_ns for p in out.glob("**/summary.parquet")
             if not any(str(p).startswith(str(out / f)) for f in damaged)}

    again = run_sweep(["run", str(sweep), "-j", "4"], tmp_path, standin=True)
    assert again.returncode == 0, again.stderr
    for folder, name in damaged.items():
        label = folder.replace("/", " ")
        assert re.search(rf"run \d+ \({label}\): {re.escape(str(out / folder / name))} is cut short; the run goes "
                         r"again", again.stderr), again.stderr
    assert "5 done already, 3 to run" in again.stderr
    assert "All 8 runs are done" in again.stderr
    assert run_folders(out) == FOLDERS
    # The whole runs were left as they were; the dataset reads back whole.
    assert {p: p.stat().st_mtime_ns for p in whole} == whole
    _, rows = summaries(out)
    assert len(rows) == 8

    third = run_sweep(["run", str(sweep)], tmp_path, standin=True)
    assert "8 done already, 0 to run" in third.stderr, third.stderr
    assert "cut short" not in third.stderr


# config/schedule_ticks.toml's day: its opening auction matches 5 simulated
# minutes in (tick 72,000), and continuous trading starts a second later.
OPENING_MATCH_US = 300 * 1_000_000
CONTINUOUS_US = 301 * 1_000_000


def test_a_sweep_runs_a_trading_day_on_the_simulations_clock_through_its_opening_match(tmp_path):
    # 80,000 ticks: the opening auction, its match and half a simulated
    # minute of continuous trading.
    sweep = small_sweep(tmp_path, engine="schedule_ticks.toml", ticks=80000, vary="agents = [200, 300]\n")
    done = run_sweep(["run", str(sweep), "-j", "4"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "All 4 runs are done" in done.stderr, done.stderr
    out = tmp_path / "out"
    folders = sorted(f"agents={a}/seed={s}" for a in (200, 300) for s in (1, 2))
    assert run_folders(out) == folders

    _, rows = summaries(out)
    measures = own_measures(out, ["agents"])
    assert sorted(f"agents={r['agents']}/seed={r['seed']}" for r in rows) == folders
    for row in rows:
        key = f"agents={row['agents']}/seed={row['seed']}"
        assert row["trades"] == measures[key]["trades"], key
        for column in ("price_first", "price_last", "price_min", "price_max", "spread_mean"):
            assert close(row[column], measures[key][column]), (key, column, row[column], measures[key][column])
        # The auctions' orders have no trade intent: the orders are the
        # trader's own count.
        sent = re.search(r"Simulation stopped .* order_counter=(\d+)", (out / key / "run.log").read_text())
        assert sent and row["orders"] == sent.group(1), (key, row["orders"])
    _, phases = query(f"""
        SELECT agents, seed, count(*) FILTER (WHERE timestamp < {OPENING_MATCH_US}) AS before_match,
               count(*) FILTER (WHERE timestamp = {OPENING_MATCH_US}) AS at_match,
               count(*) FILTER (WHERE timestamp >= {CONTINUOUS_US}) AS continuous
        FROM read_parquet('{out}/**/trade_records/*.parquet', hive_partitioning = true)
        WHERE result_code BETWEEN 1 AND 3 GROUP BY ALL""")
    # Each run's day: nothing trades while the auction collects, the match
    # trades at its very instant, and continuous trading follows.
    assert len(phases) == 4, phases
    for run in phases:
        assert run["before_match"] == "0" and int(run["at_match"]) > 0 and int(run["continuous"]) > 0, run


BAD = [
    ("an unknown key", dict(vary='"trader.agent_params.lambda" = [1, 2]\n'),
     ['key vary."trader.agent_params.lambda"', "the trader file has no key `agent_params.lambda`"]),
    ("a value the trader refuses", dict(vary='"trader.agent_params.lambda_b" = [240, -5000000000]\n'),
     ['key vary."trader.agent_params.lambda_b", value -5000000000', "the trader refuses its file"]),
    ("an empty list", dict(vary="agents = []\n"), ["key vary.agents", "an empty list of values runs nothing"]),
    ("a grid too large", dict(seeds="5001"), ["key vary: the grid of", "x 5001 seeds is more than 10000 runs",
                                               "--max-runs"]),
    ("too many seeds", dict(seeds="20000"), ["key sweep.seeds: 20000 seeds are more than 10000 runs"]),
    ("a trading day on the wall clock", dict(engine="schedule.toml"),
     [f"{SOURCE_DIR / 'config' / 'schedule.toml'}: qorv-sim refuses it", '[schedule] clock = "ticks"']),
]


@pytest.mark.parametrize("name,sweep_args,expected", BAD, ids=[case[0] for case in BAD])
def test_bad_sweep_files_are_refused_before_any_run_starts(tmp_path, name, sweep_args, expected):
    sweep = small_sweep(tmp_path, **sweep_args)
    done = run_sweep(["run", str(sweep)], tmp_path)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith(f"qorv-sweep: {sweep}: "), done.stderr
    for part in expected:
        assert part in done.stderr, done.stderr
    assert not (tmp_path / "out").exists()


def test_an_output_folder_of_another_sweep_is_refused_and_left_as_it_is(tmp_path):
    first = run_sweep(["run", str(small_sweep(tmp_path, seeds="1"))], tmp_path)
    assert first.returncode == 0, first.stderr
    out = tmp_path / "out"
    before = sorted(str(p) for p in out.rglob("*"))
    longer = run_sweep(["run", str(small_sweep(tmp_path, ticks=4800))], tmp_path)
    assert longer.returncode == 2, longer.stderr
    assert (f"qorv-sweep: {out} holds the results of another sweep (its runs last 2400 ticks, this sweep's 4800)"
            in longer.stderr), longer.stderr
    assert sorted(str(p) for p in out.rglob("*")) == before
