"""qorv-trader as a process: command line, logging set-up, configuration
load and the start-up checks that end the program before the model exists."""

import os
import re
import subprocess

import pytest

from e2e_support import clean_env, program

LINE = re.compile(
    r"^(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (?P<level>ERROR| WARN| INFO|DEBUG|TRACE) "
    r"(?P<target>[A-Za-z0-9_:]+): (?P<message>.*)$"
)
RULE = "=" * 56

GENERAL = """[general]
agents = 12
seconds = 45.5
initial_currency = 1000.0
initial_stock_amount = 3
market_price = 100.0
"""

REST = """[engine]
host = "127.0.0.1"
order_port = 5555
feedback_port = 5556
control_port = 5558

[agent_params]
[bw_params]
[sw_params]
[strategy_params]
[data_interface]
[belief]
"""


MODEL_BUILT = b"BaseModel initialized: "


def run(args, cwd, env=None):
    """Runs the program through its start-up. These tests pin everything up
    to the loaded configuration; once the model is built the start-up has
    passed and the simulation that follows is another file's subject, so the
    process is ended there and counts as a clean start (status 0, output up
    to that line)."""
    proc = subprocess.Popen(
        [program("qorv-trader"), *args],
        cwd=cwd,
        env=env if env is not None else clean_env(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    out = b""
    try:
        for line in iter(proc.stdout.readline, b""):
            if MODEL_BUILT in line:
                proc.kill()
                proc.wait(timeout=20)
                return subprocess.CompletedProcess(proc.args, 0, out, proc.stderr.read())
            out += line
        err = proc.stderr.read()
        return subprocess.CompletedProcess(proc.args, proc.wait(timeout=20), out, err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def messages(stdout):
    """(level, target, message) of every log line; lines that continue a
    multi-line message are kept as they are."""
    out = []
    for line in stdout.decode().splitlines():
        m = LINE.match(line)
        out.append((m["level"].strip(), m["target"], m["message"]) if m else (None, None, line))
    return out


def banner(agents, seconds):
    return [
        ("INFO", "qorv_trader", RULE),
        ("INFO", "qorv_trader", "  QORV Main ABM Trader (Native)"),
        ("INFO", "qorv_trader", f"  {agents} agents, {seconds}s wall-clock"),
        ("INFO", "qorv_trader", RULE),
    ]


@pytest.fixture
def config(tmp_path):
    """Writes config/trader.toml (the default path) under tmp_path, with
    sections replaced or added by the caller."""

    def write(general=GENERAL, extra="", name="config/trader.toml"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(general + REST + extra)
        return path

    return write


def test_version_prints_name_and_version_without_reading_a_file(tmp_path):
    for flag in ("--version", "-V"):
        r = run([flag, "--config", "absent.toml"], tmp_path)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"qorv-trader 0.1.0\n", b"")


def test_help_lists_every_option_on_standard_output(tmp_path):
    r = run(["--help"], tmp_path)
    assert r.returncode == 0 and r.stderr == b""
    page = r.stdout.decode()
    for part in ("QORV Main ABM Trader Model (Native)", "--agents AGENTS", "[default: 200]",
                 "--seconds SECONDS", "[default: 30]", "--config CONFIG", "[default: config/trader.toml]",
                 "--no-engine", "--no-init", "--no-stop-engine", "--monitor", "--version"):
        assert part in page, part


@pytest.mark.parametrize(
    "args",
    [
        ["--agents", "abc"],
        ["--agents", "-3"],
        ["--agents", "0x10"],
        ["--agents", "18446744073709551616"],
        ["--seconds", "ten"],
        ["--seconds", "0x1p3"],
        ["--seconds"],
        ["--config"],
        ["--config", "--monitor"],
        ["--monitor=yes"],
        ["--unknown"],
        ["positional"],
        ["--config", b"caf\xe9.toml"],
    ],
)
def test_malformed_command_lines_exit_2_before_the_banner(tmp_path, config, args):
    config()
    r = run(args, tmp_path)
    assert r.returncode == 2
    assert r.stdout == b""
    assert b"Usage: qorv-trader [OPTIONS]" in r.stderr


def failure_line(r):
    assert r.returncode == 1, r.stdout
    lines = messages(r.stdout)
    assert lines[:4] == banner(200, 30)
    return lines[4:]


def test_missing_configuration_is_one_error_line_with_the_path_as_typed(tmp_path):
    r = run([], tmp_path)
    assert failure_line(r) == [
        ("ERROR", "qorv_trader",
         "Failed to load config 'config/trader.toml': No such file or directory (os error 2)")
    ]
    r = run(["--config", "./nested/../x.toml"], tmp_path)
    assert failure_line(r)[0][2] == "Failed to load config './nested/../x.toml': No such file or directory (os error 2)"


def test_unreadable_configurations_report_the_system_error(tmp_path):
    (tmp_path / "dir.toml").mkdir()
    assert failure_line(run(["--config", "dir.toml"], tmp_path)) == [
        ("ERROR", "qorv_trader", "Failed to load config 'dir.toml': Is a directory (os error 21)")
    ]
    if os.geteuid() != 0:  # root reads whatever the mode says
        locked = tmp_path / "locked.toml"
        locked.write_text(GENERAL + REST)
        locked.chmod(0)
        assert failure_line(run(["--config", "locked.toml"], tmp_path)) == [
            ("ERROR", "qorv_trader", "Failed to load config 'locked.toml': Permission denied (os error 13)")
        ]


def test_a_configuration_that_is_not_utf8_is_refused(tmp_path):
    (tmp_path / "latin1.toml").write_bytes((GENERAL + REST).encode() + b'\n[extra]\nname = "caf\xe9"\n')
    assert failure_line(run(["--config", "latin1.toml"], tmp_path)) == [
        ("ERROR", "qorv_trader", "Failed to load config 'latin1.toml': stream did not contain valid UTF-8")
    ]


def test_a_wrong_value_is_reported_with_its_place_in_the_file(tmp_path, config):
    config(general=GENERAL.replace("agents = 12", 'agents = "12"'))
    assert failure_line(run([], tmp_path)) == [
        ("ERROR", "qorv_trader", "Failed to load config 'config/trader.toml': TOML parse error at line 2, column 10"),
        (None, None, "  |"),
        (None, None, '2 | agents = "12"'),
        (None, None, "  |          ^^^^"),
        (None, None, 'invalid type: string "12", expected usize'),
        (None, None, ""),  # the error text ends its last line itself
    ]


def test_a_missing_section_is_reported_by_name(tmp_path):
    (tmp_path / "partial.toml").write_text(GENERAL)
    assert failure_line(run(["--config", "partial.toml"], tmp_path)) == [
        ("ERROR", "qorv_trader", "Failed to load config 'partial.toml': missing field `engine`"),
        (None, None, ""),
    ]


@pytest.mark.parametrize(
    "args, shown, loaded",
    [
        ([], ("200", "30"), "200 agents, 30s"),
        (["--agents", "0", "--seconds", "0"], ("0", "0"), "12 agents, 45.5s"),
        (["--agents", "+5", "--seconds", "0.5"], ("5", "0.5"), "5 agents, 0.5s"),
        (["--seconds=-2"], ("200", "-2"), "200 agents, 45.5s"),
        (["--seconds", "NaN"], ("200", "NaN"), "200 agents, 45.5s"),
        (["--seconds", "1e21"], ("200", "1000000000000000000000"), "200 agents, 1000000000000000000000s"),
        (["--seconds", "inf", "--agents", "007"], ("7", "inf"), "7 agents, infs"),
    ],
)
def test_banner_shows_the_command_line_and_config_loaded_the_values_in_force(tmp_path, config, args, shown, loaded):
    config()
    r = run(args, tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert messages(r.stdout) == banner(*shown) + [
        ("INFO", "qorv_trader", f"Config loaded: {loaded}, engine=127.0.0.1:5555"),
    ]


def test_relative_config_paths_are_taken_from_the_working_directory(tmp_path, config):
    config(name="sub/own.toml")
    r = run(["--config", "sub/own.toml", "--agents", "0"], tmp_path)
    assert r.returncode == 0
    assert messages(r.stdout)[-1][2] == "Config loaded: 12 agents, 30s, engine=127.0.0.1:5555"


GENERAL_WITH = GENERAL.replace("agents = 12\n", "agents = {agents}\n").replace(
    "initial_stock_amount = 3\n", "initial_stock_amount = {stock}\n")


@pytest.mark.parametrize(
    "args, general, extra, refusal",
    [
        (["--agents", "32769"], GENERAL_WITH.format(agents=1, stock=1), "",
         "Invalid config: general.agents = 32769: at most 32768 agents"),
        (["--agents", "0"], GENERAL_WITH.format(agents=40000, stock=1), "",
         "Invalid config: general.agents = 40000: at most 32768 agents"),
        (["--agents", "256"], GENERAL_WITH.format(agents=1, stock=256), "",
         "Invalid config: general.initial_stock_amount = 256: 256 agents x 256 shares = 65536 shares; "
         "at most 65535 shares are supported"),
        (["--agents", "0"], GENERAL_WITH.format(agents=0, stock=70000), "",
         "Invalid config: general.initial_stock_amount = 70000: at most 65535 shares are supported"),
        ([], GENERAL, "[agent_params.x]\n", None),  # unknown key: still runs
        ([], GENERAL.replace("[general]", "[agent_params]\nholding_time_min = 0\n[general]"), "",
         "Invalid config: agent_params.holding_time_min = 0: at least 1"),
        ([], "strategy_params.tick_N = 32768\n" + GENERAL, "",
         "Invalid config: strategy_params.tick_N = 32768: from 0 to 32767"),
        ([], "strategy_params.tick = 0.0\n" + GENERAL, "",
         "Invalid config: strategy_params.tick = 0: a finite number above 0"),
        ([], "strategy_params.tick = nan\n" + GENERAL, "",
         "Invalid config: strategy_params.tick = NaN: a finite number above 0"),
        ([], "data_interface.init_Vt = -inf\n" + GENERAL, "",
         "Invalid config: data_interface.init_Vt = -inf: a finite number"),
        ([], "agent_params.lambda_b = 0\n" + GENERAL, "",
         "Invalid config: agent_params.lambda_b = 0: above 0"),
        ([], "agent_params.lambda_rs = -240\n" + GENERAL, "",
         "Invalid config: agent_params.lambda_rs = -240: above 0"),
        ([], "data_interface.lambda_Vt = 0\n" + GENERAL, "",
         "Invalid config: data_interface.lambda_Vt = 0: above 0"),
    ],
)
def test_start_up_checks_refuse_with_one_error_line(tmp_path, args, general, extra, refusal):
    path = tmp_path / "checked.toml"
    # Dotted keys of a section and its header cannot both define it: drop the
    # empty header the base text has when a line above already made the
    # section.
    rest = REST
    for section in ("agent_params", "strategy_params", "data_interface"):
        if general.startswith(section + ".") or f"[{section}]" in general:
            rest = rest.replace(f"[{section}]\n", "")
    path.write_text(general + rest + extra)
    r = run(["--config", "checked.toml", *args], tmp_path)
    lines = messages(r.stdout)
    assert lines[4][2].startswith("Config loaded: ")
    if refusal is None:
        assert r.returncode == 0 and len(lines) == 5
    else:
        assert r.returncode == 1
        assert lines[5:] == [("ERROR", "qorv_trader", refusal)]


def test_the_log_follows_qorv_log_on_standard_output(tmp_path, config):
    config()
    # Without a model line to stop at, these runs go to their end: a short
    # run without an engine.
    short = ["--no-engine", "--no-init", "--seconds", "0.01"]
    r = run(short, tmp_path, clean_env(QORV_LOG=""))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b""), "an empty filter logs nothing"
    r = run(["--config", "absent.toml"], tmp_path, clean_env(QORV_LOG="error"))
    assert r.returncode == 1
    assert [m[0] for m in messages(r.stdout)] == ["ERROR"]
    r = run(short, tmp_path, clean_env(QORV_LOG="qorv_trader=warn"))
    assert [(m[0], m[1]) for m in messages(r.stdout)] == [("WARN", "qorv_trader")], "only warnings and worse"
    for unparsable in ("loud", "qorv trader=info"):
        r = run([], tmp_path, clean_env(QORV_LOG=unparsable))
        assert len(messages(r.stdout)) == 5, "an unparsable filter falls back to info"
    r = run([], tmp_path, clean_env(NO_COLOR=None))
    assert b"\x1b[" in r.stdout, "colour unless NO_COLOR is set"


def test_the_logging_level_key_never_changes_the_filter(tmp_path, config):
    config(extra='[logging]\nlevel = "error"\n')
    r = run([], tmp_path)
    assert r.returncode == 0
    assert [m[0] for m in messages(r.stdout)] == ["INFO"] * 5


@pytest.mark.parametrize(
    "args, error",
    [
        (["--seed", "abc"], "'abc' is not a decimal whole number"),
        (["--seed", "-1"], "'-1' is not a decimal whole number"),
        (["--seed", "0x2a"], "'0x2a' is not a decimal whole number"),
        (["--seed", "18446744073709551616"], "'18446744073709551616' is above 18446744073709551615"),
        (["--seed"], "--seed"),
        (["--ticks", "2.5"], "'2.5' is not a decimal whole number"),
        (["--ticks", "1e4"], "'1e4' is not a decimal whole number"),
        (["--ticks", "--monitor"], "'--monitor' is not a decimal whole number"),
        (["--ticks", "1", "--ticks", "2"], "--ticks"),
    ],
)
def test_a_bad_seed_or_tick_length_exits_2_naming_it(tmp_path, config, args, error):
    config()
    r = run(args, tmp_path)
    assert (r.returncode, r.stdout) == (2, b"")
    assert error in r.stderr.decode(), r.stderr


@pytest.mark.parametrize(
    "key, shown",
    [
        ("seed = -1", "invalid value: integer `-1`, expected u64"),
        ('seed = "7"', 'invalid type: string "7", expected u64'),
        ("ticks = 2.5", "invalid type: floating point `2.5`, expected u64"),
        ("ticks = false", "invalid type: boolean `false`, expected u64"),
    ],
)
def test_a_bad_seed_or_tick_length_in_the_file_is_refused_at_its_place(tmp_path, config, key, shown):
    config(general=GENERAL + key + "\n")
    lines = failure_line(run([], tmp_path))
    assert lines[0][2] == "Failed to load config 'config/trader.toml': TOML parse error at line 7, column " + \
        str(key.index("=") + 3)
    assert lines[4] == (None, None, shown)


def finished_run(args, cwd):
    """A whole run without an engine: (exit status, log messages)."""
    done = subprocess.run([program("qorv-trader"), "--no-engine", "--no-init", *args], cwd=cwd, env=clean_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return done.returncode, [m[2] for m in messages(done.stdout)]


@pytest.mark.parametrize(
    "args, general, loaded, length, seeded",
    [
        # A length in ticks alone has no wall-clock limit: nothing may cut a
        # repeatable run short on a slow machine.
        (["--ticks", "2400", "--seed", "7"], GENERAL, "200 agents, infs",
         "Run length: 2400 ticks (10s of simulated time), no wall-clock limit", "seed=7 source=--seed"),
        (["--ticks", "2400", "--seconds", "60"], GENERAL + "seed = 0\n", "200 agents, 60s",
         "Run length: 2400 ticks (10s of simulated time), or 60s of wall-clock time if that comes first",
         "seed=0 source=config"),
        (["--seed", "9"], GENERAL + "ticks = 1200\nseed = 3\n", "200 agents, infs",
         "Run length: 1200 ticks (5s of simulated time), no wall-clock limit", "seed=9 source=--seed"),
        (["--seconds", "10"], GENERAL, "200 agents, 10s", None, "source=entropy"),
    ],
)
def test_a_run_logs_its_seed_and_length_and_ends_at_its_tick(tmp_path, config, args, general, loaded, length, seeded):
    config(general=general)
    status, texts = finished_run(args, tmp_path)
    assert status == 0, texts
    assert f"Config loaded: {loaded}, engine=127.0.0.1:5555" in texts
    assert [t for t in texts if t.startswith("Run length: ")] == ([length] if length else [])
    seeds = [t for t in texts if t.startswith("Random draws seeded seed=")]
    assert len(seeds) == 1 and re.fullmatch(r"Random draws seeded seed=\d+ source=\S+", seeds[0]), texts
    assert seeds[0].endswith(seeded), seeds
    stopped = next(t for t in texts if t.startswith("Simulation stopped (no ZMQ)"))
    reached = int(re.search(r"time_passed=(\d+)", stopped).group(1))
    ticks = re.search(r"Run length: (\d+) ticks", length).group(1) if length else None
    if ticks:
        assert "Simulation time limit reached" in texts
        assert int(ticks) <= reached < int(ticks) + 240, stopped
    else:
        assert reached >= 10 * 240, stopped


def test_the_seed_a_run_logs_repeats_its_decisions(tmp_path, config):
    # Without an engine the orders are dropped, but their count follows every
    # decision the agents took.
    config()
    status, first = finished_run(["--ticks", "4800"], tmp_path)
    assert status == 0, first
    seed = re.search(r"Random draws seeded seed=(\d+) source=entropy", "\n".join(first)).group(1)
    status, again = finished_run(["--ticks", "4800", "--seed", seed], tmp_path)
    assert status == 0, again

    def outcome(texts):
        return [t for t in texts if t.startswith("Simulation stopped (no ZMQ)")]

    assert outcome(first) and outcome(again) == outcome(first)
