"""The trading day on the simulation's clock with the shipped files: `make
run`'s script (the engine and the trader as processes over ZeroMQ) and `make
sim`'s (qorv-sim) with config/schedule_ticks.toml and config/trader.toml, only
their ports and the data directory moved and the day made shorter with the
same shape (81 simulated seconds instead of 65 minutes, so that a run takes
seconds; bench/trading_day.py runs the whole day). The day is run whole with
one seed: every phase in order, with trades at both matches and in continuous
trading, and the books replay from the starting holdings; the same seed
again, on a machine that stress-ng keeps busy on every core, and in
qorv-sim, records the same rows in the three streams, read back by DuckDB."""
# ctest: slow
# ctest: alone

import re

import pytest

from e2e_support import (BusyMachine, duckdb_rows, make_run, make_sim_command, read_parquet, shipped_configs,
                         unheld_sales)

AGENTS = 200  # qorv-trader's --agents default, which make run keeps
SEED = 20261216
STREAMS = ("trade_intents", "lob_snapshots", "trade_records")
SECOND_US = 1_000_000
# The sample day's shape: an opening auction collecting with its indicative
# shown, its match, continuous trading, a closing auction and its match,
# which empties the book at the day's end.
SHORT_DAY = "".join(
    f'[[schedule.sessions]]\nstart = "{start}"\nend = "{end}"\nauction = "{auction}"\n{extra}\n'
    for start, end, auction, extra in (
        ("00:00:00", "00:00:20", "call_collect_display", ""),
        ("00:00:20", "00:00:21", "call_match", ""),
        ("00:00:21", "00:01:00", "continuous", ""),
        ("00:01:00", "00:01:20", "call_collect_display", ""),
        ("00:01:20", "00:01:21", "call_match", "clear_on_end = true\n"),
    ))


class Day:
    """One whole short day run by `make run` (or `make sim`) with SEED: what
    the script printed, the log of the trader's loop, the recorded run."""

    def __init__(self, directory, sim=False):
        directory.mkdir(exist_ok=True)
        data = directory / "data"
        engine_config, trader_config, _ = shipped_configs(directory, "schedule_ticks.toml", data)
        text = engine_config.read_text()
        engine_config.write_text(text[:text.index("# Opening auction")] + SHORT_DAY)
        work = directory / "work"
        command = make_sim_command(engine_config, trader_config) if sim else None
        done = make_run(engine_config, trader_config, work, 600, command=command, SEED=str(SEED))
        (log,) = (work / "logs").glob("*/sim.log" if sim else "*/trader.log")
        (self.run,) = (data / "runs").iterdir()
        self.lines = done.stdout.splitlines()
        self.log = log.read_text()
        self.engine_config = engine_config

    def summary(self):
        return self.lines[self.lines.index("==== The trading day ===="):][:9]

    def rows(self):
        return {stream: duckdb_rows(self.run / stream / "*.parquet") for stream in STREAMS}


@pytest.fixture(scope="module")
def first(tmp_path_factory):
    return Day(tmp_path_factory.mktemp("first"))


def test_the_day_on_the_simulations_clock_runs_every_phase_at_its_instant_and_its_books_replay(first):
    assert (f"seed: {SEED}; this command repeats the run: make run SEED={SEED} CONFIG={first.engine_config}"
            in first.lines), first.lines
    assert "The engine's trading day follows this trader's clock and answers every order" in first.log
    assert "Trading day over: its last session has ended sim_time=" in first.log
    assert "day_end=19440" in first.log
    assert "going on without it" not in first.log
    misses = [line for line in first.log.splitlines() if "pending cleanup miss" in line]
    assert not misses, f"{len(misses)} fills settled against no known order: {misses[:3]}"
    fills, unheld = unheld_sales(first.run, AGENTS)
    assert not unheld, f"{len(unheld)} of {len(fills)} fills sell a share the seller did not hold: {unheld[:3]}"

    # Every phase in order, from its session's start; the matches trade at
    # their boundaries' very instant.
    day = first.summary()
    rows = [re.fullmatch(r"  (\S+)  (\S+) +(.+?) +(\d+) trades?", line) for line in day[2:8]]
    assert all(rows), day
    assert [row.group(1, 2) for row in rows] == [
        ("00:00:00", "CallCollectDisplay"), ("00:00:20", "CallMatch"), ("00:00:21", "Continuous"),
        ("00:01:00", "CallCollectDisplay"), ("00:01:20", "CallMatch"), ("00:01:21", "Closed"),
    ], day
    counts = [int(row.group(4)) for row in rows]
    stamps = [int(row["timestamp"]) for row in
              read_parquet(first.run / "trade_records" / "*.parquet", "--columns", "timestamp")["rows"]]
    at_open = sum(1 for t in stamps if t == 20 * SECOND_US)
    continuous = sum(1 for t in stamps if 21 * SECOND_US <= t < 60 * SECOND_US)
    at_close = sum(1 for t in stamps if t == 80 * SECOND_US)
    assert (at_open, continuous, at_close) == (counts[1], counts[2], counts[4]), (day, len(stamps))
    assert at_open > 0 and continuous > 0 and at_close > 0, day
    assert counts[0] == counts[3] == counts[5] == 0, day
    assert len(stamps) == sum(counts), day
    assert day[8] == f"The run ended at 00:01:21.0 of the day, in Closed, after {len(stamps)} trades.", day


def assert_same_rows(first, again):
    expected = first.rows()
    for stream, rows in again.rows().items():
        assert len(rows) == len(expected[stream]), stream
        differing = [i for i, (a, b) in enumerate(zip(expected[stream], rows)) if a != b]
        assert not differing, (stream, differing[:3], expected[stream][differing[0]], rows[differing[0]])


def test_the_same_seed_on_a_loaded_machine_records_the_same_rows(first, tmp_path):
    with BusyMachine():
        again = Day(tmp_path)
    assert f"Random draws seeded seed={SEED} source=--seed" in again.log
    assert again.summary() == first.summary()
    assert_same_rows(first, again)


def test_qorv_sim_runs_the_same_day_with_the_same_rows(first, tmp_path):
    sim = Day(tmp_path, sim=True)
    assert (f"seed: {SEED}; this command repeats the run: make sim SEED={SEED} CONFIG={sim.engine_config}"
            in sim.lines), sim.lines
    assert "Trading day over: its last session has ended sim_time=" in sim.log
    assert sim.summary() == first.summary()
    assert_same_rows(first, sim)
