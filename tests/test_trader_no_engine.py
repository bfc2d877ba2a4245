"""qorv-trader without an engine: the model runs against its simulated clock
only and no socket is opened."""

import re
import subprocess

from e2e_support import SOURCE_DIR, program


def run(*args):
    done = subprocess.run(
        [program("qorv-trader"), "--config", str(SOURCE_DIR / "config" / "trader.toml"), *args],
        env={"NO_COLOR": "1", "QORV_LOG": "debug", "PATH": "/usr/bin:/bin"},
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return [re.match(r"^\S+Z +(\w+) ([\w:]+): (.*)$", l).groups() for l in done.stdout.splitlines()]


def test_no_engine_run_reaches_its_simulated_limit_and_repeats_its_vt_walk():
    args = ("--no-engine", "--no-init", "--agents", "200", "--seconds", "10")
    first = run(*args)
    texts = [m for _, _, m in first]
    model = "qorv_trader::model::base_model"

    assert ("WARN", "qorv_trader", "Running in NO-ZMQ mode (no_engine + no_init)") in first
    assert ("INFO", "qorv_trader", "Starting OutLet loop (no ZMQ, 10s)...") in first
    assert ("INFO", model, "Starting simulation (no ZMQ) agent_num=200 share_num=200 max_seconds=10.0") in first
    assert ("INFO", model, "Simulation time limit reached") in first
    stopped = [m for lvl, tgt, m in first if m.startswith("Simulation stopped (no ZMQ)")]
    assert len(stopped) == 1
    time_passed = int(re.search(r"time_passed=(\d+)", stopped[0]).group(1))
    orders = int(re.search(r"order_counter=(\d+)", stopped[0]).group(1))
    assert time_passed >= 2400 and orders > 0
    assert texts.count("Generated order (not sent - no ZMQ)") == orders
    assert texts[-1] == "qorv-trader finished successfully"
    # No engine line of any kind.
    assert not [t for _, tgt, t in first if tgt == "qorv_trader::model::zmq_bridge"]

    vt_walk = [t for t in texts if t.startswith("Vt changed")]
    assert vt_walk
    assert vt_walk == [t for _, _, t in run(*args) if t.startswith("Vt changed")]
