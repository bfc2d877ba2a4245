"""The README's example client, run as a user would against the built engine,
so that the documented way of talking to the engine cannot drift."""

import os
import shlex
import subprocess

import pytest

from e2e_support import SOURCE_DIR, program


def test_the_example_client_starts_the_engine_and_prints_the_trade_of_its_crossing_orders():
    engine = program("qorv-engine")
    result = subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "examples" / "engine_client.py"), engine],
                            capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Start -> {'Ok': {'message': 'Engine started'}}", result.stdout
    assert any(line.startswith("feedback: {") and "'trades': [{" in line for line in lines), result.stdout
    assert lines[-1] == "trade 1: 4 at 100.25 (buyer order 1, seller order 2)", result.stdout


def test_the_readme_command_runs_as_written_from_the_repository_root():
    engine = program("qorv-engine")
    readme = (SOURCE_DIR / "README.md").read_text()
    commands = [line for line in readme.splitlines() if line.startswith("/usr/bin/python3 examples/engine_client.py")]
    assert len(commands) == 1, commands
    argv = shlex.split(commands[0])
    named = SOURCE_DIR / argv[-1]
    if not named.exists() or not named.samefile(engine):
        pytest.skip(f"the README names {argv[-1]}, not the engine of this build ({engine})")
    result = subprocess.run(argv, cwd=SOURCE_DIR, capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == "trade 1: 4 at 100.25 (buyer order 1, seller order 2)", result.stdout
