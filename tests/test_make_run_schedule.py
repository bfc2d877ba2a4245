"""The README's trading day, `make run CONFIG=config/schedule.toml`, as it is
written (no RUN_SECONDS), with the shipped files: only their ports moved.
The run lasts into the day's continuous trading, past the opening auction's
match, trades in both, and its summary of the day agrees with what the engine
reports;
RUN_SECONDS still sets the length, and the summary shows where it left the
day."""
# ctest: slow

import re

from e2e_support import make_run, shipped_configs


def seconds_of(clock):
    hours, minutes, seconds = clock.split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


def run_schedule_example(tmp_path, run_seconds):
    """The `make run` script on copies of config/schedule.toml and
    config/trader.toml: (its output lines, engine copy, trader copy, working
    directory)."""
    engine_config, trader_config, _ = shipped_configs(tmp_path, "schedule.toml")
    work = tmp_path / "work"
    done = make_run(engine_config, trader_config, work, 300, RUN_SECONDS=run_seconds)
    return done.stdout.splitlines(), engine_config, trader_config, work


def test_the_readme_schedule_example_trades_at_the_opening_match_and_runs_into_continuous_trading(tmp_path):
    lines, engine_config, trader_config, work = run_schedule_example(tmp_path, None)

    # The sample day's continuous trading starts at 00:05:01, 30.1 s after
    # Start at speed 10; the run goes 20 s past it.
    (log,) = (work / "logs").glob("*/trader.log")
    assert (f"Running qorv-trader with {trader_config} for 51s: until 20s into continuous trading, which starts "
            f"at 00:05:01 of the simulated day, 30.1s in at speed 10 (log: {log.relative_to(work)})") in lines, lines
    engine = [line for line in lines if line.startswith("engine: state ")]
    assert len(engine) == 1, lines
    total = int(re.fullmatch(r"engine: state Stopped, (\d+) trades, .*", engine[0]).group(1))

    day = lines[lines.index("==== The trading day ===="):]
    assert day[1] == "The sessions the engine went through, from the simulated time each began:", day
    # The engine's clock loses whatever a pass exceeds of 100 ms of the day
    # (10 ms of wall-clock time at speed 10), so a busy machine slows the day
    # down; it only has to keep to three fifths of its speed to see the
    # opening match and continuous trading.
    ended = re.fullmatch(r"The run ended at (\S+) of the day, in (\S+), after (\d+) trades?\.", day[-3])
    assert ended, day
    assert seconds_of(ended.group(1)) >= seconds_of("00:05:01"), \
        f"the day reached only {ended.group(1)} in 51 s, {seconds_of(ended.group(1)) / 510:.0%} of its speed: {day}"
    rows = [re.fullmatch(r"  (\S+)  (\S+) +(.+?) +(\d+) trades?", line) for line in day[2:5]]
    assert all(rows), day
    assert [row.group(1, 2, 3) for row in rows] == [
        ("00:00:00", "CallCollectDisplay", "call auction collects orders"),
        ("00:05:00", "CallMatch", "call auction matches"),
        ("00:05:01", "Continuous", "continuous trading"),
    ], day
    collected, matched, continuous = (int(row.group(4)) for row in rows)
    assert collected == 0, day
    assert matched > 0, f"the opening auction matched nothing: {day}"
    # The trader goes on past the order that the engine drops during the
    # match, which it never answers.
    assert continuous > 0, f"continuous trading made no trade: {day}"
    assert collected + matched + continuous == total, (day, engine)

    # The last update before the trader's Stop, which holds every trade.
    assert day[5] == ended.group(0) and ended.group(2, 3) == ("Continuous", str(total)), day
    assert day[6:] == ["", f"Recording is off in {engine_config}: no run recorded"], day


def test_run_seconds_sets_the_length_and_the_day_shows_where_the_run_left_it(tmp_path):
    lines, engine_config, trader_config, work = run_schedule_example(tmp_path, "2")

    (log,) = (work / "logs").glob("*/trader.log")
    assert f"Running qorv-trader with {trader_config} for 2s (log: {log.relative_to(work)})" in lines, lines
    day = lines[lines.index("==== The trading day ===="):]
    assert day[2] == "  00:00:00  CallCollectDisplay  call auction collects orders  0 trades", day
    ended = re.fullmatch(r"The run ended at (\S+) of the day, in CallCollectDisplay, after 0 trades\.", day[3])
    assert ended and 0 < seconds_of(ended.group(1)) < seconds_of("00:05:00"), day
    assert "engine: state Stopped, 0 trades, 0 bid and 0 ask levels left in the book" in lines, lines
