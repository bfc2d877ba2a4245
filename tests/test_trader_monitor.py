"""qorv-trader's monitor interface as a process: the snapshot text on port
6555 every 200 ms and the JSON commands on port 6558.

The two ports are fixed: this file's tests, and the programs they start, run
in a network of their own (e2e_support.own_network), where no other test run
holds them. Within the file the tests run one after the other."""

import asyncio
import contextlib
import json
import os
import pathlib
import re
import subprocess
import time
from datetime import datetime, timedelta, timezone

import pytest
import zmq

from e2e_support import SOURCE_DIR, free_ports, own_network, program, status_kib, wait_for_port
from test_web_bridges import never_reading_browser

own_network([6555, 6558])

PUB = "tcp://127.0.0.1:6555"
REP = "tcp://127.0.0.1:6558"

MEMBERS = [
    "sim_time", "order_counter", "agent_num", "mode", "sim_state", "bw_current", "sw_current", "mispricing",
    "mid_price", "vt", "price_history", "vt_history", "miu_b_per_price", "miu_s_per_price", "tvalue_per_price",
    "miu_b_shapes", "miu_s_shapes", "tvalue_shapes", "last_shape_snapshot_time", "wealth_mean", "wealth_gini",
    "wealth_quantiles", "total_cash", "total_stock_value", "agent_grid_mode", "agent_grid_data",
    "tracked_agent_ids", "tracked_agents", "recent_events", "event_rates", "phase_trail", "belief_stats_miu_b",
    "belief_stats_miu_s", "belief_stats_tvalue", "wad_history", "wad_auto_enabled", "wad_interval",
    "practice_validation", "convergence_diff", "convergence_new_states", "heatmaps_miu_b", "heatmaps_miu_s",
    "heatmaps_tvalue",
]


def trader_config(tmp_path, engine_ports=(5555, 5556, 5558)):
    text = (SOURCE_DIR / "config" / "trader.toml").read_text()
    for key, port in zip(("order_port", "feedback_port", "control_port"), engine_ports):
        text = re.sub(rf"(?m)^{key}\s*=\s*\d+", f"{key} = {port}", text)
    path = tmp_path / "trader.toml"
    path.write_text(text)
    return path


class Trader:
    def __init__(self, tmp_path, args):
        self.log_path = tmp_path / "trader.log"
        env = {k: v for k, v in os.environ.items() if k != "QORV_LOG"}
        env["NO_COLOR"] = "1"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([program("qorv-trader"), "--monitor", *args], cwd=tmp_path,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
        self.ctx = zmq.Context.instance()

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_monitor(self):
        """Waits until both monitor ports take connections."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"trader exited with {self.proc.returncode}:\n{self.log()}")
            try:
                wait_for_port(6558, timeout=0.2)
                wait_for_port(6555, timeout=0.2)
                return
            except TimeoutError:
                pass
        raise AssertionError("the monitor ports never opened:\n" + self.log())

    def ask(self, request, timeout=30.0):
        req = self.ctx.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.setsockopt(zmq.RCVTIMEO, int(timeout * 1000))
        req.connect(REP)
        try:
            req.send(request if isinstance(request, bytes) else request.encode())
            return req.recv().decode()
        except zmq.Again:
            raise AssertionError(f"no reply within {timeout} s to {request[:120]!r}") from None
        finally:
            req.close()

    def subscriber(self):
        sub = self.ctx.socket(zmq.SUB)
        sub.setsockopt(zmq.LINGER, 0)
        sub.setsockopt(zmq.SUBSCRIBE, b"")
        # Snapshots come five times a second; a busy machine may hold one
        # back for seconds.
        sub.setsockopt(zmq.RCVTIMEO, 30000)
        sub.connect(PUB)
        return sub

    def wait_snapshot(self, sub, predicate, timeout=60.0):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = json.loads(sub.recv())
            if predicate(last):
                return last
        raise AssertionError(f"no snapshot matched; last one: {json.dumps(last)[:400]}")

    def wait_log(self, text, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            time.sleep(0.02)
        raise AssertionError(f"{text!r} never logged:\n{self.log()}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def no_engine_trader(tmp_path):
    trader = Trader(tmp_path, ["--no-engine", "--no-init", "--agents", "12", "--seconds", "1000000",
                               "--config", str(trader_config(tmp_path))])
    try:
        trader.wait_monitor()
        yield trader
    finally:
        trader.close()


def publisher_busy_seconds(pid):
    """The seconds the trader's snapshot publisher thread has spent on a
    core or waiting in a run queue for one, from the kernel's scheduler
    statistics of the thread."""
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        if (task / "comm").read_text().strip() == "monitor-pub":
            on_core_ns, queued_ns, _ = map(int, (task / "schedstat").read_text().split())
            return (on_core_ns + queued_ns) / 1e9
    raise AssertionError(f"no monitor-pub thread in qorv-trader {pid}")


def test_snapshots_come_every_200_ms_with_every_member_in_order(no_engine_trader):
    sub = no_engine_trader.subscriber()
    # A reader that a busy machine holds up finds snapshots waiting and reads
    # them at once, so a single gap between arrivals says little. The pace
    # over ten gaps does, counted from a snapshot that was not waiting: the
    # ones waiting are read first. The publisher's own share of a gap is what
    # is left once the time it spent on a core, or waiting for one, is taken
    # away: a busy machine, and the sanitizers, make only those longer.
    sub.recv()
    while sub.poll(0):
        sub.recv()
    texts = [sub.recv()]
    first, busy_before = time.monotonic(), publisher_busy_seconds(no_engine_trader.proc.pid)
    texts += [sub.recv() for _ in range(10)]
    mean = (time.monotonic() - first) / 10
    busy = (publisher_busy_seconds(no_engine_trader.proc.pid) - busy_before) / 10
    assert 0.15 <= mean - busy <= 0.5, \
        f"a snapshot every {mean:.3f} s, of which the publisher spent {busy:.3f} s on a core or waiting for one"
    for text in texts:
        assert b": " not in text and b", " not in text and not text.endswith(b"\n")
        doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
        assert [k for k, _ in doc] == MEMBERS
    snap = json.loads(texts[-1])
    assert snap["agent_num"] == 12
    assert len(snap["agent_grid_data"]) == 12
    assert snap["sim_state"] in ("Running", "Stopped")


def test_the_monitor_start_is_logged_with_both_ports(no_engine_trader):
    # The two threads log their binds on their own time.
    for text in ("Monitor interface started", "Monitor PUB socket bound", "Monitor REP socket bound"):
        no_engine_trader.wait_log(text)
    lines = [re.match(r"^\S+Z +(\w+) ([\w:]+): (.*)$", line).groups()
             for line in no_engine_trader.log().splitlines()]
    assert ("INFO", "qorv_trader", "Monitor interface started pub_port=6555 rep_port=6558") in lines, lines
    assert ("INFO", "qorv_trader::monitor::publisher", "Monitor PUB socket bound port=6555") in lines, lines
    assert ("INFO", "qorv_trader::monitor::commander", "Monitor REP socket bound port=6558") in lines, lines


def test_view_commands_and_queries_answer_exactly_and_show_in_later_snapshots(no_engine_trader):
    t = no_engine_trader
    sub = t.subscriber()
    assert t.ask('{"cmd":"track_agents","ids":[3,1]}') == '{"ok":"tracking updated"}'
    assert t.ask('["set_grid_mode","shares"]') == '{"ok":"grid mode updated"}'
    assert t.ask('{"cmd":"clear_phase_trail"}') == '{"ok":"trail cleared"}'
    snap = t.wait_snapshot(sub, lambda s: s["agent_grid_mode"] == "shares")
    assert snap["tracked_agent_ids"] == [3, 1]
    assert snap["phase_trail"] == [] or len(snap["phase_trail"]) <= 500

    shapes = json.loads(t.ask('{"cmd":"get_shape_snapshots","belief":"tvalue"}'))
    assert isinstance(shapes, list)
    assert all(list(s) == ["sim_time", "weighted_avg"] and len(s["weighted_avg"]) == 11 for s in shapes)
    assert t.ask('{"cmd":"get_belief_heatmap","belief":"miu_b","dimension":6}') == "[]"
    rows = json.loads(t.ask('{"cmd":"get_belief_heatmap","belief":"miu_s","dimension":0}'))
    assert all(len(r) == 2 and len(r[1]) == 11 for r in rows)
    assert [r[0] for r in rows] == sorted(r[0] for r in rows)
    assert t.ask('{"cmd":"get_belief_heatmap","belief":"MIU_B","dimension":0}') == '{"error":"unknown belief type"}'


@pytest.mark.parametrize("request_text, says", [
    ("not json", ""),
    ("", ""),
    ('"pause"', "invalid type"),
    ('{"cmd":"launch"}', "unknown variant `launch`"),
    ('{"cmd":"set_speed","value":"fast"}', "invalid type"),
    ('{"cmd":"set_speed","value":2.5}', ""),
    ('{"cmd":"set_speed","value":-1}', ""),
    ('{"cmd":"track_agents","ids":[1,"2"]}', "invalid type"),
    ('{"cmd":"pause","cmd":"pause"}', "duplicate field `cmd`"),
    ('{"cmd":"pause"} trailing', "trailing characters"),
    ('{"cmd":"pause","x":' + "[" * 500 + "]" * 500 + "}", "recursion limit exceeded"),
])
def test_bad_requests_get_a_parse_error_and_the_responder_keeps_answering(no_engine_trader, request_text, says):
    reply = json.loads(no_engine_trader.ask(request_text))
    assert list(reply) == ["error"]
    assert reply["error"].startswith("parse: ") and says in reply["error"], reply
    assert no_engine_trader.ask('{"cmd":"clear_phase_trail"}') == '{"ok":"trail cleared"}'


def test_model_commands_are_refused_where_no_run_loop_applies_them(no_engine_trader):
    for request in ('{"cmd":"pause"}', '{"cmd":"set_speed","value":5}', '{"cmd":"run_wad_test"}'):
        assert no_engine_trader.ask(request) == '{"error":"commands are not applied without an engine"}'


def test_an_oversized_request_is_answered_and_warned_of_once_a_second(no_engine_trader):
    t = no_engine_trader
    rss_before = status_kib(t.proc.pid)
    request = b'{"cmd":"pause","pad":"' + b"x" * (2 << 20) + b'"}'
    # Three at once: each is answered, one warning tells of the first.
    for _ in range(3):
        assert json.loads(t.ask(request)) == {
            "error": f"parse: request of {len(request)} bytes is over the limit of 1048576 bytes"}
    t.wait_log(f"REP request of {len(request)} bytes is over the limit of 1048576 bytes")
    assert t.log().count("is over the limit of") == 1, t.log()
    # One request of exactly the limit is still decoded.
    at_limit = b'{"cmd":"clear_phase_trail","pad":"' + b"x" * (1048576 - 36) + b'"}'
    assert len(at_limit) == 1048576
    assert t.ask(at_limit) == '{"ok":"trail cleared"}'
    rss_after = status_kib(t.proc.pid)
    print(f"qorv-trader RSS {rss_before} kB before, {rss_after} kB after")
    assert rss_after - rss_before < 32 * 1024, (rss_before, rss_after)


def test_a_frame_past_the_8_mib_cut_off_loses_its_connection_and_the_responder_keeps_answering(no_engine_trader):
    t = no_engine_trader
    req = t.ctx.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.setsockopt(zmq.RCVTIMEO, 1000)
    req.connect(REP)
    req.send(b'{"cmd":"pause","pad":"' + b"x" * (8 << 20) + b'"}')
    with pytest.raises(zmq.Again):
        req.recv()
    req.close()
    assert t.ask('{"cmd":"clear_phase_trail"}') == '{"ok":"trail cleared"}'


# ---- with an engine: the model commands reach the run loop -----------------

ENGINE_CONFIG = SOURCE_DIR / "config" / "default.toml"


@contextlib.contextmanager
def running_engine_and_trader(tmp_path, seconds):
    engine_bin = program("qorv-engine")
    order, feedback, monitor, control = free_ports(4)
    text = ENGINE_CONFIG.read_text()
    for key, port in (("order_endpoint", order), ("feedback_endpoint", feedback), ("monitor_endpoint", monitor),
                      ("control_endpoint", control)):
        text = re.sub(rf'(?m)^{key}\s*=\s*".*"', f'{key} = "tcp://127.0.0.1:{port}"', text)
    (tmp_path / "engine.toml").write_text(text)
    with open(tmp_path / "engine.log", "wb") as log:
        engine = subprocess.Popen([engine_bin, "-c", str(tmp_path / "engine.toml")], cwd=tmp_path,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                  env=dict(os.environ, NO_COLOR="1"))
    trader = None
    try:
        wait_for_port(control)
        trader = Trader(tmp_path, ["--agents", "20", "--seconds", str(seconds),
                                   "--config", str(trader_config(tmp_path, (order, feedback, control)))])
        trader.wait_monitor()
        yield trader
    finally:
        if trader is not None:
            trader.close()
        engine.kill()
        engine.wait(timeout=10)


@pytest.fixture
def engine_trader(tmp_path):
    with running_engine_and_trader(tmp_path, 6) as trader:
        yield trader


@pytest.fixture
def long_engine_trader(tmp_path):
    with running_engine_and_trader(tmp_path, 60) as trader:
        yield trader


def test_model_commands_take_effect_in_the_run_loop(long_engine_trader):
    # Each applies only while the loop runs: a budget that a busy machine
    # cannot spend before the last one.
    t = long_engine_trader
    sub = t.subscriber()

    assert t.ask('{"cmd":"set_wad_config","auto_enabled":false,"interval":5000}') == '{"ok":"wad config queued"}'
    snap = t.wait_snapshot(sub, lambda s: s["wad_interval"] == 5000)
    assert snap["wad_auto_enabled"] is False
    t.wait_log("WAD config updated auto=false interval=5000 start=10000")

    assert t.ask('{"cmd":"run_wad_test"}') == '{"ok":"wad test queued"}'
    snap = t.wait_snapshot(sub, lambda s: len(s["wad_history"]) >= 1)
    assert list(snap["wad_history"][0]) == [
        "miu_b_wad", "miu_s_wad", "tvalue_wad", "miu_b_passed", "miu_s_passed", "tvalue_passed",
        "miu_b_entries", "miu_s_entries", "tvalue_entries", "test_time"]
    t.wait_log("WAD test completed")

    assert t.ask('{"cmd":"set_mode","value":"practice"}') == '{"ok":"mode queued"}'
    t.wait_snapshot(sub, lambda s: s["mode"] == "practice")
    t.wait_log("Mode updated mode=practice write_belief_mode=true")
    t.wait_log("Practice mode: WAD init snapshot taken for validation")

    assert t.ask('{"cmd":"set_speed","value":20}') == '{"ok":"speed queued"}'
    t.wait_log("Slow-down updated delay_ms=20")

    assert t.ask('{"cmd":"reset"}') == '{"ok":"reset queued"}'
    snap = t.wait_snapshot(sub, lambda s: s["sim_state"] == "Stopped")
    assert snap["mode"] == "learn" and snap["agent_grid_mode"] == "pnl" and snap["wad_history"] == []
    t.wait_log("Simulation RESET requested")

    assert t.ask('{"cmd":"resume"}') == '{"ok":"resume queued"}'
    t.wait_snapshot(sub, lambda s: s["sim_state"] == "Running")
    t.wait_log("Simulation RESUMED")

    assert t.ask('{"cmd":"pause"}') == '{"ok":"pause queued"}'
    t.wait_snapshot(sub, lambda s: s["sim_state"] == "Paused")
    t.wait_log("Simulation PAUSED")


def test_a_paused_loop_outlives_its_budget(engine_trader):
    t = engine_trader
    # Asked as soon as the monitor answers: the loop takes it at its first
    # pass, or soon after, well inside the budget of 6 s.
    assert t.ask('{"cmd":"pause"}') == '{"ok":"pause queued"}'
    t.wait_snapshot(t.subscriber(), lambda s: s["sim_state"] == "Paused")
    t.wait_log("Simulation PAUSED")
    # The budget runs out while paused, by the trader's own account of when
    # its loop began: the loop idles on.
    began = re.search(r"(?m)^(\S+)Z +INFO \S+: Starting simulation \(ZMQ mode\) .* max_seconds=6\.0$", t.log())
    assert began, t.log()
    budget_end = datetime.fromisoformat(began.group(1)).replace(tzinfo=timezone.utc) + timedelta(seconds=6.5)
    while datetime.now(timezone.utc) < budget_end:
        time.sleep(0.1)
    assert t.proc.poll() is None, t.log()
    assert t.ask('{"cmd":"resume"}') == '{"ok":"resume queued"}'
    assert t.proc.wait(timeout=15) == 0, t.log()
    # Resumed past its budget, the loop ends on it.
    log = t.log()
    resumed, ended = log.find("Simulation RESUMED"), log.find("Wall-clock time limit reached wall_elapsed=")
    assert 0 <= resumed < ended, log


# ---- hostile requests: memory stays bounded ----------------------------------

def start_trader_monitor(tmp_path):
    (port,) = free_ports(1)
    with open(tmp_path / "trader-monitor.log", "wb") as log:
        proc = subprocess.Popen([program("qorv-trader-monitor"), "--port", str(port), "--static-dir", str(tmp_path)],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=dict(os.environ, NO_COLOR="1"))
    wait_for_port(port)
    return proc, port


def test_track_agents_keeps_each_id_once_and_refuses_more_than_a_page_shows(long_engine_trader, tmp_path):
    t = long_engine_trader
    bridge, port = start_trader_monitor(tmp_path)
    try:
        sub = t.subscriber()
        t.wait_snapshot(sub, lambda s: s["order_counter"] > 0)

        async def scenario():
            browser = await never_reading_browser(port)
            rss_before = status_kib(t.proc.pid), status_kib(bridge.pid)
            # One id 20,000 times over (the request of the fault, shrunk).
            assert t.ask('{"cmd":"track_agents","ids":[' + ",".join(["3"] * 20000) + "]}") == '{"ok":"tracking updated"}'
            text = b""
            seen = 0
            deadline = time.monotonic() + 60
            while b'"tracked_agents":[{"id":3,' not in text:
                assert time.monotonic() < deadline, (
                    f"the tracked agent never showed in {seen} snapshots; the last: "
                    f"{ {k: v for k, v in json.loads(text).items() if k.startswith('tracked')} if text else None}")
                text = sub.recv()
                seen += 1
            snap = json.loads(text)
            assert snap["tracked_agent_ids"] == [3] and len(snap["tracked_agents"]) == 1
            # Five snapshots a second for three seconds to a browser that reads none.
            sizes = []
            end = time.monotonic() + 3
            while time.monotonic() < end:
                sizes.append(len(sub.recv()))
                await asyncio.sleep(0)
            rss_after = status_kib(t.proc.pid), status_kib(bridge.pid)
            await browser.close()
            return sizes, rss_before, rss_after

        sizes, rss_before, rss_after = asyncio.run(scenario())
        print(f"snapshot {max(sizes)} bytes; RSS kB (trader, trader monitor) {rss_before} before, {rss_after} after")
        assert max(sizes) < 256 * 1024, max(sizes)
        for before, after, who in zip(rss_before, rss_after, ("qorv-trader", "qorv-trader-monitor")):
            assert after - before < 64 * 1024, f"{who} grew from {before} kB to {after} kB"

        # At most 1000 distinct agents; duplicates do not count against it.
        over = ",".join(str(i) for i in range(1001))
        assert t.ask('{"cmd":"track_agents","ids":[' + over + "]}") == \
            '{"error":"too many agents to track: at most 1000"}'
        snap = t.wait_snapshot(sub, lambda s: True)
        assert snap["tracked_agent_ids"] == [3], "a refused list changes nothing"
        full = ",".join(str(i) for i in range(1000)) + ",0,999"
        assert t.ask('{"cmd":"track_agents","ids":[' + full + "]}") == '{"ok":"tracking updated"}'
        snap = t.wait_snapshot(sub, lambda s: len(s["tracked_agent_ids"]) > 1)
        assert snap["tracked_agent_ids"] == list(range(1000))
    finally:
        bridge.kill()
        bridge.wait(timeout=10)


def test_a_run_wad_test_flood_keeps_only_the_newest_thousand_results(long_engine_trader):
    t = long_engine_trader
    sub = t.subscriber()
    t.wait_snapshot(sub, lambda s: s["order_counter"] > 0)
    rss_before = status_kib(t.proc.pid)
    req = t.ctx.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.setsockopt(zmq.RCVTIMEO, 5000)
    req.connect(REP)
    for _ in range(1500):
        req.send(b'{"cmd":"run_wad_test"}')
        assert req.recv() == b'{"ok":"wad test queued"}'
    req.close()
    t.wait_log("WAD test completed")
    deadline = time.monotonic() + 20
    while t.log().count("WAD test completed") < 1500:
        assert time.monotonic() < deadline, f"{t.log().count('WAD test completed')} of 1500 tests ran"
        time.sleep(0.1)
    snap = t.wait_snapshot(sub, lambda s: len(s["wad_history"]) >= 1000)
    history = snap["wad_history"]
    assert len(history) == 1000
    times = [w["test_time"] for w in history]
    assert times == sorted(times), "oldest first"
    rss_after = status_kib(t.proc.pid)
    print(f"qorv-trader RSS {rss_before} kB before the flood, {rss_after} kB after")
