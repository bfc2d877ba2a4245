"""Helpers of the sweep tests: the program, a small sweep of the shipped
files, and the sweep's dataset read back with DuckDB as a user would."""

import json
import math
import os
import pathlib
import subprocess

import pytest

from e2e_support import SOURCE_DIR, clean_env, program

QUERY = SOURCE_DIR / "tests" / "js" / "query.mjs"

SUMMARY_COLUMNS = ["seed", "ticks", "orders", "trades", "price_first", "price_last", "price_min", "price_max",
                   "return_mean", "return_sd", "return_kurtosis", "spread_mean", "wall_seconds"]


def sweep_program():
    """qorv-sweep: its runs are qorv-sim's."""
    return program("qorv-sweep")


def standin_program():
    """qorv-sweep with a stand-in for the simulation (sweep/test_support):
    the same program, with runs that last as long as a test needs
    (QORV_STANDIN_SECONDS) or fail when asked (QORV_STANDIN_FAIL)."""
    return program("qorv-sweep-standin")


def small_sweep(folder, ticks=2400, seeds="2", vary=None, output="out", name="sweep.toml"):
    """A sweep of the shipped files, written in `folder` as `name`: by
    default 2 x 2 values x 2 seeds."""
    vary = vary if vary is not None else '"trader.agent_params.lambda_b" = [120, 240]\nagents = [200, 300]\n'
    path = pathlib.Path(folder) / name
    path.write_text(f"""# a small sweep for the tests
[sweep]
engine = "{SOURCE_DIR / 'config' / 'recording.toml'}"
trader = "{SOURCE_DIR / 'config' / 'trader.toml'}"
ticks = {ticks}
seeds = {seeds}
output = "{output}"
[vary]
{vary}""")
    return path


def run_sweep(args, cwd, timeout=600, standin=False, **env):
    return subprocess.run([standin_program() if standin else sweep_program(), *args], cwd=cwd, env=clean_env(**env),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


def query(sql):
    """DuckDB's rows for `sql`: (columns, rows)."""
    if not (QUERY.parent / "node_modules").exists():
        pytest.fail("tests/js/node_modules is missing: run scripts/setup.sh")
    out = subprocess.run(["node", str(QUERY), sql], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    return result["columns"], result["rows"]


def summaries(out):
    """The sweep's summary rows, read with the README's query, keyed by the
    run's folder."""
    columns, rows = query(f"SELECT * FROM read_parquet('{out}/**/summary.parquet', hive_partitioning = true)")
    return columns, rows


def run_key(row, parameters):
    return "/".join(f"{p}={row[p]}" for p in parameters) + f"/seed={row['seed']}"


def own_measures(out, parameters):
    """Each run's measures computed by DuckDB from the run's own recorded
    rows, as the README defines them, keyed like run_key."""
    keys = ", ".join(parameters + ["seed"])
    _, trades = query(f"""
        WITH t AS (
          SELECT {keys}, price, row_number() OVER (PARTITION BY {keys} ORDER BY sequence, trade_id) AS n
          FROM read_parquet('{out}/**/trade_records/*.parquet', hive_partitioning = true)
          WHERE result_code BETWEEN 1 AND 3),
        r AS (SELECT *, ln(price / lag(price) OVER (PARTITION BY {keys} ORDER BY n)) AS ret FROM t)
        SELECT {keys}, count(*) AS trades, arg_min(price, n) AS price_first, arg_max(price, n) AS price_last,
               min(price) AS price_min, max(price) AS price_max, avg(ret) AS return_mean,
               stddev_samp(ret) AS return_sd, kurtosis_pop(ret) AS return_kurtosis
        FROM r GROUP BY ALL""")
    _, orders = query(f"""SELECT {keys}, count(*) AS orders
        FROM read_parquet('{out}/**/trade_intents/*.parquet', hive_partitioning = true) GROUP BY ALL""")
    _, spreads = query(f"""SELECT {keys}, avg(ask_prices[1] - bid_prices[1]) AS spread_mean
        FROM read_parquet('{out}/**/lob_snapshots/*.parquet', hive_partitioning = true)
        WHERE len(bid_prices) > 0 AND len(ask_prices) > 0 GROUP BY ALL""")
    measures = {}
    for rows in (trades, orders, spreads):
        for row in rows:
            measures.setdefault(run_key(row, parameters), {}).update(row)
    return measures


def close(a, b, rel=1e-9):
    if a is None or b is None:
        return a is None and b is None
    a, b = float(a), float(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return math.isclose(a, b, rel_tol=rel, abs_tol=1e-12)


def run_folders(out):
    """The runs' folders that are there (done runs only)."""
    return sorted(str(p.relative_to(out)) for p in pathlib.Path(out).glob("**/seed=*") if p.is_dir()
                  and ".sweep" not in p.parts)
