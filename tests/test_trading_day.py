"""The simulated trading day with the shipped files, the engine and the trader
as processes: its recorded trades agree with the agents' books, and every
session lets the population trade.

While a call auction collects, the engine takes no cancels. An agent's order
whose withdrawal it refused is still live, and the auction's match may fill
it: the trader keeps it, offers its share no second time meanwhile, and
withdraws it again once cancels are taken. Replayed from the starting
holdings, the day's trades then never sell a share its seller does not
hold, and the trader settles every fill against an order it knows."""
# ctest: slow

import re

from e2e_support import make_run, moved, read_parquet, shipped_configs, unheld_sales

AGENTS = 200  # qorv-trader's --agents default, which make run keeps
MATCH_US = 6_000_000  # the opening match of the test's day, 00:00:06
CONTINUOUS_US = 7_000_000  # and its continuous trading, 00:00:07


def clock(seconds):
    return f"{seconds // 3600:02}:{seconds % 3600 // 60:02}:{seconds % 60:02}"


def recorded_day(tmp_path, first_auction="call_collect_display", auction_seconds=MATCH_US // 1_000_000):
    """Copies of config/schedule.toml and config/trader.toml with their ports
    moved, recording on (trade records) into tmp_path/data, and a day at
    speed 1: the opening auction of the kind given for `auction_seconds`, the
    match for a second, then continuous trading: (engine copy, trader copy,
    data). The engine's clock loses what a pass exceeds of 100 ms of the day:
    at the sample's speed 10 a pass of more than 10 ms, as a busy machine
    gives, slows the day down and leaves it short of where the run was to
    take it; at speed 1 only a pass of more than 100 ms does."""
    engine_config, trader_config, _ = shipped_configs(tmp_path, "schedule.toml")
    data = tmp_path / "data"
    match, continuous = clock(auction_seconds), clock(auction_seconds + 1)
    text = moved(engine_config.read_text(), [
        ("enabled = false\n", f'enabled = true\ndata_dir = "{data}"\ntrade_records = {{ enabled = true }}\n'),
        ("speed = 10.0\n", "speed = 1.0\n"),
        ('start = "00:00:00"\nend = "00:05:00"\nauction = "call_collect_display"',
         f'start = "00:00:00"\nend = "{match}"\nauction = "{first_auction}"'),
        ('start = "00:05:00"\nend = "00:05:01"', f'start = "{match}"\nend = "{continuous}"'),
        ('start = "00:05:01"\nend = "01:00:00"', f'start = "{continuous}"\nend = "01:00:00"'),
    ])
    engine_config.write_text(text)
    return engine_config, trader_config, data


def run_day(tmp_path, engine_config, trader_config, seconds):
    """The `make run` script on the copies for `seconds`: (its output lines,
    the trader's log)."""
    work = tmp_path / "work"
    done = make_run(engine_config, trader_config, work, seconds + 180, RUN_SECONDS=str(seconds))
    (trader_log,) = (work / "logs").glob("*/trader.log")
    return done.stdout.splitlines(), trader_log.read_text()


def test_the_recorded_day_sells_only_shares_their_sellers_hold(tmp_path):
    engine_config, trader_config, data = recorded_day(tmp_path)
    # The opening auction collects for 6 s; the run goes 13 s into
    # continuous trading.
    lines, trader_log = run_day(tmp_path, engine_config, trader_config, 20)

    (run,) = (data / "runs").iterdir()
    fills, unheld = unheld_sales(run, AGENTS)
    assert not unheld, f"{len(unheld)} of {len(fills)} fills sell a share the seller did not hold: {unheld[:3]}"
    misses = [line for line in trader_log.splitlines() if "pending cleanup miss" in line]
    assert not misses, f"{len(misses)} fills settled against no known order: {misses[:3]}"

    stamps = [int(row["timestamp"]) for row in
              read_parquet(run / "trade_records" / "*.parquet", "--columns", "timestamp")["rows"]]
    assert not [t for t in stamps if t < MATCH_US], "trades while the auction collected"
    at_match = sum(1 for t in stamps if MATCH_US <= t < CONTINUOUS_US)
    continuous = sum(1 for t in stamps if t >= CONTINUOUS_US)
    day = lines[lines.index("==== The trading day ===="):]
    # Every share is on offer at most once: the match sells each at most once.
    assert 0 < at_match <= AGENTS, (at_match, continuous, day)
    assert continuous > 0, (at_match, continuous, day)
    assert any(re.fullmatch(rf"  00:00:06  CallMatch +call auction matches +{at_match} trades?", line)
               for line in day), day


def test_a_silent_auction_answers_every_order_and_the_population_trades_on(tmp_path):
    # The auction outlasts the run, however long the trader takes to see its
    # feedback live before its four seconds begin.
    engine_config, trader_config, _ = recorded_day(tmp_path, "call_collect_silent", auction_seconds=60)
    seconds = 4
    lines, trader_log = run_day(tmp_path, engine_config, trader_config, seconds)

    # Still collecting when the run ends, every order answered: the trader
    # never waited out its patience.
    day = lines[lines.index("==== The trading day ===="):]
    assert re.fullmatch(r"  00:00:00  CallCollectSilent +call auction collects orders +0 trades", day[2]), day
    assert re.fullmatch(r"The run ended at \S+ of the day, in CallCollectSilent, after 0 trades\.", day[3]), day
    assert "No feedback for the last order" not in trader_log
    stopped = re.search(r"Simulation stopped \(ZMQ mode\) .* order_counter=(\d+)", trader_log)
    assert stopped, trader_log[-2000:]
    # Hundreds a second where an unanswered trader manages one: a bound far
    # below either, for a loaded machine.
    assert int(stopped.group(1)) >= 50 * seconds, stopped.group(0)
