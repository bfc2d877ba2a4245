"""The trading day on the simulation's clock with the shipped files, the engine
and the trader as processes: `make run`'s script with config/schedule_ticks.toml
and config/trader.toml, only their ports and the data directory moved and the
day made shorter with the same shape (81 simulated seconds instead of 65
minutes, so that a run takes seconds; bench/trading_day_proc runs the whole
day). The day is run whole, twice with the same seed, the second time on a
machine that stress-ng keeps busy on every core: the same rows in the three
streams, read back by DuckDB; every phase in order with trades at both
matches and in continuous trading; the books replay from the starting
holdings."""
# ctest: slow
# ctest: alone

import os
import re
import signal
import subprocess
import time

from e2e_support import duckdb_rows, make_run, read_parquet, shipped_configs, unheld_sales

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


class LoadedMachine:
    """stress-ng busy on every core, from the moment all its workers run
    until the block ends."""

    def __enter__(self):
        cores = os.cpu_count()
        self.proc = subprocess.Popen(["stress-ng", "--cpu", str(cores), "--quiet"], start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while (running := self.workers()) < cores:
            assert self.proc.poll() is None, f"stress-ng ended with {self.proc.returncode}"
            assert time.monotonic() < deadline, f"{running} of {cores} stress-ng workers running after 30 s"
            time.sleep(0.05)
        return self

    def workers(self):
        """The processes of stress-ng's session besides stress-ng itself."""
        count = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.proc.pid:
                continue
            try:
                count += os.getsid(int(entry)) == self.proc.pid
            except OSError:
                pass
        return count

    def __exit__(self, *exc):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def run_day(tmp_path, name):
    """`make run SEED=…` of the short day on its own copies of the shipped
    files: (its output lines, the trader's log, the run directory, the engine
    copy)."""
    directory = tmp_path / name
    directory.mkdir()
    data = directory / "data"
    engine_config, trader_config, _ = shipped_configs(directory, "schedule_ticks.toml", data)
    text = engine_config.read_text()
    engine_config.write_text(text[:text.index("# Opening auction")] + SHORT_DAY)
    work = directory / "work"
    done = make_run(engine_config, trader_config, work, 600, SEED=str(SEED))
    (trader_log,) = (work / "logs").glob("*/trader.log")
    (run,) = (data / "runs").iterdir()
    return done.stdout.splitlines(), trader_log.read_text(), run, engine_config


def test_the_day_on_the_simulations_clock_runs_every_phase_and_repeats_row_for_row_from_its_seed(tmp_path):
    lines, trader_log, run, engine_config = run_day(tmp_path, "first")

    assert f"seed: {SEED}; this command repeats the run: make run SEED={SEED} CONFIG={engine_config}" in lines, lines
    assert "The engine's trading day follows this trader's clock and answers every order" in trader_log
    assert "Trading day over: its last session has ended sim_time=" in trader_log
    assert "day_end=19440" in trader_log
    assert "going on without it" not in trader_log
    misses = [line for line in trader_log.splitlines() if "pending cleanup miss" in line]
    assert not misses, f"{len(misses)} fills settled against no known order: {misses[:3]}"
    fills, unheld = unheld_sales(run, AGENTS)
    assert not unheld, f"{len(unheld)} of {len(fills)} fills sell a share the seller did not hold: {unheld[:3]}"

    # Every phase in order, each from its session's start; the matches trade
    # at their boundaries' very instant.
    day = lines[lines.index("==== The trading day ===="):]
    rows = [re.fullmatch(r"  (\S+)  (\S+) +(.+?) +(\d+) trades?", line) for line in day[2:8]]
    assert all(rows), day
    assert [row.group(1, 2) for row in rows] == [
        ("00:00:00", "CallCollectDisplay"), ("00:00:20", "CallMatch"), ("00:00:21", "Continuous"),
        ("00:01:00", "CallCollectDisplay"), ("00:01:20", "CallMatch"), ("00:01:21.0", "Closed"),
    ], day
    counts = [int(row.group(4)) for row in rows]
    stamps = [int(row["timestamp"]) for row in
              read_parquet(run / "trade_records" / "*.parquet", "--columns", "timestamp")["rows"]]
    at_open = sum(1 for t in stamps if t == 20 * SECOND_US)
    continuous = sum(1 for t in stamps if 21 * SECOND_US <= t < 60 * SECOND_US)
    at_close = sum(1 for t in stamps if t == 80 * SECOND_US)
    assert (at_open, continuous, at_close) == (counts[1], counts[2], counts[4]), (day, len(stamps))
    assert at_open > 0 and continuous > 0 and at_close > 0, day
    assert counts[0] == counts[3] == counts[5] == 0, day
    assert len(stamps) == sum(counts), day
    assert re.fullmatch(rf"The run ended at 00:01:21\.0 of the day, in Closed, after {len(stamps)} trades\.",
                        day[8]), day

    first = {stream: duckdb_rows(run / stream / "*.parquet") for stream in STREAMS}
    with LoadedMachine():
        _, again_log, again_run, _ = run_day(tmp_path, "again")
    assert f"Random draws seeded seed={SEED} source=--seed" in again_log
    for stream in STREAMS:
        again = duckdb_rows(again_run / stream / "*.parquet")
        assert len(again) == len(first[stream]), stream
        differing = [i for i, (a, b) in enumerate(zip(first[stream], again)) if a != b]
        assert not differing, (stream, differing[:3], first[stream][differing[0]], again[differing[0]])
