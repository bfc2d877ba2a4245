"""Helpers shared by the end-to-end tests: the built programs, free ports and
a network of a test's own for programs that fix their ports."""

import ctypes
import fcntl
import json
import os
import pathlib
import random
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))


def program(name):
    """Path of a built program from its QORV_<NAME>_BIN variable (set by CTest);
    the test is skipped when the variable is missing."""
    var = "QORV_" + name.upper().replace("-", "_").removeprefix("QORV_") + "_BIN"
    path = os.environ.get(var)
    if not path:
        pytest.skip(f"{var} is not set")
    return path


def clean_env(**overrides):
    """The environment minus anything that would change logging (colour off),
    plus overrides; None removes a variable."""
    env = {k: v for k, v in os.environ.items() if k not in ("QORV_LOG", "NO_COLOR")}
    env["NO_COLOR"] = "1"
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


# Lock files of the ports this process reserved, open (and so locked) until
# it exits.
_held_ports = []


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _port_lock_dir():
    lock_dir = os.path.join(tempfile.gettempdir(), "qorv-test-ports")
    try:
        os.mkdir(lock_dir)
        os.chmod(lock_dir, 0o1777)
    except FileExistsError:
        pass
    return lock_dir


def _lock_port(lock_dir, port, wait):
    """An open descriptor holding the lock of `port`, or None when another
    process holds it and `wait` is false."""
    try:
        # Read-only: a lock needs no write access to a file another user made.
        fd = os.open(os.path.join(lock_dir, str(port)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX if wait else fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


_CLONE_NEWUSER = 0x10000000
_CLONE_NEWNET = 0x40000000
_SIOCSIFFLAGS = 0x8914
_IFF_UP_LOOPBACK_RUNNING = 0x1 | 0x8 | 0x40


def own_network(fixed_ports):
    """Moves this process, and every program it starts from then on, into a
    network of its own: new user and network namespaces (this user keeps its
    ids) with only a loopback, up. The ports that a program under test fixes
    (`fixed_ports`) then meet no other test run on the machine, and this run's
    meet none of theirs; free_ports still hands out distinct ports.

    Call it before the process starts any thread (a zmq context, a server
    thread): the kernel gives a threaded process no user namespace. Where the
    system allows none, the programs stay on the machine's network and this
    waits instead until it holds the lock of each fixed port, which every run
    that fixes them takes the same way. True when the process has a network
    of its own."""
    uid, gid = os.geteuid(), os.getegid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWUSER | _CLONE_NEWNET) != 0:
        lock_dir = _port_lock_dir()
        for port in fixed_ports:
            fd = _lock_port(lock_dir, port, wait=True)
            if fd is not None:
                _held_ports.append(fd)
        return False
    for name, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"), ("gid_map", f"{gid} {gid} 1")):
        with open(f"/proc/self/{name}", "w") as f:
            f.write(text)
    # No program to run for it: a child would lose the namespace's rights
    # when it starts.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s.fileno(), _SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", _IFF_UP_LOOPBACK_RUNNING))
    return True


def free_ports(n):
    """n distinct loopback ports, free now and reserved against the other test
    processes of the run for as long as this one lives. A port merely found
    free can be taken before the program under test binds it: by another test
    handed the same one, or by an outgoing connection given it as its local
    port. So each is drawn below the kernel's ephemeral range (where outgoing
    connections never get their ports) and locked in a file of its own under
    $TMPDIR/qorv-test-ports; the C++ suites' reserve_free_port
    (common/tests/support/free_port.hpp) uses the same files."""
    first, last = 10000, _ephemeral_low() - 1
    if last - first < 1000:
        last = 65535  # no room below the ephemeral range: the locks still keep tests apart
    lock_dir = _port_lock_dir()
    ports, draw = [], random.SystemRandom()
    for _ in range(10000):
        if len(ports) == n:
            return ports
        port = draw.randint(first, last)
        fd = _lock_port(lock_dir, port, wait=False)
        if fd is None:
            continue
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            os.close(fd)
            continue
        _held_ports.append(fd)
        ports.append(port)
    if len(ports) == n:
        return ports
    raise RuntimeError("no free loopback ports found")


def moved(text, replacements):
    """The text with each (old, new) replaced exactly once."""
    for old, new in replacements:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    return text


def changed_lines(before, after):
    return [(a, b) for a, b in zip(before.splitlines(), after.splitlines()) if a != b]


def shipped_configs(directory, engine_config, data=None):
    """Copies in `directory` of the shipped config/<engine_config> and
    config/trader.toml with nothing changed but the endpoints, moved to free
    ports, and, given `data`, the data directory: (engine copy, trader copy,
    the ports as order, feedback, monitor, control)."""
    ports = free_ports(4)
    order, feedback, monitor, control = ports
    engine_text = (SOURCE_DIR / "config" / engine_config).read_text()
    engine_copy = moved(engine_text, [(f'127.0.0.1:{old}"', f'127.0.0.1:{new}"') for old, new in
                                      ((5555, order), (5556, feedback), (5557, monitor), (5558, control))]
                        + ([('data_dir = "./data"', f'data_dir = "{data}"')] if data is not None else []))
    trader_text = (SOURCE_DIR / "config" / "trader.toml").read_text()
    trader_copy = moved(trader_text, [("order_port = 5555 ", f"order_port = {order} "),
                                      ("feedback_port = 5556 ", f"feedback_port = {feedback} "),
                                      ("control_port = 5558 ", f"control_port = {control} ")])
    assert len(changed_lines(engine_text, engine_copy)) == 4 + (data is not None)
    assert len(changed_lines(trader_text, trader_copy)) == 3
    engine_path, trader_path = directory / engine_config, directory / "trader.toml"
    engine_path.write_text(engine_copy)
    trader_path.write_text(trader_copy)
    return engine_path, trader_path, ports


def recorded_pair_run(engine_bin, trader_bin, directory, data, trader_args, timeout=3600):
    """One run of a fresh engine with the shipped config/recording.toml and
    the shipped trader file (copied into `directory`, ports and data
    directory `data` moved), the trader started once the engine listens,
    with `trader_args` (--seed, --ticks, --agents...); then the engine is
    stopped, which closes the recorded run. Their logs go to engine.log and
    trader.log in `directory`. Gives (the trader's wall-clock seconds from
    its start to its exit, its output, the one recorded run's directory);
    raises RuntimeError when a program fails."""
    engine_config, trader_config, ports = shipped_configs(directory, "recording.toml", data)
    env = clean_env()
    with open(directory / "engine.log", "w") as engine_log:
        engine = subprocess.Popen([str(engine_bin), "--config", str(engine_config)], cwd=directory, env=env,
                                  stdin=subprocess.DEVNULL, stdout=engine_log, stderr=subprocess.STDOUT)
    try:
        wait_for_port(ports[3], timeout=30)
        started = time.monotonic()
        done = subprocess.run([str(trader_bin), "--config", str(trader_config), *map(str, trader_args)],
                              cwd=directory, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
        seconds = time.monotonic() - started
        (directory / "trader.log").write_text(done.stdout + done.stderr)
        if done.returncode != 0:
            raise RuntimeError(f"the trader failed ({done.returncode}), see {directory / 'trader.log'}")
        # SIGTERM closes the recorded run (footers, manifest) before the
        # engine exits.
        engine.terminate()
        if engine.wait(timeout=120) != 0:
            raise RuntimeError(f"the engine failed ({engine.returncode}), see {directory / 'engine.log'}")
    finally:
        if engine.poll() is None:
            engine.kill()
            engine.wait()
    runs = list((data / "runs").iterdir())
    if len(runs) != 1:
        raise RuntimeError(f"expected one recorded run under {data}, found {runs}")
    return seconds, done.stdout, runs[0]


PARQUET_READER = SOURCE_DIR / "tests" / "js" / "read_parquet.mjs"


def read_parquet(path, *options):
    """What the independent readers see in one Parquet file (or a glob of
    several): rows, row groups and more, as tests/js/read_parquet.mjs prints
    them."""
    if not (PARQUET_READER.parent / "node_modules").exists():
        pytest.fail("tests/js/node_modules is missing: run scripts/setup.sh")
    out = subprocess.run(["node", str(PARQUET_READER), *options, str(path)], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def duckdb_rows(path):
    """The rows of one Parquet file (or of a glob of several, file by file)
    as DuckDB reads them."""
    return read_parquet(path)["rows"]


def unheld_sales(run_dir, agents):
    """The fills of a recorded run that sell a share its seller did not hold
    at that moment: its trade records, read back by DuckDB and replayed in
    the engine's order (sequence, then trade id) from the trader's starting
    holdings, share k with agent k mod `agents`. A sell order's id carries
    its share in bits 8 to 23. Gives (fills, the fills that sold a share not
    held)."""
    rows = read_parquet(pathlib.Path(run_dir) / "trade_records" / "*.parquet", "--columns",
                        "sequence,trade_id,buyer_id,seller_id,seller_order_id")["rows"]
    rows.sort(key=lambda row: (int(row["sequence"]), int(row["trade_id"])))
    owner = {}
    unheld = []
    for row in rows:
        share = (int(row["seller_order_id"]) >> 8) & 0xFFFF
        if owner.get(share, share % agents) != int(row["seller_id"]):
            unheld.append(row)
        owner[share] = int(row["buyer_id"])
    return rows, unheld


def make_run_command(engine_config, trader_config):
    """The command line of the `make run` script (scripts/run_simulation.sh)
    with the engine and the trader under test. The test is skipped when the
    two programs come from two build trees, as the script takes one."""
    build_dir = pathlib.Path(program("qorv-engine")).parents[1]
    if not (build_dir / "trader" / "qorv-trader").samefile(program("qorv-trader")):
        pytest.skip("the engine and the trader under test are not from one build tree")
    return ["bash", str(SOURCE_DIR / "scripts" / "run_simulation.sh"), str(build_dir), str(engine_config),
            str(trader_config)]


def make_sim_command(engine_config, trader_config):
    """The `make sim` script's command line with the qorv-sim under test."""
    build_dir = os.path.dirname(os.path.dirname(program("qorv-sim")))
    return ["bash", str(SOURCE_DIR / "scripts" / "run_sim.sh"), build_dir, str(engine_config), str(trader_config)]


def make_run(engine_config, trader_config, work, timeout, command=None, **env):
    """The `make run` script (or `command`, such as make_sim_command's) run
    in the new directory `work` with the environment's overrides `env`
    (RUN_SECONDS, SEED, TICKS); it must succeed."""
    command = command or make_run_command(engine_config, trader_config)
    work.mkdir()
    done = subprocess.run(command, cwd=work, env=clean_env(**env), stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def wait_for(predicate, timeout=10.0):
    """Whether `predicate` holds within `timeout` seconds, looked at until it
    does."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return bool(predicate())


class BusyMachine:
    """stress-ng busy on every core, from the moment all its workers run
    until the block ends."""

    def __enter__(self):
        cores = os.cpu_count()
        self.proc = subprocess.Popen(["stress-ng", "--cpu", str(cores), "--quiet"], start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: self.workers() >= cores or self.proc.poll() is not None, 30), \
            f"{self.workers()} of {cores} stress-ng workers running after 30 s"
        assert self.proc.poll() is None, f"stress-ng ended with {self.proc.returncode}"
        return self

    def workers(self):
        """The processes of stress-ng's session besides stress-ng itself."""
        count = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.proc.pid:
                continue
            try:
                count += os.getsid(int(entry)) == self.proc.pid
            except OSError:
                pass
        return count

    def __exit__(self, *exc):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def wait_for_port(port, timeout=10.0, host="127.0.0.1"):
    """Waits until something accepts TCP connections on host:port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on {host}:{port} after {timeout} s")


def engine_request(port, command):
    """The engine's reply to one control command on 127.0.0.1:port, decoded
    (5 s at the most)."""
    import msgpack
    import zmq

    req = zmq.Context.instance().socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.setsockopt(zmq.RCVTIMEO, 5000)
    req.connect(f"tcp://127.0.0.1:{port}")
    try:
        req.send(msgpack.packb(command))
        return msgpack.unpackb(req.recv(), raw=False)
    finally:
        req.close()


def status_kib(pid, key="VmRSS"):
    """A kB figure of /proc/<pid>/status (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"{key} missing for {pid}")


def start_xvfb():
    """An X server of our own on a display it picks free: (process, display
    name such as ":3")."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    return xvfb, ":" + number.decode().strip()
