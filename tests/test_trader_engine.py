"""qorv-trader against the exchange: the built engine on free loopback ports,
and a recording peer that stands in for the engine where the test must see
every byte the trader sends or must publish feedback the engine never
would."""

import contextlib
import itertools
import re
import subprocess
import threading
import time
import tomllib

import msgpack
import pytest
import zmq

from e2e_support import SOURCE_DIR, free_ports, program, wait_for
from test_engine_zmq import order

RULE = "=" * 56


def trader_config(tmp_path, order_port, feedback_port, control_port, agents=40):
    text = (SOURCE_DIR / "config" / "trader.toml").read_text()
    text = re.sub(r"(?m)^order_port = \d+", f"order_port = {order_port}", text)
    text = re.sub(r"(?m)^feedback_port = \d+", f"feedback_port = {feedback_port}", text)
    text = re.sub(r"(?m)^control_port = \d+", f"control_port = {control_port}", text)
    path = tmp_path / "trader.toml"
    path.write_text(text)
    return path


def run_trader(config, *args, seconds=1.5, log="info", timeout=60):
    env = {"NO_COLOR": "1", "QORV_LOG": log, "PATH": "/usr/bin:/bin"}
    done = subprocess.run(
        [program("qorv-trader"), "--config", str(config), "--agents", "40", "--seconds", str(seconds), *args],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    return done


def messages(stdout):
    """(level, target, message) of every log line."""
    out = []
    for line in stdout.splitlines():
        m = re.match(r"^\S+Z +(\w+) ([\w:]+): (.*)$", line)
        if m:
            out.append(m.groups())
    return out


def orders_sent(done):
    """The order count of the trader's last line of its run, 0 without one."""
    stopped = [m for _, _, m in messages(done.stdout) if m.startswith("Simulation stopped (ZMQ mode)")]
    return int(field(stopped[0], "order_counter")) if stopped else 0


def field(text, name):
    m = re.search(rf"\b{name}=(\S+)", text)
    return m.group(1) if m else None


class Engine:
    """The built engine with its sample configuration on free ports."""

    def __init__(self, tmp_path):
        self.ports = free_ports(4)
        order, feedback, monitor, control = self.ports
        text = (SOURCE_DIR / "config" / "default.toml").read_text()
        for key, port in (("order", order), ("feedback", feedback), ("monitor", monitor), ("control", control)):
            text = re.sub(rf'(?m)^{key}_endpoint = "tcp://127.0.0.1:\d+"',
                          f'{key}_endpoint = "tcp://127.0.0.1:{port}"', text)
        path = tmp_path / "engine.toml"
        path.write_text(text)
        self.log_path = tmp_path / "engine.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([program("qorv-engine"), "-c", str(path)], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log, cwd=tmp_path,
                                         env={"NO_COLOR": "1", "PATH": "/usr/bin:/bin"})
        self.ctx = zmq.Context()
        deadline = time.monotonic() + 15
        while self.command("GetStatus", timeout=0.5) is None:
            assert self.proc.poll() is None, self.log_path.read_text()
            assert time.monotonic() < deadline, "the engine never answered"

    def command(self, body, timeout=5.0):
        req = self.ctx.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.setsockopt(zmq.RCVTIMEO, int(timeout * 1000))
        req.connect(f"tcp://127.0.0.1:{self.ports[3]}")
        try:
            req.send(msgpack.packb(body))
            return msgpack.unpackb(req.recv(), raw=False)
        except zmq.Again:
            return None
        finally:
            req.close()

    def status(self):
        reply = self.command("GetStatus")
        return reply["Status"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.ctx.term()


@pytest.fixture
def engine(tmp_path):
    e = Engine(tmp_path)
    yield e
    e.close()


def warm_up_feedback(engine, frames, timeout=10.0):
    """Shows the subscription behind `frames` live: a frame published before
    it has reached the engine's publisher is lost. With feedback per order,
    pushes resting buys of 1 at 1.0 one at a time until a frame arrives, then
    one at 2.0, whose frame (best bid 2.0) is the last of the warm-up; then
    stops the engine and forgets the warm-up's frames. The trader's Reset
    clears the book and the counters."""
    for command in ({"SetFeedbackFreq": {"frequency": "per_order"}},
                    {"SetFeedbackContent": {"content": ["best_prices"]}}, "Start"):
        reply = engine.command(command)
        assert reply and "Ok" in reply, (command, reply)
    push = engine.ctx.socket(zmq.PUSH)
    push.setsockopt(zmq.LINGER, 0)
    push.connect(f"tcp://127.0.0.1:{engine.ports[0]}")
    try:
        deadline = time.monotonic() + timeout
        for order_id in itertools.count(1):
            push.send(order(order_id, "b", 1.0, 1, timestamp=0))
            if wait_for(lambda: frames, 0.1):
                break
            assert time.monotonic() < deadline, f"no feedback for any of {order_id} warm-up orders in {timeout} s"
        push.send(order(order_id + 1, "b", 2.0, 1, timestamp=0))
        assert wait_for(lambda: any(f["best_bid"] == 2.0 for f in frames), timeout), \
            f"the last warm-up order's feedback never came; last frames: {frames[-3:]}"
    finally:
        push.close()
    reply = engine.command("Stop")
    assert reply and "Ok" in reply, reply
    frames.clear()


@contextlib.contextmanager
def published_feedback(engine):
    """Every frame the engine publishes on its feedback socket while the block
    runs, decoded, as a second subscriber receives them; the block's test
    waits for the frames it expects to have come."""
    sub = engine.ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.setsockopt(zmq.RCVHWM, 0)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.connect(f"tcp://127.0.0.1:{engine.ports[1]}")
    frames = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            if sub.poll(20):
                frames.append(msgpack.unpackb(sub.recv(), raw=False))

    counter = threading.Thread(target=count)
    counter.start()
    try:
        warm_up_feedback(engine, frames)
        yield frames
    finally:
        stop.set()
        counter.join()
        sub.close()


INIT_LINES = ["Reset reply: ", "SetIntakeMode reply: ", "SetFeedbackFreq reply: ", "SetFeedbackContent reply: ",
              "Start reply: "]


def test_trader_initialises_trades_in_lock_step_and_stops_the_engine(engine, tmp_path):
    config = trader_config(tmp_path, engine.ports[0], engine.ports[1], engine.ports[3])
    # A second subscriber counts what the engine publishes: one frame per
    # order once the trader has set per-order feedback.
    with published_feedback(engine) as frames:
        done = run_trader(config, seconds=2.0)
        # The last answers may still be on their way to the second subscriber.
        wait_for(lambda: len(frames) >= orders_sent(done) - 1)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = messages(done.stdout)
    texts = [m for _, _, m in lines]

    replies = [t for t in texts if any(t.startswith(p) for p in INIT_LINES)]
    assert [t.split(":")[0] for t in replies] == [p.split(":")[0] for p in INIT_LINES]
    for reply in replies:
        assert '{"Ok":{"message":' in reply, reply
    assert not [l for l in lines if l[0] == "WARN"], done.stdout

    stopped = next(t for t in texts if t.startswith("Simulation stopped (ZMQ mode)"))
    orders = int(field(stopped, "order_counter"))
    assert orders > 50, stopped
    assert any(t.startswith("Stop reply: {\"Ok\"") for t in texts), done.stdout
    assert texts[-2:] == ["ZMQ Bridge disconnected", "qorv-trader finished successfully"]

    # The engine answered every order with the full book and its trades, and
    # some of them traded. The run ends on its deadline while the last order
    # may still be in flight; the engine can take the Stop (another socket)
    # before it, and then that one order goes unanswered.
    assert orders - 1 <= len(frames) <= orders, (len(frames), orders)
    assert all(f["lob_snapshot"] is not None and isinstance(f["trades"], list) for f in frames)
    assert any(t["result_code"] > 0 for f in frames for t in f["trades"])

    # The engine stays up, stopped.
    status = engine.status()
    assert status["total_trades"] > 0
    assert status["engine_state"] == "Stopped"
    assert engine.proc.poll() is None


def test_a_run_with_a_length_in_ticks_ends_at_its_tick_with_every_answer_in(engine, tmp_path):
    config = trader_config(tmp_path, engine.ports[0], engine.ports[1], engine.ports[3])
    with published_feedback(engine) as frames:
        # No wall-clock limit: --seconds is not given.
        done = subprocess.run([program("qorv-trader"), "--config", str(config), "--agents", "40", "--ticks", "4800",
                               "--seed", "5"], env={"NO_COLOR": "1", "PATH": "/usr/bin:/bin"},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        wait_for(lambda: len(frames) >= orders_sent(done))
    assert done.returncode == 0, done.stdout + done.stderr
    lines = messages(done.stdout)
    assert not [l for l in lines if l[0] in ("WARN", "ERROR")], done.stdout
    texts = [m for _, _, m in lines]
    assert "Run length: 4800 ticks (20s of simulated time), no wall-clock limit" in texts
    assert "Random draws seeded seed=5 source=--seed" in texts
    assert texts.index("Start reply: {\"Ok\":{\"message\":\"Engine started\"}}") < \
        texts.index("The engine runs in tick mode and answers every order: each answer is waited for, however late")
    assert "Simulated time limit reached sim_time=" in "\n".join(texts)
    assert not any(t.startswith("Wall-clock time limit reached") for t in texts)
    stopped = next(t for t in texts if t.startswith("Simulation stopped (ZMQ mode)"))
    assert int(field(stopped, "time_passed")) >= 4800, stopped
    # The engine answered every order before the Stop, the last one too.
    assert len(frames) == int(field(stopped, "order_counter")) > 50, (len(frames), stopped)
    assert any(t.startswith("Stop reply: {\"Ok\"") for t in texts), done.stdout


def test_the_desktops_population_passes_the_start_up_checks_with_the_shipped_configuration(engine, tmp_path):
    # What qorv-desktop starts with qorv-config.toml: its [trader] agents and
    # the trader's own default configuration (only the ports moved here).
    with open(SOURCE_DIR / "qorv-config.toml", "rb") as f:
        agents = tomllib.load(f)["trader"]["agents"]
    config = trader_config(tmp_path, engine.ports[0], engine.ports[1], engine.ports[3])
    done = subprocess.run(
        [program("qorv-trader"), "--config", str(config), "--agents", str(agents), "--seconds", "3"],
        env={"NO_COLOR": "1", "PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = messages(done.stdout)
    assert not [l for l in lines if l[0] in ("WARN", "ERROR")], done.stdout
    texts = [m for _, _, m in lines]
    assert f"BaseModel initialized: {agents} agents, {agents} shares" in texts, done.stdout
    stopped = next(t for t in texts if t.startswith("Simulation stopped (ZMQ mode)"))
    assert int(field(stopped, "order_counter")) > 0, stopped
    assert engine.status()["total_orders"] > 0


class RecordingPeer:
    """Binds the three engine endpoints: records every control request and
    order, answers requests with Ok, and publishes whatever `feedback` gives
    for each order (or the frames queued by the test), except for the orders
    whose numbers (from 1) are in `unanswered_orders`. Like a paused engine,
    it holds the answers to the orders in `paused_orders` and gives them, in
    order, at once before answering the next order, as if it resumed then."""

    def __init__(self, answer_orders=True, unanswered=0, delay=0.0, unanswered_orders=(), paused_orders=()):
        self.ctx = zmq.Context()
        self.pull = self.ctx.socket(zmq.PULL)
        self.pub = self.ctx.socket(zmq.PUB)
        # ROUTER, so that a request can be left unanswered.
        self.rep = self.ctx.socket(zmq.ROUTER)
        self.ports = []
        for s in (self.pull, self.pub, self.rep):
            s.setsockopt(zmq.LINGER, 0)
            self.ports.append(s.bind_to_random_port("tcp://127.0.0.1"))
        self.requests, self.orders, self.events = [], [], []
        self.extra_frames = []
        self.answer_orders, self.unanswered, self.delay = answer_orders, unanswered, delay
        self.unanswered_orders, self.paused_orders, self.held = unanswered_orders, paused_orders, []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        poller = zmq.Poller()
        poller.register(self.pull, zmq.POLLIN)
        poller.register(self.rep, zmq.POLLIN)
        seq = 0
        while not self.stop.is_set():
            ready = dict(poller.poll(10))
            if self.rep in ready:
                identity, empty, body = self.rep.recv_multipart()
                self.requests.append(msgpack.unpackb(body, raw=False))
                if len(self.requests) > self.unanswered:
                    self.rep.send_multipart([identity, empty, msgpack.packb({"Ok": {"message": "ok"}})])
            if self.pull in ready:
                order = msgpack.unpackb(self.pull.recv(), raw=False)
                self.orders.append(order)
                self.events.append(("order", len(self.orders)))
                if len(self.orders) in self.paused_orders:
                    self.held.append(len(self.orders))
                elif self.answer_orders and len(self.orders) not in self.unanswered_orders:
                    for answered in self.held + [len(self.orders)]:
                        if self.delay:
                            time.sleep(self.delay)
                        frame = self.extra_frames.pop(0) if self.extra_frames else msgpack.packb(
                            {"stock_id": 0, "timestamp": 0, "sequence": seq, "lob_snapshot": None, "lob_delta": None,
                             "best_bid": None, "best_ask": None, "trades": [], "stats": None, "rejections": None,
                             "indicative": None})
                        seq += 1
                        self.pub.send(frame)
                        self.events.append(("feedback", answered))
                    self.held = []

    def halt(self):
        """Stops serving, so that what it recorded is final."""
        self.stop.set()
        self.thread.join(timeout=5)

    def close(self):
        self.halt()
        for s in (self.pull, self.pub, self.rep):
            s.close()
        self.ctx.term()


@pytest.fixture
def peer_factory():
    made = []

    def make(**kwargs):
        p = RecordingPeer(**kwargs)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


INIT_REQUESTS = ["Reset", {"SetIntakeMode": {"mode": "single"}}, {"SetFeedbackFreq": {"frequency": "per_order"}},
                 {"SetFeedbackContent": {"content": ["full_lob", "trades"]}}, "Start"]


@pytest.mark.parametrize("flags, expected", [
    ((), INIT_REQUESTS + ["Stop"]),
    (("--no-init",), ["Stop"]),
    (("--no-stop-engine",), INIT_REQUESTS),
    (("--no-init", "--no-stop-engine"), []),
    (("--no-engine",), INIT_REQUESTS + ["Stop"]),
])
def test_control_requests_follow_the_start_up_flags(peer_factory, tmp_path, flags, expected):
    peer = peer_factory()
    config = trader_config(tmp_path, *peer.ports)
    done = run_trader(config, *flags, seconds=0.5)
    assert done.returncode == 0, done.stdout
    assert peer.requests == expected
    texts = [m for _, _, m in messages(done.stdout)]
    assert ("Skipping init commands (--no-init)" in texts) == ("--no-init" in flags)
    assert texts[-1] == "qorv-trader finished successfully"


def test_orders_wait_for_the_feedback_of_the_previous_order(peer_factory, tmp_path):
    # The peer answers each order only after 20 ms: a trader that did not
    # wait would send its next order inside that gap.
    peer = peer_factory(delay=0.02)
    config = trader_config(tmp_path, *peer.ports)
    done = run_trader(config, "--no-init", "--no-stop-engine", seconds=1.0)
    assert done.returncode == 0, done.stdout
    kinds = [k for k, _ in peer.events]
    assert len(peer.orders) > 5
    # order, feedback, order, feedback, ... : never two orders in a row.
    assert all(kinds[i] != kinds[i + 1] for i in range(len(kinds) - 1)), kinds[:40]
    order_keys = ["market_limit", "order_id", "order_type_code", "price", "quantity", "side", "stock_id", "timestamp",
                  "trader_id"]
    assert all(list(o.keys()) == order_keys for o in peer.orders)
    assert all(o["side"] in ("b", "s") and o["market_limit"] in ("l", "m") for o in peer.orders)


def trade_against(peer, tmp_path, seconds):
    """The trader against the peer, its loop logging at DEBUG, without the
    start-up and stop requests: (its run, its log lines) once the peer has
    stopped recording."""
    config = trader_config(tmp_path, *peer.ports)
    done = run_trader(config, "--no-init", "--no-stop-engine", seconds=seconds,
                      log="info,qorv_trader::model::base_model=debug")
    peer.halt()
    assert done.returncode == 0, done.stdout + done.stderr
    lines = messages(done.stdout)
    assert lines[-1][2] == "qorv-trader finished successfully", done.stdout
    return done, lines


GIVE_UP = "No feedback for the last order after 1 s of waiting: going on without it order_id="
GIVE_UP_AGAIN = "Still no feedback for the last order after 1 s of waiting: going on without it order_id="


@pytest.mark.parametrize("unanswered_orders, seconds", [
    # One order lost, as the engine drops one that comes during a call
    # auction's match.
    ({6}, 2.0),
    # Nothing answered from the 6th order on, as by a paused engine.
    (range(6, 1 << 62), 3.5),
], ids=["one order unanswered", "silent from the 6th order"])
def test_an_unanswered_order_is_given_up_on_after_a_second_and_warned_of_once(peer_factory, tmp_path,
                                                                              unanswered_orders, seconds):
    peer = peer_factory(unanswered_orders=unanswered_orders)
    done, lines = trade_against(peer, tmp_path, seconds)

    sent = len(peer.orders)
    warnings = [l for l in lines if l[0] == "WARN"]
    assert warnings == [("WARN", "qorv_trader::model::base_model", f"{GIVE_UP}{peer.orders[5]['order_id']}")], \
        done.stdout
    again = [m for _, _, m in lines if m.startswith(GIVE_UP_AGAIN)]
    if isinstance(unanswered_orders, set):
        # Lock-step before and after the lost order: order, feedback, order,
        # ... and only the 6th order without its feedback.
        assert sent > 10, sent
        expected = [e for n in range(1, sent + 1)
                    for e in (("order", n), ("feedback", n)) if e != ("feedback", 6)]
        assert peer.events == expected, peer.events[:20]
        assert again == []
    else:
        # About one order a second after the silence, each given up on; the
        # warning came once, the later ones only at DEBUG.
        assert 2 <= sent - 6 <= 4, sent
        assert peer.events[:11] == [e for n in range(1, 6) for e in (("order", n), ("feedback", n))] + [("order", 6)]
        assert peer.events[11:] == [("order", n) for n in range(7, sent + 1)]
        assert len(again) in (sent - 6, sent - 7), (again, sent)
        assert [field(m, "unanswered") for m in again] == [str(k) for k in range(2, len(again) + 2)]


def test_the_late_answers_of_a_resumed_engine_are_taken_and_the_trader_is_back_in_step(peer_factory, tmp_path):
    # Paused for the 6th and 7th orders, resumed as the 8th comes; the 20th
    # is then lost, as during an auction's match.
    peer = peer_factory(paused_orders=range(6, 8), unanswered_orders={20})
    done, lines = trade_against(peer, tmp_path, 4.5)

    sent = len(peer.orders)
    assert sent > 21, sent
    held = [("order", 6), ("order", 7), ("order", 8), ("feedback", 6), ("feedback", 7), ("feedback", 8)]
    in_step = [e for n in range(9, sent + 1) for e in (("order", n), ("feedback", n)) if e != ("feedback", 20)]
    assert peer.events == [e for n in range(1, 6) for e in (("order", n), ("feedback", n))] + held + in_step, \
        peer.events[:50]
    # Only a trader back in step waits for the 20th order's answer and so
    # warns again: one still settling late answers would take one of those
    # at once, as the answer to its latest order, and never notice the loss.
    warnings = [l for l in lines if l[0] == "WARN"]
    assert warnings == [("WARN", "qorv_trader::model::base_model", f"{GIVE_UP}{peer.orders[n - 1]['order_id']}")
                        for n in (6, 20)], done.stdout
    again = [m for _, _, m in lines if m.startswith(GIVE_UP_AGAIN)]
    assert again == [f"{GIVE_UP_AGAIN}{peer.orders[6]['order_id']} unanswered=2"], done.stdout


def test_without_an_engine_the_trader_logs_the_failures_runs_its_time_and_exits_0(tmp_path):
    # Nothing listens on these ports: the first reply times out after 10 s,
    # the socket is renewed, and every later command times out again.
    ports = free_ports(3)
    config = trader_config(tmp_path, *ports)
    started = time.monotonic()
    done = run_trader(config, "--no-init", seconds=0.5, timeout=60)
    elapsed = time.monotonic() - started
    assert done.returncode == 0, done.stdout
    lines = messages(done.stdout)
    texts = [m for _, _, m in lines]
    assert any(t.startswith("Wall-clock time limit reached") for t in texts)
    stop = [l for l in lines if l[2].startswith("Stop failed: REQ recv failed: ")]
    assert stop and stop[0][0] == "WARN", done.stdout
    assert texts[-1] == "qorv-trader finished successfully"
    assert elapsed < 30


def test_a_timed_out_reply_does_not_block_the_final_stop(peer_factory, tmp_path):
    # The peer leaves the first request unanswered; on a socket that kept
    # waiting for that reply every later command, Stop included, would fail.
    peer = peer_factory(unanswered=1)
    config = trader_config(tmp_path, *peer.ports)
    done = run_trader(config, seconds=0.2, timeout=60)
    assert done.returncode == 0
    texts = [m for _, _, m in messages(done.stdout)]
    assert any(t.startswith("Reset failed: REQ recv failed: ") for t in texts), done.stdout
    assert peer.requests == INIT_REQUESTS + ["Stop"]
    assert [t for t in texts if re.match(r"^\w+ (reply|failed): ", t) and not t.startswith("Reset")] == [
        'SetIntakeMode reply: {"Ok":{"message":"ok"}}', 'SetFeedbackFreq reply: {"Ok":{"message":"ok"}}',
        'SetFeedbackContent reply: {"Ok":{"message":"ok"}}', 'Start reply: {"Ok":{"message":"ok"}}',
        'Stop reply: {"Ok":{"message":"ok"}}']


NESTED = b"\x91" * 5000 + b"\x90"
GOOD_TRADE = {"sequence": 1, "trade_id": 1, "stock_id": 0, "price": 100.0, "quantity": 1, "buyer_id": 1,
              "seller_id": 2, "buyer_order_id": 5, "seller_order_id": 7 << 8, "aggressor_side": 0,
              "result_code": 1, "timestamp": 1}


def feedback(**members):
    base = {"stock_id": 0, "timestamp": 0, "sequence": 0, "lob_snapshot": None, "lob_delta": None,
            "best_bid": None, "best_ask": None, "trades": [], "stats": None, "rejections": None,
            "indicative": None}
    base.update(members)
    return msgpack.packb(base)


BAD_FRAMES = [
    ("empty frame", b"", True),
    ("not messagepack", b"\xc1\x00\x01", True),
    ("subscription text", b'sub_feedback {"items": []}', False),
    ("nested arrays", NESTED, True),
    ("trade missing a field", feedback(trades=[{k: v for k, v in GOOD_TRADE.items() if k != "price"}]), False),
    ("trade with a text field", feedback(trades=[dict(GOOD_TRADE, quantity="1")]), False),
    ("trade with a float id", feedback(trades=[dict(GOOD_TRADE, buyer_id=1.0)]), False),
    ("trades not an array", feedback(trades={"a": 1}), False),
    ("book arrays of the wrong kind", feedback(lob_snapshot={"bid_prices": "x", "bid_qtys": [], "ask_prices": [],
                                                             "ask_qtys": []}), False),
]


@pytest.mark.parametrize("name, frame, warns", BAD_FRAMES, ids=[c[0] for c in BAD_FRAMES])
def test_bad_feedback_is_dropped_or_ignored_without_a_crash(peer_factory, tmp_path, name, frame, warns):
    peer = peer_factory()
    peer.extra_frames = [frame] * 3
    config = trader_config(tmp_path, *peer.ports)
    done = run_trader(config, "--no-init", "--no-stop-engine", seconds=1.0)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = messages(done.stdout)
    decode_warnings = [l for l in lines if l[2].startswith("feedback msgpack decode error: ")]
    assert bool(decode_warnings) == warns, done.stdout
    assert all(l[0] == "WARN" and l[1] == "qorv_trader::model::zmq_bridge" for l in decode_warnings)
    assert lines[-1][2] == "qorv-trader finished successfully"
    if warns:
        # A dropped frame is no answer: the trader goes on waiting, here for
        # the whole run, which ends before its patience does.
        assert len(peer.orders) == 1
    else:
        # Any decoded value answers the order, whatever it holds.
        assert len(peer.orders) > 3
