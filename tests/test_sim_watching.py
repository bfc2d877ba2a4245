"""Watching a qorv-sim run: with [monitor] enabled in the engine's file it
publishes the engine's monitoring updates on that file's monitor endpoint,
and with --monitor it serves the trader's monitor interface (the snapshot on
6555, commands on 6558), as qorv-engine and `qorv-trader --monitor` do;
without either it listens on no port at all.

The trader's monitor ports are fixed: this file's tests, and the programs they
start, run in a network of their own (e2e_support.own_network)."""

import json
import os
import subprocess
import time

import msgpack
import pytest
import zmq

from e2e_support import clean_env, own_network, program, shipped_configs

own_network([6555, 6558])


def listening_ports(pid):
    """The TCP ports the process listens on: its sockets' inodes found among
    the listening entries of its network's tables."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class Sim:
    """qorv-sim on the shipped files, its engine monitoring on or off."""

    def __init__(self, tmp_path, engine_monitor, args=()):
        engine_config, trader_config, ports = shipped_configs(tmp_path, "recording.toml", tmp_path / "data")
        if not engine_monitor:
            text = engine_config.read_text()
            engine_config.write_text(text.replace("enabled = true             # forced off",
                                                  "enabled = false            # forced off", 1))
            assert engine_config.read_text() != text
        self.monitor_port = ports[2]
        self.log_path = tmp_path / "sim.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([program("qorv-sim"), "--engine-config", str(engine_config), "--config",
                                          str(trader_config), "--agents", "200", "--seconds", "300", *args],
                                         cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         env=clean_env())

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            if text in self.log():
                return
            time.sleep(0.02)
        raise AssertionError(f"{text!r} never logged:\n{self.log()[-3000:]}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        assert self.proc.wait(timeout=60) == 0, self.log()[-3000:]


def receive(sub, decode, predicate, timeout=15.0):
    """The first message on `sub` that `predicate` takes, decoded."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = decode(sub.recv())
        except zmq.Again:
            continue
        if predicate(last):
            return last
    raise AssertionError(f"no message matched; the last one: {str(last)[:400]}")


def subscriber(context, port):
    sub = context.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.setsockopt(zmq.RCVTIMEO, 1000)
    sub.connect(f"tcp://127.0.0.1:{port}")
    return sub


def ask(context, request):
    req = context.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.setsockopt(zmq.RCVTIMEO, 5000)
    req.connect("tcp://127.0.0.1:6558")
    try:
        req.send(request.encode())
        return req.recv().decode()
    finally:
        req.close()


def test_without_monitoring_nothing_listens(tmp_path):
    sim = Sim(tmp_path, engine_monitor=False)
    try:
        # Two seconds into the run, well past its start-up.
        sim.wait_log("Progress")
        assert listening_ports(sim.proc.pid) == set()
    finally:
        sim.stop()


def test_the_engines_updates_and_the_traders_monitor_show_the_run_as_they_show_a_networked_one(tmp_path):
    sim = Sim(tmp_path, engine_monitor=True, args=["--monitor"])
    context = zmq.Context()
    try:
        sim.wait_log("Starting simulation (one process)")
        # Each socket is bound by a thread of its own, in its own time.
        expected = {sim.monitor_port, 6555, 6558}
        deadline = time.monotonic() + 15
        while listening_ports(sim.proc.pid) != expected and time.monotonic() < deadline:
            time.sleep(0.02)
        assert listening_ports(sim.proc.pid) == expected

        engine_updates = subscriber(context, sim.monitor_port)
        first = receive(engine_updates, lambda raw: msgpack.unpackb(raw, raw=False),
                        lambda u: u["system_status"]["engine_state"] == "Running" and u["sequence"] > 0)
        assert list(first) == ["timestamp", "sequence", "price_updates", "lob_snapshot", "stats_delta",
                               "system_status", "indicative", "engine_state", "persistence_state"]
        receive(engine_updates, lambda raw: msgpack.unpackb(raw, raw=False),
                lambda u: u["sequence"] > first["sequence"])

        snapshots = subscriber(context, 6555)
        running = receive(snapshots, json.loads, lambda s: s["order_counter"] > 0 and s["sim_state"] == "Running")
        # The trader's commands reach the run: paused, it sends no orders.
        assert "pause queued" in ask(context, '{"cmd":"pause"}')
        receive(snapshots, json.loads, lambda s: s["sim_state"] == "Paused")
        paused = receive(snapshots, json.loads, lambda s: True)
        assert paused["order_counter"] >= running["order_counter"]
        assert receive(snapshots, json.loads, lambda s: True)["order_counter"] == paused["order_counter"]
        assert "resume queued" in ask(context, '{"cmd":"resume"}')
        receive(snapshots, json.loads, lambda s: s["order_counter"] > paused["order_counter"])
    finally:
        context.destroy(linger=0)
        sim.stop()
