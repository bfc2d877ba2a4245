"""qorv-engine in ZeroMQ mode, driven as a process over real sockets.

Every test starts the built engine (QORV_ENGINE_BIN) on free loopback ports
with a configuration written from config/default.toml, and talks to it the
way traders and monitors do: PUSH orders, REQ commands, SUB feedback and
monitoring updates.
"""

import itertools
import json
import os
import pathlib
import re
import statistics
import subprocess
import time

import msgpack
import pytest
import zmq

from e2e_support import free_ports

ENGINE_BIN = os.environ.get("QORV_ENGINE_BIN")
SOURCE_DIR = pathlib.Path(os.environ.get("QORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
DEFAULT_CONFIG = SOURCE_DIR / "config" / "default.toml"

pytestmark = pytest.mark.skipif(not ENGINE_BIN, reason="QORV_ENGINE_BIN is not set")

MONITOR_KEYS = ["timestamp", "sequence", "price_updates", "lob_snapshot", "stats_delta", "system_status",
                "indicative", "engine_state"]


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return '"' + v + '"'
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    return str(v)


def config_text(overrides, extra=""):
    """config/default.toml with `overrides` ({(section, key): value}) applied
    to the keys of its sections (a key the file lacks is added) and `extra`
    appended."""
    pending = dict(overrides)
    out, section = [], None

    def flush_section():
        for (sec, key), value in list(pending.items()):
            if sec == section:
                out.append(f"{key} = {toml_value(value)}")
                del pending[(sec, key)]

    for line in DEFAULT_CONFIG.read_text().splitlines():
        header = re.match(r"^\s*\[([^\[\]]+)\]\s*$", line)
        if header:
            flush_section()
            section = header.group(1).strip()
            out.append(line)
            continue
        assignment = re.match(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=", line)
        if assignment and (section, assignment.group(1)) in pending:
            key = assignment.group(1)
            out.append(f"{key} = {toml_value(pending.pop((section, key)))}")
            continue
        out.append(line)
    flush_section()
    for (sec, key), value in pending.items():
        out.append(f"[{sec}]\n{key} = {toml_value(value)}")
    return "\n".join(out) + "\n" + extra


def order(order_id, side, price, quantity, trader_id=1, order_type_code=0, timestamp=None):
    """An order as the trader sends it: a map of nine keys."""
    return msgpack.packb({
        "order_id": order_id,
        "trader_id": trader_id,
        "stock_id": 0,
        "timestamp": order_id if timestamp is None else timestamp,
        "side": side,
        "market_limit": "l",
        "order_type_code": order_type_code,
        "price": float(price),
        "quantity": quantity,
    })


def vm_rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Engine:
    def __init__(self, tmp_path, name, overrides=None, extra="", args=(), ports=None, preexec=None, stderr=None):
        """`preexec` runs in the child before the engine starts (limits,
        signal dispositions); `stderr` replaces the log file."""
        self.ctx = zmq.Context.instance()
        ports = ports or free_ports(4)
        self.order_ep, self.feedback_ep, self.monitor_ep, self.control_ep = (
            f"tcp://127.0.0.1:{p}" for p in ports)
        settings = {
            ("network", "order_endpoint"): self.order_ep,
            ("network", "feedback_endpoint"): self.feedback_ep,
            ("network", "monitor_endpoint"): self.monitor_ep,
            ("network", "control_endpoint"): self.control_ep,
        }
        settings.update(overrides or {})
        self.config_path = tmp_path / f"{name}.toml"
        self.config_path.write_text(config_text(settings, extra))
        self.log_path = tmp_path / f"{name}.log"
        env = dict(os.environ, NO_COLOR="1")
        env.pop("QORV_LOG", None)
        # Under AddressSanitizer freed memory waits in a quarantine (256 MiB
        # by default), which the memory bound of these tests must not count.
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=16", "thread_local_quarantine_size_kb=256"]))
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([ENGINE_BIN, "-c", str(self.config_path), *args], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log if stderr is None else stderr, env=env,
                                         cwd=tmp_path, preexec_fn=preexec)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.02)
        return text in self.log()

    def request(self, body, timeout=5.0):
        """One request on a new REQ socket; the decoded reply, or None."""
        req = self.ctx.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.setsockopt(zmq.RCVTIMEO, int(timeout * 1000))
        req.connect(self.control_ep)
        try:
            req.send(body)
            return msgpack.unpackb(req.recv(), raw=False)
        except zmq.Again:
            return None
        finally:
            req.close()

    def command(self, name_or_map, timeout=5.0):
        return self.request(msgpack.packb(name_or_map), timeout)

    def wait_ready(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"engine exited with {self.proc.returncode}:\n{self.log()}")
            if self.command("GetStatus", timeout=1.0) is not None:
                return
            time.sleep(0.05)
        raise AssertionError("engine never answered GetStatus:\n" + self.log())

    def socket(self, kind, endpoint, **options):
        s = self.ctx.socket(kind)
        s.setsockopt(zmq.LINGER, 0)
        for option, value in options.items():
            s.setsockopt(getattr(zmq, option), value)
        if kind == zmq.SUB:
            s.setsockopt(zmq.SUBSCRIBE, b"")
        s.connect(endpoint)
        return s

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def start_engine(tmp_path):
    started = []

    def start(name="engine", ready=True, **kwargs):
        engine = Engine(tmp_path, f"{name}-{len(started)}", **kwargs)
        started.append(engine)
        if ready:
            engine.wait_ready()
        return engine

    yield start
    for engine in started:
        engine.close()


def next_monitor_update(sub, timeout=5.0):
    sub.setsockopt(zmq.RCVTIMEO, int(timeout * 1000))
    raw = sub.recv()
    return raw, msgpack.unpackb(raw, raw=False)


def wait_for_feedback_subscription(feedback, push, timeout=10.0):
    """Feedback goes out only as orders come, and a frame published before
    this subscriber's subscription has reached the engine's publisher is
    lost. Pushes resting buys of 1 at 1.0 (trader 99, order ids from 9001,
    timestamp 0), far below any price the tests trade at, one at a time, until
    a frame arrives; with per-order feedback each brings one. The frame is
    left for the test to read, and more may follow it."""
    deadline = time.monotonic() + timeout
    for order_id in itertools.count(9001):
        if feedback.poll(100):
            return
        assert time.monotonic() < deadline, \
            f"no feedback frame for any of {order_id - 9001} warm-up orders within {timeout} s"
        push.send(order(order_id, "b", 1.0, 1, trader_id=99, timestamp=0))


def engine_intervals_ms(updates):
    """The intervals between consecutive monitoring updates as the engine's
    own clock (its uptime in each update) measured them: intervals measured
    where the frames arrive also hold how long each waited for a busy reader,
    and frames that waited together arrive together."""
    uptimes = [update["system_status"]["uptime_sec"] for update in updates]
    return [(later - earlier) * 1000 for earlier, later in zip(uptimes, uptimes[1:])]


def assert_published_at_the_interval(updates, interval_ms):
    """No update comes before its interval has passed: the j-th update after
    the first comes no sooner than j intervals after it, less the first one's
    own delay, allowed up to one interval. The uptime an update carries is
    read while it is built, after its interval was measured, so one built
    late (its thread preempted on a busy machine) shows a long interval
    before it and a short one after it: two neighbours alone say little,
    while the count from the first holds. The median interval, which a few
    late passes of a busy machine leave alone, stays near it."""
    intervals = engine_intervals_ms(updates)
    since_first = list(itertools.accumulate(intervals))
    for later, gone in enumerate(since_first, start=1):
        assert gone >= (later - 1) * interval_ms, (later, gone, intervals)
    assert statistics.median(intervals) <= interval_ms * 5 + 50, intervals


def wait_monitor(sub, predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            _, last = next_monitor_update(sub, timeout=1.0)
        except zmq.Again:
            continue
        if predicate(last):
            return last
    raise AssertionError(f"no monitoring update matched; last one: {last}")


# ---- control endpoint -----------------------------------------------------------

@pytest.mark.parametrize("body", [
    msgpack.packb("GetStatus"),
    msgpack.packb({"GetStatus": None}),
    msgpack.packb(23),
    b"\xd9\x09GetStatus",
    msgpack.packb(b"GetStatus", use_bin_type=True),
    msgpack.packb({b"GetStatus": None}, use_bin_type=True),
], ids=["bare_name", "map_to_nil", "index_23", "str8_name", "bin_name", "bin_key_to_nil"])
def test_get_status_is_answered_with_a_status_in_every_accepted_form(start_engine, body):
    engine = start_engine()
    reply = engine.request(body)
    assert isinstance(reply, dict) and list(reply) == ["Status"], reply


@pytest.mark.parametrize("body, message", [
    (b"", "Parse error: IO error while reading marker: failed to fill whole buffer"),
    (msgpack.packb("SetSpeed"), "Parse error: invalid type: unit variant, expected struct variant"),
    (msgpack.packb("getstatus"), "Parse error: unknown variant `getstatus`, expected one of `Start`, `Pause`, "
                                 "`Resume`, `Stop`, `Reset`, `ClearLobImmediate`, `ClearLobAfterDrain`, "
                                 "`SetSpeed`, `SetFeedbackFreq`, `SetFeedbackContent`, `SetLobDepth`, "
                                 "`SetMonitorInterval`, `SetMonitorEnabled`, `SetPersistence`, `SetPriceMode`, "
                                 "`SetIntakeMode`, `SetFeedbackNOrders`, `SetFeedbackIntervalMs`, `SetSchedule`, "
                                 "`SetSubscription`, `SetPersistenceFlushPolicy`, `SetPersistenceOverflowPolicy`, "
                                 "`FlushPersistence`, `GetStatus`, `GetConfig`"),
    (msgpack.packb(25), "Parse error: invalid value: integer `25`, expected variant index 0 <= i < 25"),
    (msgpack.packb({"Start": None, "Stop": None}), "Parse error: array had incorrect length, expected 2"),
    (msgpack.packb({}), "Parse error: array had incorrect length, expected 0"),
    (b"\xa9GetSt", "Parse error: IO error while reading data: unexpected end of file"),
], ids=["empty", "field_command_bare", "wrong_case", "index_25", "two_entries", "empty_map", "cut_string"])
def test_undecodable_request_gets_a_parse_error_and_get_status_is_still_answered(start_engine, body, message):
    engine = start_engine()
    assert engine.request(body) == {"Error": {"message": message}}
    reply = engine.command("GetStatus")
    assert isinstance(reply, dict) and "Status" in reply, reply


# ---- order intake ---------------------------------------------------------------

def test_orders_pushed_before_start_are_all_processed_after_start(start_engine):
    engine = start_engine(overrides={("monitor", "publish_interval_ms"): 20})
    monitor = engine.socket(zmq.SUB, engine.monitor_ep)
    push = engine.socket(zmq.PUSH, engine.order_ep, SNDTIMEO=20000)
    total = 10_050
    for order_id in range(1, total + 1):
        push.send(order(order_id, "b", 1.0, 1))
    time.sleep(0.5)  # the intake now waits on a full order channel

    # A waiting intake never holds up the control road.
    reply = engine.command("GetStatus")
    assert reply is not None and "Status" in reply, reply
    assert engine.command("Start") is not None

    update = wait_monitor(monitor, lambda u: u["sequence"] == total)
    assert update["system_status"]["book_bid_volume"] == total


def test_undecodable_orders_are_logged_and_never_counted(start_engine):
    engine = start_engine(overrides={("monitor", "publish_interval_ms"): 20})
    monitor = engine.socket(zmq.SUB, engine.monitor_ep)
    push = engine.socket(zmq.PUSH, engine.order_ep)
    assert engine.command("Start") is not None
    push.send(b"")                          # no bytes
    push.send(b"\x81\x01\x02")              # a map with an integer key
    push.send(b"\x81\xa1a\xc4\x01\x00")     # a map holding a bin value
    push.send(order(1, "b", 2.0, 3))

    update = wait_monitor(monitor, lambda u: u["sequence"] >= 1)
    assert engine.wait_log("Order deserialize error: ")
    time.sleep(0.3)
    later = wait_monitor(monitor, lambda u: True)
    assert later["sequence"] == 1, later
    assert update["system_status"]["book_bid_volume"] == 3
    assert engine.log().count("Order deserialize error: ") == 3, engine.log()


# ---- feedback -------------------------------------------------------------------

def test_crossing_pair_produces_one_trade_on_the_feedback_socket(start_engine):
    engine = start_engine(overrides={("feedback", "frequency"): "per_order", ("feedback", "content"): ["trades"]})
    feedback = engine.socket(zmq.SUB, engine.feedback_ep, RCVTIMEO=300)
    assert engine.command("Start") is not None
    push = engine.socket(zmq.PUSH, engine.order_ep)
    wait_for_feedback_subscription(feedback, push)
    push.send(order(11, "b", 100.0, 10, trader_id=1))
    push.send(order(12, "s", 100.0, 10, trader_id=2))

    trades = []
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline:
        try:
            frame = feedback.recv()
        except zmq.Again:
            if trades:
                break
            continue
        if frame.startswith(b"sub_feedback "):
            continue
        message = msgpack.unpackb(frame, raw=False)
        assert len(message) == 11
        trades.extend(message["trades"] or [])
    assert len(trades) == 1, trades
    trade = trades[0]
    assert (trade["buyer_order_id"], trade["seller_order_id"]) == (11, 12)
    assert (trade["buyer_id"], trade["seller_id"]) == (1, 2)
    assert (trade["price"], trade["quantity"]) == (100.0, 10)


def test_valid_subscription_makes_sub_feedback_frames_appear(start_engine):
    engine = start_engine()
    document = ('{"frequency": "per_order", '
                '"content": {"trade_intents": {"scope": "current"}, "stats": {"fields": ["bid", "ask"]}}}')
    reply = engine.command({"SetSubscription": {"document": document}})
    if reply and "Error" in reply and "not implemented" in reply["Error"]["message"]:
        pytest.skip("SetSubscription is not handled by the engine yet")
    assert reply is not None and "Ok" in reply, reply
    feedback = engine.socket(zmq.SUB, engine.feedback_ep, RCVTIMEO=200)
    assert engine.command("Start") is not None
    time.sleep(0.3)
    push = engine.socket(zmq.PUSH, engine.order_ep)
    deadline = time.monotonic() + 5.0
    order_id = 0
    while time.monotonic() < deadline:
        order_id += 1
        push.send(order(order_id, "b", 1.0, 1))
        try:
            frame = feedback.recv()
        except zmq.Again:
            continue
        if frame.startswith(b"sub_feedback "):
            document = json.loads(frame[len(b"sub_feedback "):].decode())
            assert document["type"] == "feedback"
            assert document["trade_intents"][0]["order_id"] >= 1
            return
    pytest.fail("no sub_feedback frame arrived")


# ---- monitoring -------------------------------------------------------------------

@pytest.mark.parametrize("configured, effective", [(20, 20), (5, 10)])
def test_monitor_frames_arrive_at_the_interval_with_the_exact_top_level_keys(start_engine, configured, effective):
    engine = start_engine(overrides={("monitor", "publish_interval_ms"): configured})
    monitor = engine.socket(zmq.SUB, engine.monitor_ep)
    frames = [next_monitor_update(monitor) for _ in range(40)]
    assert_published_at_the_interval([update for _, update in frames], effective)

    raw, update = frames[-1]
    assert raw[0] == 0x88  # a fixmap of 8: no persistence runtime
    assert list(update) == MONITOR_KEYS
    assert b"\xadsystem_status\xde\x00\x10" in raw  # a map 16 of sixteen entries
    status = update["system_status"]
    assert list(status)[-1] == "config"
    assert status["config"]["monitor_publish_interval_ms"] == effective
    assert status["engine_state"] == "Stopped"
    assert update["timestamp"] == 0  # before the first Start
    assert update["engine_state"]["life_state"] == "Stopped"


def test_headless_updates_still_leave_with_nil_book_and_counters(start_engine):
    engine = start_engine(args=("--headless",), overrides={("monitor", "publish_interval_ms"): 20})
    monitor = engine.socket(zmq.SUB, engine.monitor_ep)
    raw, update = next_monitor_update(monitor)
    assert list(update) == MONITOR_KEYS
    assert update["lob_snapshot"] is None
    assert update["stats_delta"] is None
    assert update["price_updates"] == []
    assert update["system_status"]["config"]["monitor_enabled"] is False
    assert b"\xadsystem_status\xde\x00\x10" in raw


# ---- an engine with nothing to do ----------------------------------------------------

def test_an_idle_started_engine_keeps_its_monitor_interval_answers_a_command_and_takes_a_late_order(start_engine):
    """A started engine that no order reaches sleeps between its deadlines:
    its monitoring updates still come at their interval, a command is
    answered, and orders that come after the pause are matched and answered."""
    engine = start_engine(overrides={("monitor", "publish_interval_ms"): 20, ("feedback", "frequency"): "per_order",
                                     ("feedback", "content"): ["trades"]})
    monitor = engine.socket(zmq.SUB, engine.monitor_ep)
    feedback = engine.socket(zmq.SUB, engine.feedback_ep, RCVTIMEO=5000)
    assert "Ok" in engine.command("Start")
    wait_monitor(monitor, lambda u: u["engine_state"]["life_state"] == "Running")
    assert_published_at_the_interval([next_monitor_update(monitor)[1] for _ in range(40)], 20)

    assert list(engine.command("GetStatus")) == ["Status"]
    push = engine.socket(zmq.PUSH, engine.order_ep)
    wait_for_feedback_subscription(feedback, push)
    push.send(order(1, "b", 100.0, 10, trader_id=1))
    push.send(order(2, "s", 100.0, 10, trader_id=2))
    trades = []
    while len(trades) < 1:
        frame = feedback.recv()
        if not frame.startswith(b"sub_feedback "):
            trades.extend(msgpack.unpackb(frame, raw=False)["trades"] or [])
    assert (trades[0]["buyer_order_id"], trades[0]["seller_order_id"]) == (1, 2)


def test_a_subscription_interval_fires_in_schedule_mode_while_no_order_comes(start_engine):
    """At a positive speed the schedule clock runs in passes of 1 ms whether
    orders come or not, and an interval on it falls due as it runs."""
    engine = start_engine(overrides={("engine", "mode"): "schedule"})
    document = '{"frequency": {"per_time_interval": {"interval": 50}}, "content": {"stats": {"fields": ["last"]}}}'
    assert "Ok" in engine.command({"SetSubscription": {"document": document}})
    feedback = engine.socket(zmq.SUB, engine.feedback_ep, RCVTIMEO=5000)
    assert "Ok" in engine.command("Start")
    time.sleep(0.3)  # lets the subscription reach the publisher
    documents = []
    while len(documents) < 5:
        frame = feedback.recv()
        if frame.startswith(b"sub_feedback "):
            documents.append(json.loads(frame[len(b"sub_feedback "):]))
    times = [d["timestamp"] for d in documents]
    assert all(later - earlier >= 50_000 for earlier, later in zip(times, times[1:])), times


# ---- bind failures, process end ----------------------------------------------------

def test_one_port_in_use_is_reported_at_once_while_the_other_tasks_serve(start_engine):
    ports = free_ports(4)
    ctx = zmq.Context.instance()
    holder = ctx.socket(zmq.REP)
    holder.setsockopt(zmq.LINGER, 0)
    holder.bind(f"tcp://127.0.0.1:{ports[3]}")
    try:
        engine = start_engine(ready=False, ports=ports, overrides={("monitor", "publish_interval_ms"): 20})
        report = (f"REP control task failed: Failed to bind REP control socket to {engine.control_ep}: "
                  "Address already in use")
        assert engine.wait_log(report), engine.log()
        monitor = engine.socket(zmq.SUB, engine.monitor_ep)
        _, update = next_monitor_update(monitor)
        assert list(update) == MONITOR_KEYS
        assert engine.wait_log(f"ZMQ PULL (orders) bound to {engine.order_ep}")
        assert engine.wait_log(f"ZMQ PUB (feedback) bound to {engine.feedback_ep}")
        time.sleep(0.3)
        assert "task error" not in engine.log()
        assert engine.proc.poll() is None
    finally:
        holder.close()


def test_every_port_in_use_gives_four_reports_then_four_errors_in_task_order(start_engine):
    ports = free_ports(4)
    ctx = zmq.Context.instance()
    holders = []
    for port in ports:
        s = ctx.socket(zmq.PULL)
        s.setsockopt(zmq.LINGER, 0)
        s.bind(f"tcp://127.0.0.1:{port}")
        holders.append(s)
    try:
        engine = start_engine(ready=False, ports=ports)
        assert engine.wait_log("REP control task error: "), engine.log()
        log = engine.log()
        names = [("PULL order", "PULL", engine.order_ep), ("PUB feedback", "PUB feedback", engine.feedback_ep),
                 ("PUB monitor", "PUB monitor", engine.monitor_ep), ("REP control", "REP control", engine.control_ep)]
        reports = [f"{task} task failed: Failed to bind {what} socket to {ep}: Address already in use"
                   for task, what, ep in names]
        errors = [f"ERROR qorv_engine::zmq_gateway: {task} task error: {report}"
                  for (task, _, _), report in zip(names, reports)]
        report_at = [log.find(r + "\n") for r in reports]
        error_at = [log.find(e) for e in errors]
        assert all(p >= 0 for p in report_at + error_at), log
        assert max(report_at) < min(error_at), log
        assert error_at == sorted(error_at), log
        time.sleep(0.2)
        assert engine.proc.poll() is None, "the engine keeps running without its gateway"
    finally:
        for s in holders:
            s.close()


def test_a_killed_engine_leaves_its_ports_free_for_the_next_one(start_engine):
    first = start_engine()
    push = first.socket(zmq.PUSH, first.order_ep)
    push.send(order(1, "b", 1.0, 1))
    sub = first.socket(zmq.SUB, first.feedback_ep)
    first.proc.kill()
    first.proc.wait(timeout=10)

    ports = [int(ep.rsplit(":", 1)[1]) for ep in (first.order_ep, first.feedback_ep, first.monitor_ep,
                                                  first.control_ep)]
    second = start_engine(ports=ports)
    for kind, ep in [("PULL (orders)", second.order_ep), ("PUB (feedback)", second.feedback_ep),
                     ("PUB (monitor)", second.monitor_ep), ("REP (control)", second.control_ep)]:
        assert second.wait_log(f"ZMQ {kind} bound to {ep}"), second.log()
    assert "Failed to bind" not in second.log()
    sub.close()
    push.close()


def test_engine_construction_failure_exits_promptly_with_status_1_and_the_text(tmp_path):
    engine = Engine(tmp_path, "bad-session", overrides={("engine", "mode"): "schedule"},
                    extra='\n[[schedule.sessions]]\nstart = "10:00:00"\nend = "10:00:00"\nauction = "continuous"\n')
    try:
        assert engine.proc.wait(timeout=10) == 1
    finally:
        engine.close()
    assert "Invalid session config [0]: Session end 10:00:00 must be after start 10:00:00" in engine.log()


# ---- back-pressure ------------------------------------------------------------------

def test_a_subscriber_that_never_reads_leaves_memory_bounded_and_control_answering(start_engine):
    engine = start_engine(overrides={
        ("feedback", "frequency"): "per_order",
        ("feedback", "content"): ["full_lob", "trades", "best_prices", "stats"],
        ("feedback", "lob_depth"): 100,
        ("monitor", "publish_interval_ms"): 50,
    })
    stalled = engine.socket(zmq.SUB, engine.feedback_ep)  # never read
    monitor = engine.socket(zmq.SUB, engine.monitor_ep)
    assert engine.command("Start") is not None
    time.sleep(0.3)
    baseline = vm_rss_kib(engine.proc.pid)

    push = engine.socket(zmq.PUSH, engine.order_ep, SNDTIMEO=30000)
    total = 200_000
    peak = baseline
    slowest = 0.0
    for order_id in range(1, total + 1):
        # Resting orders on 400 levels per side, with some crossing.
        level = order_id % 400
        if order_id % 2:
            push.send(order(order_id, "b", 100.0 - level * 0.01, 5))
        else:
            push.send(order(order_id, "s", 99.5 + level * 0.01, 5))
        if order_id % 20_000 == 0:
            started = time.monotonic()
            reply = engine.command("GetStatus", timeout=10.0)
            slowest = max(slowest, time.monotonic() - started)
            assert reply is not None and "Status" in reply, reply
            peak = max(peak, vm_rss_kib(engine.proc.pid))

    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        peak = max(peak, vm_rss_kib(engine.proc.pid))
        try:
            _, update = next_monitor_update(monitor, timeout=1.0)
        except zmq.Again:
            continue
        if update["sequence"] == total:
            break
    else:
        pytest.fail("the engine did not process every order")
    reply = engine.command("GetStatus", timeout=10.0)
    assert reply is not None and "Status" in reply
    peak = max(peak, vm_rss_kib(engine.proc.pid))
    print(f"VmRSS baseline {baseline} KiB, peak {peak} KiB, slowest GetStatus {slowest:.3f} s")
    assert peak - baseline < 300 * 1024, (baseline, peak)
    stalled.close()
