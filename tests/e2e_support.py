"""Helpers shared by the end-to-end tests: the built programs and free ports."""

import os
import pathlib
import socket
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


def free_ports(n):
    """n distinct loopback ports that were free a moment ago."""
    held, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        held.append(s)
        ports.append(s.getsockname()[1])
    for s in held:
        s.close()
    return ports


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
