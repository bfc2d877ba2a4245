"""qorv-sim's refusals, as a table: each program's own file errors come out
with the text and exit status that program gives for the same file; a
schedule-mode engine file and a malformed command line are refused; a
recording that would drop rows is run with "block" instead, with a warning
that names the key, and keeps every row. The shipped files are the starting
point, their ports and data directory moved."""

import re
import subprocess

import pytest

from e2e_support import SOURCE_DIR, clean_env, duckdb_rows, program, shipped_configs

LOG_LINE = re.compile(r"^\S+ +(ERROR|WARN) (\S+): (.*)$", re.M)


def logged(text, level):
    """The (target, message) pairs of the lines at `level`."""
    return [(target, message) for lvl, target, message in LOG_LINE.findall(text) if lvl == level]


def run(args, cwd, timeout=120):
    done = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=clean_env(), timeout=timeout)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def files(tmp_path):
    """The shipped engine and trader files, recording under tmp_path/data."""
    engine_config, trader_config, _ = shipped_configs(tmp_path, "recording.toml", tmp_path / "data")
    return engine_config, trader_config


def spoil(path, old, new):
    text = path.read_text()
    assert old in text, old
    spoiled = path.with_name("spoiled-" + path.name)
    spoiled.write_text(text.replace(old, new, 1))
    return spoiled


ENGINE_FILE_ERRORS = {
    "missing": lambda p: p.with_name("absent.toml"),
    "not TOML": lambda p: spoil(p, "[matching]", "[matching"),
    "a section missing": lambda p: spoil(p, "[network]", "[networks]"),
    "a section of the wrong type": lambda p: spoil(p, "[engine]\n", "engine = \"tick\"\n[engine_was]\n"),
    "a bad value": lambda p: spoil(p, "price_scale = 100 ", "price_scale = -1 "),
}


@pytest.mark.parametrize("case", sorted(ENGINE_FILE_ERRORS))
def test_an_engine_file_qorv_engine_refuses_is_refused_with_its_text_and_status(tmp_path, files, case):
    engine_config, trader_config = files
    bad = ENGINE_FILE_ERRORS[case](engine_config)
    engine_status, _, engine_err = run([program("qorv-engine"), "--config", str(bad)], tmp_path)
    sim_status, sim_out, _ = run([program("qorv-sim"), "--engine-config", str(bad), "--config", str(trader_config),
                                  "--ticks", "240"], tmp_path)
    assert engine_status == 1, engine_err
    assert sim_status == engine_status, sim_out
    assert logged(engine_err, "ERROR"), engine_err
    assert logged(sim_out, "ERROR") == logged(engine_err, "ERROR"), sim_out
    assert not (tmp_path / "data").exists()


TRADER_FILE_ERRORS = {
    "missing": (lambda p: p.with_name("absent.toml"), []),
    "not TOML": (lambda p: spoil(p, "[strategy_params]", "[strategy_params"), []),
    "a value of the wrong type": (lambda p: spoil(p, "lambda_b = 240 ", "lambda_b = \"240\" "), []),
    "a value it cannot run with": (lambda p: spoil(p, "lambda_b = 240 ", "lambda_b = 0 "), []),
    "more agents than it runs": (lambda p: p, ["--agents", "40000"]),
}


@pytest.mark.parametrize("case", sorted(TRADER_FILE_ERRORS))
def test_a_trader_file_qorv_trader_refuses_is_refused_with_its_text_and_status(tmp_path, files, case):
    engine_config, trader_config = files
    make_bad, options = TRADER_FILE_ERRORS[case]
    bad = make_bad(trader_config)
    # The trader refuses the file before it looks for an engine.
    trader_status, trader_out, _ = run([program("qorv-trader"), "--config", str(bad), "--ticks", "240", *options],
                                       tmp_path)
    sim_status, sim_out, _ = run([program("qorv-sim"), "--engine-config", str(engine_config), "--config", str(bad),
                                  "--ticks", "240", *options], tmp_path)
    assert trader_status == 1, trader_out
    assert sim_status == trader_status, sim_out
    assert logged(trader_out, "ERROR"), trader_out
    assert logged(sim_out, "ERROR") == logged(trader_out, "ERROR"), sim_out
    assert not (tmp_path / "data").exists()


def test_a_schedule_mode_engine_file_is_refused_with_a_clear_error(tmp_path, files):
    _, trader_config = files
    schedule = SOURCE_DIR / "config" / "schedule.toml"
    status, out, _ = run([program("qorv-sim"), "--engine-config", str(schedule), "--config", str(trader_config),
                          "--ticks", "240"], tmp_path)
    assert status == 1, out
    assert logged(out, "ERROR") == [
        ("qorv_sim", f'{schedule}: [engine] mode = "schedule" is not supported: qorv-sim runs tick mode only, as a '
                     "schedule's trading day follows the wall clock")], out
    assert not (tmp_path / "data").exists()


def test_a_recording_that_would_drop_rows_is_run_with_block_and_a_warning_and_keeps_every_row(tmp_path, files):
    engine_config, trader_config = files
    dropping = spoil(engine_config, 'overflow_policy = "block"', 'overflow_policy = "drop"')
    status, out, _ = run([program("qorv-sim"), "--engine-config", str(dropping), "--config", str(trader_config),
                          "--seed", "3", "--ticks", "4800"], tmp_path)
    assert status == 0, out
    assert ("qorv_sim", f'{dropping}: [persistence] overflow_policy = "drop" would lose rows whenever the writers '
                        'fall behind: qorv-sim records with "block" instead, which only slows the run down') in \
        logged(out, "WARN"), out
    finished = re.search(r"qorv-sim finished: (\d+) orders, (\d+) trades, recorded in (\S+)$", out, re.M)
    assert finished, out
    intents = duckdb_rows(f"{finished.group(3)}/trade_intents/*.parquet")
    assert len(intents) == int(finished.group(1)) > 100


@pytest.mark.parametrize("args", [
    ["--no-engine"],
    ["--no-init"],
    ["--no-stop-engine"],
    ["--engine-config"],
    ["--engine-config", "--monitor"],
    ["--ticks", "abc"],
    ["--seed", "1.5"],
    ["--agents", "-1"],
    ["positional"],
])
def test_a_malformed_command_line_exits_2_with_the_usage_before_anything_runs(tmp_path, args):
    status, out, err = run([program("qorv-sim"), *args], tmp_path)
    assert status == 2, out + err
    assert out == ""
    assert "Usage: qorv-sim [OPTIONS]" in err and "--help" in err
    assert not (tmp_path / "data").exists()
