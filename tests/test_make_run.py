"""`make run` as a user runs it, with the shipped configurations: the engine
with config/recording.toml and the trader with config/trader.toml for 20 s,
only their ports and the data directory moved to temporary ones. The market
they recorded is read back from the Parquet trade records by DuckDB, apart
from the engine's own Parquet code, and must be a market: many of its orders
traded, every price positive and near the trader's starting fundamental
value."""
# ctest: slow
# ctest: alone

import json
import re
import tomllib

import pytest

from e2e_support import SOURCE_DIR, duckdb_rows, make_run, shipped_configs, unheld_sales

SECONDS = 20
AGENTS = 200  # qorv-trader's --agents default, which make run keeps


def js_number(value):
    """A price as the summary prints it: the shortest form, no ".0"."""
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def what_the_logs_say(work):
    """For a run that fell short: the trader's seed, progress, warnings and
    summary, and the engine's warnings, which tell a slow machine from a
    stalled run and let it be repeated."""
    wanted = re.compile(r"Random draws seeded|Progress|WARN|ERROR|Simulation stopped|limit reached")
    said = []
    for log in sorted((work / "logs").glob("*/*.log")):
        lines = [line for line in log.read_text().splitlines() if wanted.search(line)]
        said += [f"{log.name}: {line}" for line in lines[:40]]
    return "\n".join(said)


@pytest.fixture
def shipped_run(tmp_path):
    """Runs the `make run` script on copies of the shipped files; gives its
    output, its working directory and the data directory."""
    data = tmp_path / "data"
    engine_config, trader_config, _ = shipped_configs(tmp_path, "recording.toml", data)
    work = tmp_path / "work"
    done = make_run(engine_config, trader_config, work, SECONDS + 120, RUN_SECONDS=str(SECONDS))
    return done.stdout, work, data


def test_the_shipped_files_make_a_market_and_the_run_shows_it(shipped_run):
    stdout, work, data = shipped_run
    with open(SOURCE_DIR / "config" / "trader.toml", "rb") as f:
        init_vt = tomllib.load(f)["data_interface"]["init_Vt"]

    runs = list((data / "runs").iterdir())
    assert len(runs) == 1, runs
    run = runs[0]
    manifest = json.loads((run / "manifest.json").read_text())
    assert manifest["status"] == "closed"
    rows = [row for parquet in sorted((run / "trade_records").glob("*.parquet")) for row in duckdb_rows(parquet)]
    rows.sort(key=lambda row: int(row["trade_id"]))
    prices = [row["price"] for row in rows]

    # A market, however fast the machine: the run went on (a stalled one
    # sends a few dozen orders; a slow machine hundreds a second), and a good
    # share of its orders traded (about a quarter from the first thousand
    # orders on). How fast it trades is the benchmarks' business.
    orders = manifest["totals"]["trade_intents"]
    assert orders >= 50 * SECONDS and len(prices) >= 0.2 * orders, \
        f"{len(prices)} trades of {orders} orders in {SECONDS} s\n" + what_the_logs_say(work)
    outside = [p for p in prices if not (p > 0 and abs(p - init_vt) <= 0.2 * init_vt)]
    assert not outside, f"{len(outside)} of {len(prices)} prices beyond 20 % of {init_vt}: {outside[:10]}"

    # The agents' books agree with the exchange's: replayed from the starting
    # holdings, every fill sells a share its seller held, and the trader
    # settled every fill against an order it knew.
    fills, unheld = unheld_sales(run, AGENTS)
    assert len(fills) == len(prices)
    assert not unheld, f"{len(unheld)} of {len(fills)} fills sell a share the seller did not hold: {unheld[:3]}"
    (trader_log,) = (work / "logs").glob("*/trader.log")
    assert "pending cleanup miss" not in trader_log.read_text()

    # What the run printed agrees with what DuckDB reads from its files.
    lines = stdout.splitlines()
    market = lines[lines.index("==== The market ===="):]
    assert market[1] == f"Trades: {len(prices)} (read back from trade_records/*.parquet)", stdout
    assert market[2].startswith(
        f"Trade prices: first {js_number(prices[0])}, lowest {js_number(min(prices))}, "
        f"highest {js_number(max(prices))}, last {js_number(prices[-1])}; init_Vt {js_number(init_vt)} (lowest "), stdout
    assert re.fullmatch(r".* \(lowest [+-]\d+\.\d %, highest [+-]\d+\.\d %\)", market[2]), market[2]
    assert any(line.startswith("Run directory: ") and line.endswith(run.name) for line in lines), stdout
    # A run of wall-clock length gives its seed and the tick it reached, which
    # repeat it up to there.
    trader_log = next((work / "logs").glob("*/trader.log")).read_text()
    seed = re.search(r"Random draws seeded seed=(\d+) source=entropy", trader_log).group(1)
    reached = re.search(r"Simulation stopped \(ZMQ mode\).* time_passed=(\d+)", trader_log).group(1)
    assert re.search(rf"^seed: {seed}; the run reached tick {reached}, and this command repeats it up to that tick: "
                     rf"make run SEED={seed} TICKS={reached} CONFIG=\S+$", stdout, re.M), stdout

    # The engine's log of the run stays short enough to read.
    logs = list((work / "logs").glob("*/engine.log"))
    assert len(logs) == 1, logs
    engine_log = logs[0].read_text().splitlines()
    assert len(engine_log) < 500, f"{len(engine_log)} lines in the engine log"
    assert not [line for line in engine_log if "\x1b[" in line], engine_log[:3]
