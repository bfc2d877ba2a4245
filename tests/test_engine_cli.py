"""qorv-engine as a process: command line, logging set-up, configuration load."""

import datetime
import os
import re
import select
import subprocess
import time
from pathlib import Path

import pytest

import e2e_support
from e2e_support import free_ports

ENGINE = os.environ.get("QORV_ENGINE_BIN")
SOURCE_DIR = Path(os.environ.get("QORV_SOURCE_DIR", Path(__file__).resolve().parent.parent))

pytestmark = pytest.mark.skipif(not ENGINE, reason="QORV_ENGINE_BIN is not set")

LINE = re.compile(
    r"^(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (?P<level>ERROR| WARN| INFO|DEBUG|TRACE) "
    r"(?P<target>[A-Za-z0-9_:]+): (?P<message>.*)$"
)
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def clean_env(**overrides):
    """The shared clean environment; a non-UTC zone shows that time stamps
    are not local time."""
    return e2e_support.clean_env(**{"TZ": "Asia/Kolkata", **overrides})


def run(args, cwd, env=None, timeout=20):
    return subprocess.run(
        [ENGINE, *args],
        cwd=cwd,
        env=env if env is not None else clean_env(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
    )


def log_lines(stderr: bytes):
    return [parse_line(line) for line in stderr.decode().splitlines()]


def parse_line(line):
    m = LINE.match(line)
    assert m, f"not a log line: {line!r}"
    return m


def config_text(mode="tick", price_scale=100):
    order, feedback, monitor, control = free_ports(4)
    return f"""
[engine]
mode = "{mode}"
stocks = ["QORV"]

[matching]
price_mode = "midpoint"
price_scale = {price_scale}

[feedback]
frequency = "per_batch"
content = ["trades"]

[monitor]
enabled = true

[network]
order_endpoint = "tcp://127.0.0.1:{order}"
feedback_endpoint = "tcp://127.0.0.1:{feedback}"
monitor_endpoint = "tcp://127.0.0.1:{monitor}"
control_endpoint = "tcp://127.0.0.1:{control}"

[persistence]

[schedule]
speed = 1.0
"""


# ---- command line ---------------------------------------------------------------


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_goes_to_standard_output_and_exits_0(tmp_path, flag):
    result = run([flag, "--headless"], cwd=tmp_path)
    assert result.returncode == 0
    assert result.stderr == b""
    out = result.stdout.decode()
    for text in [
        "QORV Orvelle \u2014 Exchange Engine",
        "Usage: qorv-engine [OPTIONS]",
        "-c,--config CONFIG",
        "Path to the TOML configuration file",
        "config/default.toml",
        "Run in headless mode (no monitor output)",
        "Run in legacy stdio mode (stdin/stdout pipes, for backward compatibility only)",
        "Print help",
        "Print version",
    ]:
        assert text in out


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version_prints_one_line_and_exits_0(tmp_path, flag):
    result = run([flag], cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"qorv-engine 0.1.0\n", b"")


@pytest.mark.parametrize(
    "args",
    [
        ["extra"],
        ["--bogus"],
        ["--config"],
        ["-c"],
        ["-c", "--headless"],
        ["--config", "a.toml", "--config", "a.toml"],
        ["--headless", "--headless"],
        ["--stdio", "--stdio"],
        ["--headless=1"],
        ["--stdio=true"],
    ],
    ids=lambda a: " ".join(a),
)
def test_malformed_command_line_exits_2_with_nothing_on_standard_output(tmp_path, args):
    result = run(args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == b""
    err = result.stderr.decode()
    assert "Usage: qorv-engine [OPTIONS]" in err
    assert "--help" in err
    assert not LINE.match(err.splitlines()[0]), "nothing is logged before logging is set up"


# ---- configuration load failures --------------------------------------------------


def assert_recent_utc(stamp):
    when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    now = datetime.datetime.now(datetime.timezone.utc)
    assert abs((now - when).total_seconds()) < 120, f"{stamp} is not UTC now ({now})"


def test_missing_default_config_logs_three_lines_and_exits_1(tmp_path):
    result = run([], cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == b""
    lines = log_lines(result.stderr)
    assert [(m["level"], m["target"], m["message"]) for m in lines] == [
        (" INFO", "qorv_engine", "QORV Exchange Engine starting..."),
        (" INFO", "qorv_engine", "Config file: config/default.toml"),
        (
            "ERROR",
            "qorv_engine",
            "Failed to load config: Config IO error: config/default.toml: No such file or directory",
        ),
    ]
    for m in lines:
        assert_recent_utc(m["time"])


def test_unreadable_config_files_are_io_errors(tmp_path):
    (tmp_path / "latin1.toml").write_bytes(b"# caf\xe9\n")
    (tmp_path / "dir.toml").mkdir()
    cases = {
        "dir.toml": "Config IO error: dir.toml: Is a directory",
        "latin1.toml": "Config IO error: latin1.toml: Invalid or incomplete multibyte or wide character",
        "./sub/../none.toml": "Config IO error: ./sub/../none.toml: No such file or directory",
    }
    for path, error in cases.items():
        result = run(["-c", path], cwd=tmp_path)
        assert result.returncode == 1, path
        lines = log_lines(result.stderr)
        assert lines[1]["message"] == f"Config file: {path}"
        assert lines[-1]["message"] == f"Failed to load config: {error}"


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_config_without_read_permission_is_an_io_error(tmp_path):
    path = tmp_path / "secret.toml"
    path.write_text(config_text())
    path.chmod(0)
    result = run(["--config", str(path)], cwd=tmp_path)
    assert result.returncode == 1
    assert log_lines(result.stderr)[-1]["message"] == (
        f"Failed to load config: Config IO error: {path}: Permission denied"
    )


def test_price_scale_zero_is_refused(tmp_path):
    (tmp_path / "zero.toml").write_text(config_text(price_scale=0))
    result = run(["--config=zero.toml"], cwd=tmp_path)
    assert result.returncode == 1
    last = log_lines(result.stderr)[-1]
    assert last["level"] == "ERROR"
    assert last["message"] == (
        "Failed to load config: Config parse error: line 8, column 15, key matching.price_scale: "
        "invalid value: integer `0`, expected a non-zero u32"
    )


def test_parse_error_names_line_column_and_key(tmp_path):
    (tmp_path / "bad.toml").write_text('engine = "tick"\n')
    result = run(["-c", "bad.toml"], cwd=tmp_path)
    assert result.returncode == 1
    assert log_lines(result.stderr)[-1]["message"] == (
        "Failed to load config: Config parse error: line 1, column 10, key engine: "
        'invalid type: string "tick", expected struct EngineConfig'
    )


@pytest.mark.parametrize(
    "schedule, error",
    [
        ('clock = "ticks"\n', 'key schedule.speed: `speed` has no meaning with clock = "ticks": the day follows '
                               "the orders' timestamps, so remove it"),
        ('clock = "sim"\n', "key schedule.clock: unknown variant `sim`, expected `wall` or `ticks`"),
    ],
    ids=["speed with the ticks clock", "unknown clock"],
)
def test_a_schedule_clock_the_engine_cannot_run_is_refused_at_start(tmp_path, schedule, error):
    (tmp_path / "day.toml").write_text(config_text(mode="schedule") + schedule)
    result = run(["-c", "day.toml"], cwd=tmp_path)
    assert result.returncode == 1
    last = log_lines(result.stderr)[-1]
    assert last["level"] == "ERROR"
    assert last["message"].startswith("Failed to load config: Config parse error: line "), last["message"]
    assert last["message"].endswith(error), last["message"]


# ---- the log filter and colour ---------------------------------------------------


@pytest.mark.parametrize(
    "value, levels",
    [
        (None, [" INFO", " INFO", "ERROR"]),
        ("info", [" INFO", " INFO", "ERROR"]),
        ("warn", ["ERROR"]),
        ("qorv_engine=error", ["ERROR"]),
        ("qorv_trader=trace", []),
        ("off", []),
        ("", []),
        ("warn,not a directive", [" INFO", " INFO", "ERROR"]),
        ("qorv_engine=loud", [" INFO", " INFO", "ERROR"]),
        ("debug", [" INFO", " INFO", "ERROR"]),
    ],
    ids=lambda v: repr(v),
)
def test_log_filter_variable_decides_what_is_logged(tmp_path, value, levels):
    result = run([], cwd=tmp_path, env=clean_env(QORV_LOG=value))
    assert result.returncode == 1, "a failed load ends the program whether or not it is logged"
    assert [m["level"] for m in log_lines(result.stderr)] == levels


def test_log_filter_that_is_not_utf8_falls_back_to_info(tmp_path):
    env = {os.fsencode(k): os.fsencode(v) for k, v in clean_env().items()}
    env[b"QORV_LOG"] = b"warn\xff"
    result = subprocess.run([ENGINE], cwd=tmp_path, env=env, capture_output=True, timeout=20)
    assert [m["level"] for m in log_lines(result.stderr)] == [" INFO", " INFO", "ERROR"]


@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False)])
def test_no_color_turns_colour_off_only_when_non_empty(tmp_path, no_color, coloured):
    result = run([], cwd=tmp_path, env=clean_env(NO_COLOR=no_color))
    err = result.stderr.decode()
    assert ("\x1b[" in err) == coloured
    for line in ANSI.sub("", err).splitlines():
        parse_line(line)


# ---- successful start -------------------------------------------------------------


def start_and_read_lines(args, cwd, count, stdin=subprocess.DEVNULL, timeout=20):
    """Starts the engine, returns its first `count` stderr lines, then stops
    it if it is still running (in ZeroMQ mode it runs until terminated)."""
    proc = subprocess.Popen(
        [ENGINE, *args], cwd=cwd, env=clean_env(), stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    lines, buffer = [], b""
    deadline = time.monotonic() + timeout
    try:
        while len(lines) < count and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stderr], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(proc.stderr.fileno(), 65536)
            if not chunk:
                break
            buffer += chunk
            *complete, buffer = buffer.split(b"\n")
            lines += [line.decode() for line in complete]
    finally:
        if proc.poll() is None:
            proc.terminate()
        proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()
    return lines[:count]


@pytest.mark.parametrize(
    "mode, args, price_scale, expected",
    [
        ("tick", [], 100, ["Engine mode: Tick", "Price mode: Midpoint, scale: 100"]),
        ("schedule", ["--headless"], 4294967295, ["Engine mode: Schedule", "Price mode: Midpoint, scale: 4294967295"]),
    ],
)
def test_start_up_lines_come_in_order(tmp_path, mode, args, price_scale, expected):
    (tmp_path / "engine.toml").write_text(config_text(mode=mode, price_scale=price_scale))
    lines = start_and_read_lines(["-c", "engine.toml", *args], cwd=tmp_path, count=4)
    assert [parse_line(line)["message"] for line in lines] == [
        "QORV Exchange Engine starting...",
        "Config file: engine.toml",
        *expected,
    ]


@pytest.mark.parametrize("sample, mode", [("default.toml", "Tick"), ("schedule.toml", "Schedule")])
def test_shipped_samples_start(tmp_path, sample, mode):
    path = SOURCE_DIR / "config" / sample
    lines = start_and_read_lines(["--config", str(path), "--stdio"], cwd=tmp_path, count=4)
    messages = [parse_line(line)["message"] for line in lines]
    assert messages[2:] == [f"Engine mode: {mode}", "Price mode: Passive, scale: 100"]
