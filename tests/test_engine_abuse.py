"""qorv-engine against hostile local peers: over-size messages, requests made
of millions of tiny list elements and endpoints the socket library would
silently bind elsewhere. The engine refuses what it must and keeps serving."""

import datetime
import re
import time

import msgpack
import pytest
import zmq

from test_engine_zmq import Engine, order, start_engine, wait_monitor  # noqa: F401  (start_engine is a fixture)

MAX_ORDER_BYTES = 64 * 1024
MAX_CONTROL_BYTES = 1024 * 1024


def status_value(pid, key):
    """A kB figure of /proc/<pid>/status (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"{key} missing")


def padded_order(order_id, size):
    """A valid order followed by filler up to `size` bytes; only the first
    value of a message counts, so this is accepted when the size is."""
    body = order(order_id, "b", 1.0, 7)
    return body + b"\xc0" * (size - len(body))


def fill_to(limit, prefix_len, item_len):
    return (limit - prefix_len - 16) // item_len


def hostile_feedback_content():
    n = fill_to(MAX_CONTROL_BYTES, 40, 1)
    return n, msgpack.packb({"SetFeedbackContent": {"content": [""] * n}})


def hostile_subscription():
    head, tail = '{"frequency":"per_order","content":{"stats":{"fields":[', "]}}}"
    n = fill_to(MAX_CONTROL_BYTES, 40 + len(head) + len(tail), 3)
    document = head + ",".join(['""'] * n) + tail
    return n, msgpack.packb({"SetSubscription": {"document": document}})


def hostile_schedule():
    head, tail = '{"days":[', "]}"
    n = fill_to(MAX_CONTROL_BYTES, 40 + len(head) + len(tail), 5)
    document = head + ",".join(["[[]]"] * n) + tail
    return n, msgpack.packb({"SetSchedule": {"json": document}})


SCHEDULE_MODE = dict(
    overrides={("engine", "mode"): "schedule"},
    extra='\n[[schedule.sessions]]\nstart = "09:00:00"\nend = "17:00:00"\nauction = "continuous"\n')


def test_an_order_over_64_kib_is_refused_while_one_of_exactly_64_kib_and_later_orders_are_processed(start_engine):
    engine = start_engine(overrides={("monitor", "publish_interval_ms"): 20})
    monitor = engine.socket(zmq.SUB, engine.monitor_ep)
    assert engine.command("Start") is not None
    abuser = engine.socket(zmq.PUSH, engine.order_ep)
    abuser.send(padded_order(1, MAX_ORDER_BYTES + 1))
    time.sleep(0.2)
    push = engine.socket(zmq.PUSH, engine.order_ep)
    push.send(padded_order(2, MAX_ORDER_BYTES))
    push.send(order(3, "b", 1.0, 5))

    update = wait_monitor(monitor, lambda u: u["sequence"] >= 2)
    time.sleep(0.3)
    later = wait_monitor(monitor, lambda u: True)
    assert later["sequence"] == 2, later
    assert update["system_status"]["book_bid_volume"] == 12, "orders 2 and 3 rest, order 1 never arrived"
    reply = engine.command("GetStatus")
    assert reply is not None and "Status" in reply, reply


def test_a_control_request_over_1_mib_is_answered_and_warned_of_once_a_second(start_engine):
    engine = start_engine()
    too_big = msgpack.packb({"SetSchedule": {"json": " " * MAX_CONTROL_BYTES}})
    assert len(too_big) > MAX_CONTROL_BYTES
    rss_before = status_value(engine.proc.pid, "VmRSS")
    for _ in range(3):
        assert engine.request(too_big) == {"Error": {"message": (
            f"Parse error: request of {len(too_big)} bytes is over the limit of {MAX_CONTROL_BYTES} bytes")}}
    warning = f"REP control request of {len(too_big)} bytes is over the limit of {MAX_CONTROL_BYTES} bytes"
    assert engine.wait_log(warning), engine.log()
    # However slowly a busy machine takes the three requests in, the warnings
    # that pass lie a second apart, and with those they held back they count
    # the requests.
    warned = [(datetime.datetime.strptime(m[1], "%Y-%m-%dT%H:%M:%S.%fZ"), int(m[2] or 0))
              for m in re.finditer(r"(?m)^(\S+Z) .*is over the limit of .*?(?: \((\d+) more since the last warning\))?$",
                                   engine.log())]
    gaps = [(later - earlier).total_seconds() for (earlier, _), (later, _) in zip(warned, warned[1:])]
    assert all(gap >= 0.999 for gap in gaps), f"warnings closer than a second: {gaps}\n{engine.log()}"
    assert 1 <= len(warned) + sum(held for _, held in warned) <= 3, engine.log()
    rss_after = status_value(engine.proc.pid, "VmRSS")
    print(f"qorv-engine RSS {rss_before} kB before, {rss_after} kB after")
    assert rss_after - rss_before < 32 * 1024, (rss_before, rss_after)
    reply = engine.command("GetStatus")
    assert reply is not None and "Status" in reply, reply


def test_a_control_frame_past_the_8_mib_cut_off_loses_its_connection_and_the_engine_keeps_answering(start_engine):
    engine = start_engine()
    too_big = msgpack.packb({"SetSchedule": {"json": " " * (8 * MAX_CONTROL_BYTES)}})
    assert engine.request(too_big, timeout=1.0) is None
    reply = engine.command("GetStatus")
    assert reply is not None and "Status" in reply, reply


@pytest.mark.parametrize("hostile, settings, expected", [
    (hostile_feedback_content, {}, lambda n, reply: reply == {
        "Ok": {"message": "Feedback content set to [" + ", ".join(['""'] * n) + "]"}}),
    (hostile_subscription, {}, lambda n, reply: reply == {
        "Error": {"message": "Subscription validation failed: unknown stats field: "}}),
    (hostile_schedule, SCHEDULE_MODE, lambda n, reply: reply == {
        "Ok": {"message": f"Schedule replaced ({n} days, current day 0)"}}),
], ids=["feedback_content", "subscription_stats", "schedule_days"])
def test_a_1_mib_request_of_empty_list_elements_is_answered_promptly_with_bounded_memory(
        start_engine, hostile, settings, expected):
    engine = start_engine(**settings)
    n, body = hostile()
    assert MAX_CONTROL_BYTES - 64 <= len(body) <= MAX_CONTROL_BYTES
    time.sleep(0.2)
    before = status_value(engine.proc.pid, "VmRSS")
    # Time is the benchmark's to measure; a sanitizer build on a busy
    # machine is many times slower, so this only asks for an answer.
    reply = engine.request(body, timeout=60.0)
    peak = status_value(engine.proc.pid, "VmHWM")
    assert reply is not None, "no reply within 60 s"
    assert expected(n, reply), str(reply)[:300]
    # A request costs memory in proportion to its size; the reply to the
    # first one is itself 4 MB. (The benchmark measures the figures.)
    assert peak - before < 100 * 1024, (before, peak)
    reply = engine.command("GetStatus")
    assert reply is not None and "Status" in reply, reply


@pytest.mark.parametrize("port, reason", [
    ("55555555", "the port 55555555 is outside 1-65535"),
    ("0", "the port 0 is outside 1-65535"),
    ("*", "the port must be a fixed number in 1-65535, not *"),
    ("http", "the port 'http' is not a number"),
])
def test_an_order_endpoint_without_a_usable_port_fails_its_bind_while_the_others_serve(start_engine, port, reason):
    bad = f"tcp://127.0.0.1:{port}"
    engine = start_engine(overrides={("network", "order_endpoint"): bad})
    assert engine.wait_log(f"PULL order task failed: Failed to bind PULL socket to {bad}: {reason}"), engine.log()
    assert "ZMQ PULL (orders) bound to" not in engine.log()
    reply = engine.command("GetStatus")
    assert reply is not None and "Status" in reply, reply
