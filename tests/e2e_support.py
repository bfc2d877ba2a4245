"""Helpers shared by the end-to-end tests: the built programs and free ports."""

import fcntl
import os
import pathlib
import random
import socket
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
    lock_dir = os.path.join(tempfile.gettempdir(), "qorv-test-ports")
    try:
        os.mkdir(lock_dir)
        os.chmod(lock_dir, 0o1777)
    except FileExistsError:
        pass
    ports, draw = [], random.SystemRandom()
    for _ in range(10000):
        if len(ports) == n:
            return ports
        port = draw.randint(first, last)
        try:
            # Read-only: a lock needs no write access to a file another user made.
            fd = os.open(os.path.join(lock_dir, str(port)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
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
