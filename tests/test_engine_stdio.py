"""qorv-engine --stdio driven as a process: length-prefixed MessagePack frames
piped into its standard input, replies decoded from its standard output.

Standard output must hold reply frames and nothing else, so every test parses
it whole; the log goes to standard error.
"""

import concurrent.futures
import itertools
import os
import re
import select
import signal
import struct
import subprocess
import threading
import time

import msgpack
import pytest

from e2e_support import SOURCE_DIR, program
from test_engine_persistence import check_closed_manifest, only_run, stream_rows

DEFAULT_CONFIG = SOURCE_DIR / "config" / "default.toml"
LIMIT = 64 * 1024 * 1024


def frame(body):
    """One frame: a bytes body as given, anything else packed first."""
    if not isinstance(body, (bytes, bytearray)):
        body = msgpack.packb(body, use_bin_type=True)
    return struct.pack("<I", len(body)) + body


def order(order_id, side, price, quantity, timestamp, trader_id=7):
    return frame({"type": "order", "order_id": order_id, "trader_id": trader_id, "stock_id": 0, "side": side,
                  "market_limit": "Limit", "order_type_code": 0, "price": price, "quantity": quantity,
                  "timestamp": timestamp})


def command(name, fields=None):
    return frame({"type": "command", name: fields})


def batch_end(timestamp, trader_id=7):
    return frame({"type": "batch_end", "trader_id": trader_id, "timestamp": timestamp})


def split_replies(data):
    """The reply frames of a whole standard output, as (raw body, decoded);
    fails on anything that is not exactly a sequence of frames."""
    replies, at = [], 0
    while at < len(data):
        assert at + 4 <= len(data), f"stray bytes at the end of stdout: {data[at:]!r}"
        (length,) = struct.unpack_from("<I", data, at)
        body = data[at + 4:at + 4 + length]
        assert len(body) == length, "stdout ends inside a reply"
        replies.append((body, msgpack.unpackb(body, raw=False, strict_map_key=False)))
        at += 4 + length
    return replies


def engine_cmd(config=DEFAULT_CONFIG):
    return [program("qorv-engine"), "--stdio", "-c", str(config)]


def engine_env(log="info"):
    return dict(os.environ, QORV_LOG=log, NO_COLOR="1")


def run_stdio(stdin_bytes, tmp_path, log="info", timeout=30):
    """Runs the engine over the whole input; returns (exit status, decoded
    replies, log text)."""
    done = subprocess.run(engine_cmd(), input=stdin_bytes, capture_output=True, cwd=tmp_path, env=engine_env(log),
                          timeout=timeout)
    return done.returncode, [r for _, r in split_replies(done.stdout)], done.stderr.decode()


def log_messages(log):
    """The messages of the log lines, level and target kept: 'INFO qorv_engine: text'."""
    out = []
    for line in log.splitlines():
        m = re.match(r"^\S+\s+(ERROR|WARN|INFO|DEBUG|TRACE)\s+(\S+?): (.*)$", line)
        if m:
            out.append(f"{m.group(1)} {m.group(2)}: {m.group(3)}")
    return out


START_AND_END = [
    "INFO qorv_engine: Running in stdio mode (legacy)",
    "INFO qorv_engine::stdio_protocol: Starting engine in stdio mode...",
    "INFO qorv_engine::stdio_protocol: Stdio protocol ready. Reading orders from stdin...",
    "INFO qorv_engine::stdio_protocol: Stdin closed, shutting down...",
    "INFO qorv_engine::stdio_protocol: Stdio mode ended.",
    "INFO qorv_engine: Engine stopped.",
]


def in_order(lines, wanted):
    """True when `wanted` occur in `lines` in this order (others may lie between)."""
    it = iter(lines)
    return all(any(line == w for line in it) for w in wanted)


def test_empty_input_starts_and_stops_cleanly_with_nothing_on_stdout(tmp_path):
    status, replies, log = run_stdio(b"", tmp_path)
    assert status == 0
    assert replies == []
    assert in_order(log_messages(log), START_AND_END), log


def test_orders_are_not_answered_and_a_batch_end_gets_their_feedback(tmp_path):
    stream = (order(1, "Buy", 100.0, 10, 1000) + order(2, "Sell", 100.0, 4, 1001) + batch_end(1002)
              + order(3, "Sell", 101.0, 1, 1003) + batch_end(1004, trader_id=99))
    status, replies, log = run_stdio(stream, tmp_path)
    assert status == 0, log
    assert [r["type"] for r in replies] == ["batch_result", "batch_result"]
    first = replies[0]["feedback"]
    assert list(replies[0].keys()) == ["type", "feedback"]
    assert first["timestamp"] == 1002
    trades = first["trades"]
    assert len(trades) == 1 and trades[0]["quantity"] == 4 and trades[0]["price"] == 100.0
    assert first["best_bid"] == 100.0 and first["best_ask"] is None
    second = replies[1]["feedback"]
    assert second["sequence"] > first["sequence"]
    assert second["best_ask"] == 101.0


def test_commands_are_answered_in_order_and_stop_does_not_end_the_loop(tmp_path):
    stream = (command("GetStatus") + command("SetSpeed", {"speed": 2.0}) + command("Stop") + command("GetStatus")
              + command("Start", {}) + order(1, "Buy", 10.0, 1, 5) + command("GetStatus"))
    done = subprocess.run(engine_cmd(), input=stream, capture_output=True, cwd=tmp_path, env=engine_env(),
                          timeout=30)
    assert done.returncode == 0
    replies = split_replies(done.stdout)
    decoded = [r for _, r in replies]
    assert [r["type"] for r in decoded] == ["command_response"] * 6
    assert decoded[0]["Status"]["engine_state"] == "Running"
    assert "Ok" in decoded[1]
    assert decoded[2] == {"type": "command_response", "Ok": {"message": "Engine stopped"}}
    assert decoded[3]["Status"]["engine_state"] == "Stopped"
    assert decoded[4] == {"type": "command_response", "Ok": {"message": "Engine started"}}
    assert decoded[5]["Status"]["engine_state"] == "Running"
    # Exact bytes of an Ok reply: "type" first, then the variant's one entry.
    assert replies[2][0] == (b"\x82\xa4type\xb0command_response\xa2Ok\x81\xa7message\xaeEngine stopped")


def test_bodies_that_do_not_decode_get_one_error_each_and_the_framing_holds(tmp_path):
    cases = [
        (b"", "IO error while reading marker: failed to fill whole buffer"),
        (b"\xc1", "wrong msgpack marker Reserved"),
        (msgpack.packb("order"), 'invalid type: string "order", expected internally tagged enum StdioInbound'),
        (msgpack.packb({"trader_id": 7}), "missing field `type`"),
        (msgpack.packb({"type": "Order"}), "unknown variant `Order`, expected one of `order`, `batch_end`, `command`"),
        (msgpack.packb({"type": 3}), "invalid value: integer `3`, expected variant index 0 <= i < 3"),
        (msgpack.packb(["command", "Start"]), "invalid type: sequence, expected string or map"),
        (msgpack.packb({"type": "command"}), "invalid value: map, expected map with a single key"),
        (msgpack.packb({"type": "command", "SetLobDepth": {"depth": 65536}}),
         "invalid value: integer `65536`, expected u16"),
        (msgpack.packb({"type": "order", "order_id": 1}), "missing field `trader_id`"),
        (msgpack.packb(["batch_end", 7]),
         "invalid length 1, expected struct variant StdioInbound::BatchEnd with 2 elements"),
    ]
    stream = b"".join(frame(body) for body, _ in cases) + command("GetStatus")
    status, replies, log = run_stdio(stream, tmp_path)
    assert status == 0
    assert replies[:-1] == [{"type": "error", "message": "Deserialize error: " + text} for _, text in cases]
    assert replies[-1]["type"] == "command_response" and "Status" in replies[-1]
    errors = [m for m in log_messages(log) if m.startswith("ERROR")]
    assert errors == [f"ERROR qorv_engine::stdio_protocol: Failed to deserialize message: {text}" for _, text in cases]


def test_received_requests_are_logged_at_debug_only_when_enabled(tmp_path):
    stream = order(1, "Buy", 100.5, 10, 1000) + command("SetSpeed", {"speed": 2}) + batch_end(1001)
    _, _, quiet = run_stdio(stream, tmp_path)
    assert "Received:" not in quiet
    _, replies, log = run_stdio(stream, tmp_path, log="info,qorv_engine::stdio_protocol=debug")
    received = [m for m in log_messages(log) if "Received:" in m]
    assert received == [
        "DEBUG qorv_engine::stdio_protocol: Received: Order(SubmitOrder { order_id: 1, trader_id: 7, stock_id: 0, "
        "side: Buy, market_limit: Limit, order_type_code: 0, price: 100.5, quantity: 10, timestamp: 1000 })",
        "DEBUG qorv_engine::stdio_protocol: Received: Command(SetSpeed { speed: 2.0 })",
        "DEBUG qorv_engine::stdio_protocol: Received: BatchEnd { trader_id: 7, timestamp: 1001 }",
    ]
    assert [r["type"] for r in replies] == ["command_response", "batch_result"]


def run_cut(stream, cut, tmp_path):
    status, replies, log = run_stdio(stream[:cut], tmp_path)
    return cut, status, replies, log_messages(log)


def test_input_cut_at_every_point_ends_cleanly_with_the_right_log_line(tmp_path):
    # GetStatus by its variant index, so that the frame (and the number of
    # runs) stays short: 4 + 9 bytes.
    whole = frame({"type": 2, 23: None})
    assert len(whole) == 13
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda cut: run_cut(whole, cut, tmp_path), range(len(whole) + 1)))
    for cut, status, replies, log in results:
        assert status == 0, f"cut at {cut}"
        if cut < 4 or cut == len(whole):
            assert "INFO qorv_engine::stdio_protocol: Stdin closed, shutting down..." in log, f"cut at {cut}"
        else:
            assert ("ERROR qorv_engine::stdio_protocol: Failed to read message body: failed to fill whole buffer"
                    in log), f"cut at {cut}"
        assert len(replies) == (1 if cut == len(whole) else 0), f"cut at {cut}"
        assert all("Status" in r for r in replies), f"cut at {cut}"
        assert in_order(log, ["INFO qorv_engine::stdio_protocol: Stdio mode ended.",
                              "INFO qorv_engine: Engine stopped."]), f"cut at {cut}"


def filler(n, byte=b"\x90", piece=1024 * 1024):
    """n bytes in pieces, made only while they are written: memory the test
    holds when the engine is started would count in the engine's peak."""
    while n > 0:
        yield byte * min(n, piece)
        n -= piece


def run_measured(chunks, tmp_path):
    """Feeds the chunks (any iterable, consumed after the start), then ends
    the input; returns (exit status, stdout, log, peak resident memory in
    KiB)."""
    proc = subprocess.Popen(engine_cmd(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            cwd=tmp_path, env=engine_env())

    def feed():
        try:
            for chunk in chunks:
                proc.stdin.write(chunk)
        except BrokenPipeError:
            pass
        finally:
            proc.stdin.close()

    log = []
    threads = [threading.Thread(target=feed), threading.Thread(target=lambda: log.append(proc.stderr.read()))]
    for t in threads:
        t.start()
    out = proc.stdout.read()
    for t in threads:
        t.join()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out, log[0].decode(), usage.ru_maxrss


def test_a_hostile_4_gib_length_costs_no_memory_and_no_reply(tmp_path):
    *_, baseline = run_measured([], tmp_path)
    status, out, log, rss = run_measured(itertools.chain([b"\xff\xff\xff\xff"], filler(8 * 1024 * 1024)), tmp_path)
    assert status == 0
    assert out == b""
    assert "ERROR qorv_engine::stdio_protocol: Failed to read message body: failed to fill whole buffer" in \
        log_messages(log)
    assert rss < baseline + 32 * 1024, f"peak RSS {rss} KiB against {baseline} KiB idle"


def test_a_body_over_the_limit_is_refused_and_the_next_frame_is_served(tmp_path):
    *_, baseline = run_measured([], tmp_path)
    status, out, log, rss = run_measured(
        itertools.chain([struct.pack("<I", LIMIT + 1)], filler(LIMIT + 1), [command("GetStatus")]), tmp_path)
    assert status == 0
    replies = [r for _, r in split_replies(out)]
    assert len(replies) == 2
    assert replies[0] == {"type": "error",
                          "message": "Deserialize error: message of 67108865 bytes exceeds the limit of 67108864 bytes"}
    assert replies[1]["type"] == "command_response" and "Status" in replies[1]
    assert ("ERROR qorv_engine::stdio_protocol: Failed to deserialize message: message of 67108865 bytes exceeds "
            "the limit of 67108864 bytes") in log_messages(log)
    assert rss < baseline + 32 * 1024, f"peak RSS {rss} KiB against {baseline} KiB idle: the body was held"


def read_exactly(stream, n, timeout):
    """n bytes from a pipe within `timeout` seconds, or what arrived."""
    fd, data, deadline = stream.fileno(), b"", time.monotonic() + timeout
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_reply(stream, timeout=10.0):
    head = read_exactly(stream, 4, timeout)
    assert len(head) == 4, "no reply in time"
    (length,) = struct.unpack("<I", head)
    return msgpack.unpackb(read_exactly(stream, length, timeout), raw=False)


def test_a_batch_end_without_feedback_is_answered_within_the_bound(tmp_path):
    proc = subprocess.Popen(engine_cmd(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            cwd=tmp_path, env=engine_env())
    try:
        # Per-batch feedback with nothing pending: the engine sends nothing.
        proc.stdin.write(batch_end(1000))
        proc.stdin.flush()
        sent = time.monotonic()
        reply = read_reply(proc.stdout, timeout=10.0)
        waited = time.monotonic() - sent
        assert reply == {"type": "batch_result", "feedback": None}
        assert 4.0 < waited < 8.0, f"answered after {waited:.1f} s"
        # The loop goes on serving.
        proc.stdin.write(command("GetStatus"))
        proc.stdin.flush()
        assert "Status" in read_reply(proc.stdout)
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
    log = proc.stderr.read().decode()
    assert proc.returncode == 0
    assert any(m.startswith("WARN qorv_engine::stdio_protocol: No feedback within 5 s") for m in log_messages(log))


def test_a_closed_stdout_loses_replies_but_the_engine_serves_until_input_ends(tmp_path):
    proc = subprocess.Popen(engine_cmd(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            cwd=tmp_path, env=engine_env())
    proc.stdout.close()
    stream = (command("GetStatus") + order(1, "Buy", 10.0, 1, 5) + order(2, "Sell", 10.0, 1, 6) + batch_end(7)
              + frame(b"\xc1") + command("GetStatus"))
    proc.stdin.write(stream)
    proc.stdin.close()
    proc.wait(timeout=30)
    log = proc.stderr.read().decode()
    assert proc.returncode == 0, log
    assert in_order(log_messages(log), START_AND_END[3:]), log


def test_per_order_feedback_queues_and_each_batch_end_takes_the_oldest(tmp_path):
    stream = (command("SetFeedbackFreq", {"frequency": "per_order"}) + order(1, "Buy", 10.0, 1, 100)
              + order(2, "Buy", 11.0, 1, 200) + batch_end(300) + batch_end(400))
    status, replies, _ = run_stdio(stream, tmp_path)
    assert status == 0
    assert replies[0]["type"] == "command_response" and "Ok" in replies[0]
    feedback = [r["feedback"] for r in replies[1:]]
    assert [f["timestamp"] for f in feedback] == [100, 200]
    assert feedback[0]["best_bid"] == 10.0 and feedback[1]["best_bid"] == 11.0


def test_a_body_larger_than_the_read_buffer_is_served_like_a_small_one(tmp_path):
    big = command("SetFeedbackContent", {"content": ["stats"] * 5000})
    assert len(big) > 3 * 8192
    status, replies, _ = run_stdio(big + command("GetStatus"), tmp_path)
    assert status == 0
    assert [r["type"] for r in replies] == ["command_response", "command_response"]
    assert "Ok" in replies[0], replies[0]
    assert replies[1]["Status"]["engine_state"] == "Running"


def vm_rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_feedback_that_no_batch_end_takes_stays_within_its_byte_bound(tmp_path):
    # Per-order feedback with the full book to depth 2000 and no batch end:
    # every order queues one message, and the messages grow with the book.
    config = tmp_path / "full_lob.toml"
    config.write_text(DEFAULT_CONFIG.read_text()
                      .replace('frequency = "per_batch"', 'frequency = "per_order"')
                      .replace('content = ["trades", "best_prices", "lob_delta"]', 'content = ["full_lob"]')
                      .replace("lob_depth = 5", "lob_depth = 2000"))
    env = engine_env()
    # Freed memory waiting in AddressSanitizer's quarantine is not what this measures.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
    proc = subprocess.Popen(engine_cmd(config), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, cwd=tmp_path, env=env)
    n = 10000

    def status():
        proc.stdin.write(command("GetStatus"))
        proc.stdin.flush()
        return read_reply(proc.stdout, timeout=60)["Status"]

    try:
        # Resting orders on 5000 levels a side: from the 4000th order on,
        # each message carries 2000 levels of both sides.
        orders = [order(k, "Buy" if k % 2 else "Sell", 100.0 - (k // 2 + 1) * 0.01 if k % 2 else
                        100.0 + (k // 2 + 1) * 0.01, 1, k) for k in range(1, n + 1)]
        def wait_for_bids(levels):
            deadline = time.monotonic() + 120
            while status()["book_bid_levels"] < levels and time.monotonic() < deadline:
                time.sleep(0.05)
            assert status()["book_bid_levels"] == levels

        proc.stdin.write(b"".join(orders[:10]))
        wait_for_bids(5)
        before = vm_rss_kib(proc.pid)
        proc.stdin.write(b"".join(orders[10:]))
        wait_for_bids(n // 2)
        after = vm_rss_kib(proc.pid)
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
    print(f"\nstdio feedback queue: RSS {before / 1024:.0f} MiB before, {after / 1024:.0f} MiB after {n} orders")
    # Unbounded, the queued messages alone come to some 300 MiB.
    assert after - before < 128 * 1024, f"RSS grew from {before} KiB to {after} KiB"
    assert proc.returncode == 0


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_closes_the_recorded_run_and_exits_0(tmp_path, signum):
    data = tmp_path / "data"
    config = tmp_path / "recording.toml"
    config.write_text((SOURCE_DIR / "config" / "recording.toml").read_text()
                      .replace('data_dir = "./data"', f'data_dir = "{data}"'))
    proc = subprocess.Popen(engine_cmd(config), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=tmp_path, env=engine_env())
    try:
        # Standard input stays open: only the signal can end this engine.
        proc.stdin.write(b"".join(order(i, "Buy" if i % 2 else "Sell", 100.0, 5, i) for i in range(1, 41)))
        proc.stdin.write(batch_end(100))
        proc.stdin.flush()
        read_reply(proc.stdout)
        proc.send_signal(signum)
        assert proc.wait(timeout=30) == 0, proc.stderr.read().decode()[-2000:]
    finally:
        proc.kill()
        proc.wait()

    run_dir = only_run(data)
    manifest = check_closed_manifest(run_dir)
    assert manifest["totals"]["trade_intents"] == 40
    assert len(stream_rows(run_dir, manifest, "trade_intents")) == 40
