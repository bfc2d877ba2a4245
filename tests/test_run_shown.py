"""`make engine` and `make run` show the runs their own engine recorded, and
say plainly when it recorded none, however many older runs the data
directory holds: the scripts as a user runs them, on copies of the shipped
files with only the ports and the data directory moved. An older run is a
real one, recorded by an engine of its own before the test."""

import json
import os
import pathlib
import shutil
import signal
import subprocess

import pytest

from e2e_support import SOURCE_DIR, clean_env, engine_request, program, shipped_configs, wait_for_port

SCRIPTS = SOURCE_DIR / "scripts"


class MakeEngine:
    """scripts/run_engine.sh as `make engine` runs it, in a process group of
    its own as a terminal's foreground job is."""

    def __init__(self, work, engine_config, control_port):
        self.control_port = control_port
        self.script = subprocess.Popen(["bash", str(SCRIPTS / "run_engine.sh"), program("qorv-engine"),
                                        str(engine_config)],
                                       cwd=work, env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            wait_for_port(control_port)
            # Bound, so the script's one child is the engine itself.
            children = pathlib.Path(f"/proc/{self.script.pid}/task/{self.script.pid}/children").read_text().split()
            assert len(children) == 1, children
            self.engine_pid = int(children[0])
        except BaseException:
            self.script.kill()
            self.script.communicate()
            raise

    def command(self, name):
        reply = engine_request(self.control_port, name)
        assert "Ok" in reply, (name, reply)

    def ctrl_c(self):
        """What a terminal does on Ctrl-C; gives the script's whole output."""
        os.killpg(self.script.pid, signal.SIGINT)
        out, _ = self.script.communicate(timeout=60)
        assert self.script.returncode == 0, out
        return out


def runs(data):
    return sorted((data / "runs").iterdir()) if (data / "runs").exists() else []


@pytest.fixture(scope="module")
def older_run(tmp_path_factory):
    """A run recorded and closed by an engine of its own."""
    tmp = tmp_path_factory.mktemp("older")
    data = tmp / "data"
    engine_config, _, (_, _, _, control) = shipped_configs(tmp, "recording.toml", data)
    engine = MakeEngine(tmp, engine_config, control)
    engine.command("Start")
    engine.command("Stop")
    engine.ctrl_c()
    (run,) = runs(data)
    assert json.loads((run / "manifest.json").read_text())["status"] == "closed"
    return run


def with_older_run(older_run, data):
    (data / "runs").mkdir(parents=True)
    copy = data / "runs" / older_run.name
    shutil.copytree(older_run, copy)
    return copy


def shown_runs(out):
    return [line.removeprefix("Run directory: ") for line in out.splitlines() if line.startswith("Run directory: ")]


@pytest.mark.parametrize("commands, recorded", [
    ([], 0),
    (["Start"], 1),  # Ctrl-C closes the open run
    (["Start", "Stop"], 1),
    (["Start", "Stop", "Start", "Stop"], 2),
], ids=["no_start", "start", "start_stop", "two_runs"])
def test_make_engine_shows_the_runs_of_its_engine_and_no_older_one(older_run, tmp_path, commands, recorded):
    data = tmp_path / "data"
    older = with_older_run(older_run, data)
    engine_config, _, (_, _, _, control) = shipped_configs(tmp_path, "recording.toml", data)
    engine = MakeEngine(tmp_path, engine_config, control)
    # Process ids repeat (in a container, from one start to the next): the
    # older run's engine may have had this one's.
    manifest = json.loads((older / "manifest.json").read_text())
    manifest["engine_pid"] = engine.engine_pid
    (older / "manifest.json").write_text(json.dumps(manifest))
    for name in commands:
        engine.command(name)
    out = engine.ctrl_c()

    assert older.name not in out, out
    new_runs = [run for run in runs(data) if run != older]
    assert len(new_runs) == recorded
    started = sorted(new_runs, key=lambda run: json.loads((run / "manifest.json").read_text())["start_time_utc"])
    assert shown_runs(out) == [str(run) for run in started], out
    for run in started:
        manifest = json.loads((run / "manifest.json").read_text())
        assert (manifest["engine_pid"], manifest["status"]) == (engine.engine_pid, "closed"), manifest
    if not recorded:
        assert out.splitlines()[-1] == ("This engine recorded no run: no Start came, or its run could not be "
                                        "opened (see its log above)"), out


def full_disk_build(tmp_path):
    """A build directory whose engine is the real one, started with no room to
    write any file (RLIMIT_FSIZE 0, so a write fails with EFBIG) under its
    own process id; what it logs still reaches its log through a pipe, to
    which no such limit applies."""
    engine_bin = pathlib.Path(program("qorv-engine"))
    trader_bin = engine_bin.parents[1] / "trader" / "qorv-trader"
    if not trader_bin.samefile(program("qorv-trader")):
        pytest.skip("the engine and the trader under test are not from one build tree")
    build = tmp_path / "build"
    (build / "engine").mkdir(parents=True)
    (build / "trader").mkdir()
    (build / "trader" / "qorv-trader").symlink_to(trader_bin)
    wrapper = build / "engine" / "qorv-engine"
    wrapper.write_text(f"""#!/usr/bin/python3
import os, resource, signal, sys
engine = {str(engine_bin)!r}
read_end, write_end = os.pipe()
if os.fork() == 0:
    os.close(write_end)
    while chunk := os.read(read_end, 65536):
        os.write(1, chunk)
    os._exit(0)
os.close(read_end)
os.dup2(write_end, 1)
os.dup2(write_end, 2)
os.close(write_end)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
os.execv(engine, [engine] + sys.argv[1:])
""")
    wrapper.chmod(0o755)
    return build


def test_make_run_whose_engine_cannot_open_its_run_shows_no_older_run_and_quotes_why(older_run, tmp_path):
    data = tmp_path / "data"
    older = with_older_run(older_run, data)
    engine_config, trader_config, _ = shipped_configs(tmp_path, "recording.toml", data)
    work = tmp_path / "work"
    work.mkdir()
    done = subprocess.run(["bash", str(SCRIPTS / "run_simulation.sh"), str(full_disk_build(tmp_path)),
                           str(engine_config), str(trader_config)],
                          cwd=work, env=clean_env(RUN_SECONDS="1"), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout

    assert older.name not in out, out
    assert runs(data) == [older]  # the failed start took its folder away
    assert "==== The market ====" not in out, out
    (log,) = (work / "logs").glob("*/engine.log")
    lines = out.splitlines()
    at = lines.index(f"This engine recorded no run: its run could not be opened ({log.relative_to(work)}):")
    failure = lines[at + 1]
    assert failure.startswith("  ") and failure.strip() in log.read_text().splitlines(), out
    assert " ERROR qorv_engine::engine::control: start_persistence failed: cannot write " in failure, failure
    assert ": File too large" in failure, failure
    assert lines[at + 1:] == [failure], out
