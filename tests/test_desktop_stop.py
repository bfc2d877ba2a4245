"""qorv-desktop stopped by a signal: Ctrl-C, SIGTERM and SIGHUP run the stop
of a main-window close (Stop to the engine, then every program killed), and
a second signal cuts that stop short. A lost display runs the same stop, and
a shell killed outright leaves its programs to end on their own, the engine
closing its recorded run.

The first test is `make desktop` as a user runs it: scripts/run_desktop.sh
from the repository root with the shipped qorv-config.toml and the real
engine, trader and bridges on their fixed ports, then Ctrl-C to the whole
process group the way a terminal sends it. Every run lives in namespaces of
its own: a PID namespace, so that the shell's kills by name meet only what it
started, and a network namespace, so that the fixed ports and the splash
address meet no other test.
"""
# ctest: slow

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tomllib

import pytest

from e2e_support import SOURCE_DIR, program, start_xvfb
from test_desktop import Desktop, display, wait_until  # noqa: F401 (display is a fixture)

NAMESPACES = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--net", "--kill-child"]

# Waits, inside the namespaces, for the first live frame of each bridge: the
# engine running with orders in, the trader's population running with orders
# out. Prints what it saw of each as JSON (null when nothing came in time).
PROBE = r"""
import asyncio, json, sys, time
import websockets

def engine_live(data):
    status = isinstance(data, dict) and data.get("system_status") or {}
    return status.get("engine_state") == "Running" and status.get("total_orders", 0) > 0

def trader_live(data):
    return isinstance(data, dict) and data.get("sim_state") == "Running" and data.get("order_counter", 0) > 0

async def first_live(port, kind, live):
    deadline = time.monotonic() + 15
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None) as ws:
        while (left := deadline - time.monotonic()) > 0:
            try:
                frame = json.loads(await asyncio.wait_for(ws.recv(), left))
            except asyncio.TimeoutError:
                break
            if frame.get("type") == kind and live(frame.get("data")):
                return {"after": round(15 - left, 2), "type": kind}
    return None

async def main():
    monitor, trader = await asyncio.gather(first_live(int(sys.argv[1]), "monitor", engine_live),
                                           first_live(int(sys.argv[2]), "trader", trader_live))
    print(json.dumps({"monitor": monitor, "trader": trader}))

asyncio.run(main())
"""

WAIT_FOR_PORT = """
import sys
sys.path.insert(0, %r)
from e2e_support import wait_for_port
wait_for_port(int(sys.argv[1]), timeout=20)
""" % str(pathlib.Path(__file__).resolve().parent)


def shell_env(display_name, root):
    """The shell's environment: the display, and caches of its own. The web
    engine keeps a disk cache per user; a page this run loads must not stand
    in for another run's page at the same address (the splash address is
    fixed)."""
    homes = {}
    for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
        homes[name] = str(root / "home" / name.lower())
        pathlib.Path(homes[name]).mkdir(parents=True, exist_ok=True)
    return dict(os.environ, DISPLAY=display_name, NO_AT_BRIDGE="1", **homes)


def child_pids(pid):
    try:
        return [int(p) for p in pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


class Namespaces:
    """`command` as the first process's child in fresh PID and network
    namespaces with the loopback up. That first process stays after the
    command ends, so what the command left running can still be seen;
    everything in the namespaces ends with it."""

    def __init__(self, command, cwd, env, root):
        if shutil.which("unshare") is None or shutil.which("ip") is None or shutil.which("nsenter") is None:
            pytest.skip("unshare, nsenter or ip is not installed")
        self.root = root
        self.status_path = root / "status"
        self.proc = subprocess.Popen(
            [*NAMESPACES, "sh", "-c", 'ip link set lo up || exit 97; "$@"; echo $? > "$QORV_STATUS"; exec sleep 600',
             "sh", *command],
            cwd=cwd, env=dict(env, QORV_STATUS=str(self.status_path)),
            stdout=open(root / "stdout", "wb"), stderr=open(root / "stderr", "wb"))
        self.init_pid = wait_until(lambda: child_pids(self.proc.pid), 60, "the namespaces' first process")[0]
        try:
            self.pid_namespace = os.readlink(f"/proc/{self.init_pid}/ns/pid")
        except OSError:
            pytest.skip("no PID namespaces here: the shell's kills by name would reach other tests")

    def processes(self):
        """(pid, executable name, command line) of everything running in the
        namespaces but their first process."""
        found = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == self.init_pid:
                continue
            try:
                if os.readlink(entry / "ns" / "pid") != self.pid_namespace:
                    continue
                if (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
                found.append((int(entry.name), os.path.basename(os.readlink(entry / "exe")),
                              (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")))
            except (OSError, IndexError):
                pass
        return found

    def pids_of(self, name):
        return [pid for pid, exe, _ in self.processes() if exe == name]

    def run_inside(self, argv, timeout):
        return subprocess.run(["nsenter", "-t", str(self.init_pid), "-U", "-n", "--preserve-credentials", *argv],
                              capture_output=True, text=True, timeout=timeout)

    def exit_status(self, timeout):
        text = wait_until(lambda: self.status_path.exists() and self.status_path.read_text().strip(), timeout,
                          lambda: f"the command to end; still running: {self.processes()}; its stderr: {self.stderr()}")
        return int(text)

    def stderr(self):
        return (self.root / "stderr").read_text(errors="replace")

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


@pytest.fixture
def namespaces():
    runs = []

    def make(*args):
        run = Namespaces(*args)
        runs.append(run)
        return run

    yield make
    for run in runs:
        run.close()


def recorded_runs(engine_config, engine_cwd):
    """The run directories the engine configuration records into, or None
    when it does not record."""
    with open(engine_config, "rb") as f:
        persistence = tomllib.load(f).get("persistence", {})
    if not persistence.get("enabled", False):
        return None
    runs = engine_cwd / persistence.get("data_dir", "./data") / "runs"
    return set(runs.iterdir()) if runs.exists() else set()


def shipped_config():
    """The shipped qorv-config.toml, read; the test is skipped unless it names
    this build's programs."""
    with open(SOURCE_DIR / "qorv-config.toml", "rb") as f:
        config = tomllib.load(f)
    paths = config["paths"]
    # The shipped file names the optimised build's programs.
    for key, name in (("engine_binary", "qorv-engine"), ("monitor_binary", "qorv-monitor"),
                      ("native_trader_binary", "qorv-trader"), ("trader_monitor_binary", "qorv-trader-monitor")):
        shipped = SOURCE_DIR / paths[key]
        if not shipped.exists() or not shipped.samefile(program(name)):
            pytest.skip(f"qorv-config.toml names {paths[key]}, not the {name} of this build")
    return config


def test_ctrl_c_on_make_desktop_with_the_shipped_files_leaves_nothing_running(display, tmp_path, namespaces):
    build_dir = pathlib.Path(program("qorv-desktop")).resolve().parents[1]
    config = shipped_config()
    paths, network = config["paths"], config["network"]
    engine_cwd = SOURCE_DIR / paths.get("engine_cwd", ".")
    runs_before = recorded_runs(SOURCE_DIR / paths["engine_config"], engine_cwd)

    # The shell writes its log where it runs: the repository root, as under
    # `make desktop`. An earlier run's log must not answer for this one.
    log = SOURCE_DIR / "qorv-desktop.log"
    log.unlink(missing_ok=True)
    # As `make desktop` runs it, in a session of its own as a terminal's job.
    ns = namespaces(["setsid", "bash", "scripts/run_desktop.sh", os.path.relpath(build_dir, SOURCE_DIR)],
                    SOURCE_DIR, shell_env(display, tmp_path), tmp_path)

    wait_until(lambda: log.exists() and "[LOG] Startup complete." in log.read_text(), 120,
               lambda: f"start-up to complete; log so far: {log.read_text() if log.exists() else None}")
    lines = log.read_text().splitlines()
    for line in ("[LOG] Native Trader started", "[LOG] Trader ZMQ ready", "[LOG] Trader Monitor HTTP ready"):
        assert line in lines, lines
    assert not [line for line in lines if line.startswith("[ERROR]")], lines

    probe = ns.run_inside(["/usr/bin/python3", "-c", PROBE, str(network["http_port"]),
                           str(network["trader_http_port"])], timeout=60)
    assert probe.returncode == 0, probe.stderr
    live = json.loads(probe.stdout)
    assert live["monitor"] is not None and live["trader"] is not None, live

    running = {exe for _, exe, _ in ns.processes()}
    assert {"qorv-desktop", "qorv-engine", "qorv-monitor", "qorv-trader", "qorv-trader-monitor"} <= running, running
    script = [pid for pid, _, cmdline in ns.processes() if "scripts/run_desktop.sh" in cmdline and os.getpgid(pid) == pid]
    assert len(script) == 1, ns.processes()
    os.killpg(script[0], signal.SIGINT)

    wait_until(lambda: not ns.processes(), 60, lambda: f"every program to end; still running: {ns.processes()}")
    assert ns.exit_status(30) == 128 + signal.SIGINT
    stderr = ns.stderr()
    assert "[qorv-desktop] SIGINT received \u2014 killing all child processes" in stderr, stderr
    assert '[qorv-desktop] Engine Stop -> {"Ok":{"message":"Engine stopped"}}' in stderr, stderr
    if runs_before is not None:
        for run in recorded_runs(SOURCE_DIR / paths["engine_config"], engine_cwd) - runs_before:
            assert json.loads((run / "manifest.json").read_text())["status"] == "closed", run


def start_with_standins(tmp_path, display_name, namespaces, desktop=None):
    desktop = desktop or Desktop(tmp_path, display_name, None)
    (desktop.work / "qorv-config.toml").write_text(desktop.config)
    shell = str(pathlib.Path(program("qorv-desktop")).resolve())
    ns = namespaces([shell], desktop.work, shell_env(display_name, tmp_path), tmp_path)
    return desktop, ns


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_sigterm_and_sighup_stop_the_engine_then_every_program(display, tmp_path, namespaces, signal_number):
    run, ns = start_with_standins(tmp_path, display, namespaces)
    run.wait_log("[LOG] Trader Monitor HTTP ready")
    running = {exe for _, exe, _ in ns.processes()}
    assert {"qorv-engine", "qorv-monitor", "qorv-trader", "qorv-trader-monitor"} <= running, running
    os.kill(ns.pids_of("qorv-desktop")[0], signal_number)

    assert ns.exit_status(30) == 0
    wait_until(lambda: not ns.processes(), 60, lambda: f"every program to end; still running: {ns.processes()}")
    name = signal.Signals(signal_number).name
    stderr = ns.stderr()
    assert f"[qorv-desktop] {name} received \u2014 killing all child processes" in stderr, stderr
    assert '[qorv-desktop] Engine Stop -> {"Ok":{"message":"Engine stopped"}}' in stderr, stderr
    manifests = list((tmp_path / "data").glob("runs/*/manifest.json"))
    assert manifests
    for manifest in manifests:
        assert json.loads(manifest.read_text())["status"] == "closed", manifest


def test_a_second_signal_ends_the_shell_at_once(display, tmp_path, namespaces):
    # An engine that holds its control port but never answers: the Stop
    # request of the first signal's stop then waits out its 2 s.
    run = Desktop(tmp_path, display, None, engine_ready_timeout=60)
    run.add_standin("qorv-engine", {"tcp_ports": [run.ports["control"]]})
    run.config = run.config.replace(f'engine_binary = "{run.engine_bin}"', 'engine_binary = "../bin/qorv-engine"')
    run, ns = start_with_standins(tmp_path, display, namespaces, run)
    run.wait_log("[LOG] Step 3: Waiting for Engine ZMQ control")
    listening = ns.run_inside(["/usr/bin/python3", "-c", WAIT_FOR_PORT, str(run.ports["control"])], timeout=30)
    assert listening.returncode == 0, listening.stderr
    shell = ns.pids_of("qorv-desktop")[0]

    os.kill(shell, signal.SIGINT)
    wait_until(lambda: "SIGINT received \u2014 killing all child processes" in ns.stderr(), 60, "the first signal")
    os.kill(shell, signal.SIGINT)
    # The status and the log tell the exit at once from the first signal's
    # stop (status 0 after its "Engine Stop" line); a busy machine may take
    # seconds to run either.
    assert ns.exit_status(60) == 128 + signal.SIGINT
    stderr = ns.stderr()
    assert "[qorv-desktop] SIGINT received again \u2014 exiting at once" in stderr, stderr
    assert "Engine Stop" not in stderr, stderr


def recording_copy_of_the_shipped_config(work, engine_cwd):
    """The shipped qorv-config.toml, copied into `work` with every path made
    absolute into the repository, except that the engine records
    (config/recording.toml) with `engine_cwd`, and so its data directory,
    under the test's own directory."""
    shipped_config()
    text = (SOURCE_DIR / "qorv-config.toml").read_text()
    paths = tomllib.loads(text)["paths"]
    values = {key: str(SOURCE_DIR / value) for key, value in paths.items() if isinstance(value, str)}
    values.update(engine_config=str(SOURCE_DIR / "config" / "recording.toml"), engine_cwd=str(engine_cwd),
                  native_trader_cwd=str(SOURCE_DIR), trader_monitor_cwd=str(SOURCE_DIR))
    section = "[paths]\n" + "".join(f"{key} = {json.dumps(value)}\n" for key, value in values.items())
    text, replaced = re.subn(r"(?ms)^\[paths\]\n.*?(?=^\[)", lambda _: section + "\n", text)
    assert replaced == 1, text
    (work / "qorv-config.toml").write_text(text)
    return tomllib.loads(text)


@pytest.mark.parametrize("ending", ["SIGKILL", "display lost"])
def test_a_shell_that_ends_without_a_close_leaves_nothing_running_and_the_run_closed(tmp_path, namespaces, ending):
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    xvfb, display_name = start_xvfb()
    try:
        work, engine_cwd = tmp_path / "work", tmp_path / "engine-cwd"
        work.mkdir()
        engine_cwd.mkdir()
        recording_copy_of_the_shipped_config(work, engine_cwd)
        shell = str(pathlib.Path(program("qorv-desktop")).resolve())
        ns = namespaces([shell], work, shell_env(display_name, tmp_path), tmp_path)

        log = work / "qorv-desktop.log"
        wait_until(lambda: log.exists() and "[LOG] Startup complete." in log.read_text(), 120,
                   lambda: f"start-up to complete; log so far: {log.read_text() if log.exists() else None}")
        assert not [line for line in log.read_text().splitlines() if line.startswith("[ERROR]")], log.read_text()
        running = {exe for _, exe, _ in ns.processes()}
        assert {"qorv-desktop", "qorv-engine", "qorv-monitor", "qorv-trader", "qorv-trader-monitor"} <= running, running
        # The trader's Start has opened a recorded run.
        runs = engine_cwd / "data" / "runs"
        wait_until(lambda: list(runs.glob("*/.lock")), 60, "the engine's recorded run")

        if ending == "SIGKILL":
            os.kill(ns.pids_of("qorv-desktop")[0], signal.SIGKILL)
            assert ns.exit_status(30) == 128 + signal.SIGKILL
        else:
            xvfb.terminate()
            assert ns.exit_status(30) == 1
            stderr = ns.stderr()
            assert "[qorv-desktop] Display lost \u2014 killing all child processes" in stderr, stderr
            assert '[qorv-desktop] Engine Stop -> {"Ok":{"message":"Engine stopped"}}' in stderr, stderr

        wait_until(lambda: not ns.processes(), 60, lambda: f"every program to end; still running: {ns.processes()}")
        manifests = list(runs.glob("*/manifest.json"))
        assert manifests
        for manifest in manifests:
            assert json.loads(manifest.read_text())["status"] == "closed", manifest
            assert not (manifest.parent / ".lock").exists(), manifest.parent
    finally:
        xvfb.terminate()
        xvfb.wait(10)
