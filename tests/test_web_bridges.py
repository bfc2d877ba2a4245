"""qorv-monitor and qorv-trader-monitor, driven as processes over real sockets.

The engine bridge runs against the built engine, or against a small ZeroMQ
peer where a test needs bytes the engine never sends; the trader bridge runs
against a Python PUB/REP peer speaking the trader monitor's forms. Browsers
are real WebSocket clients (python3-websockets); HTTP goes over raw sockets
so that every status line, header and body byte is seen as sent.
"""

import asyncio
import itertools
import json
import os
import re
import socket
import struct
import subprocess
import time

import msgpack
import pytest
import websockets
import zmq

from e2e_support import SOURCE_DIR, free_ports, program, status_kib, wait_for_port

DEFAULT_CONFIG = SOURCE_DIR / "config" / "default.toml"


# ---- processes -------------------------------------------------------------

class Process:
    """A built program with its standard output in a file."""

    def __init__(self, tmp_path, name, args, env=None, wait_port=None, cwd=None):
        self.log_path = tmp_path / f"{name}-{time.monotonic_ns()}.log"
        self.err_path = self.log_path.with_suffix(".err")
        full_env = dict(os.environ, NO_COLOR="1")
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        with open(self.log_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([program(name), *args], stdout=out, stderr=err, env=full_env,
                                         cwd=cwd or SOURCE_DIR)
        if wait_port:
            wait_for_port(wait_port)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, pattern, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log()
            if re.search(pattern, text):
                return text
            time.sleep(0.02)
        raise AssertionError(f"log never matched {pattern!r}:\n{self.log()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def processes():
    started = []
    yield started
    for p in started:
        p.stop()


def start_monitor(tmp_path, processes, engine_ep, control_ep, static_dir="frontend/dist", extra=(), env=None):
    (port,) = free_ports(1)
    p = Process(tmp_path, "qorv-monitor",
                ["--port", str(port), "--engine", engine_ep, "--control", control_ep, "--static-dir", static_dir,
                 *extra], env=env, wait_port=port)
    processes.append(p)
    p.port = port
    return p


def start_trader_monitor(tmp_path, processes, pub_ep, control_ep, static_dir="frontend/dist", env=None):
    (port,) = free_ports(1)
    p = Process(tmp_path, "qorv-trader-monitor",
                ["--port", str(port), "--trader-pub", pub_ep, "--trader-control", control_ep,
                 "--static-dir", static_dir], env=env, wait_port=port)
    processes.append(p)
    p.port = port
    return p


def engine_config(tmp_path, ports):
    text = DEFAULT_CONFIG.read_text()
    names = ["order_endpoint", "feedback_endpoint", "monitor_endpoint", "control_endpoint"]
    for name, port in zip(names, ports):
        text = re.sub(rf'(?m)^{name} = ".*"$', f'{name} = "tcp://127.0.0.1:{port}"', text)
    text = re.sub(r"(?m)^publish_interval_ms = \d+", "publish_interval_ms = 20", text)
    path = tmp_path / "engine.toml"
    path.write_text(text)
    return path


def start_engine(tmp_path, processes):
    """The built engine on free ports; returns (process, monitor ep, control ep, order ep)."""
    ports = free_ports(4)
    config = engine_config(tmp_path, ports)
    p = Process(tmp_path, "qorv-engine", ["--config", str(config)])
    processes.append(p)
    wait_for_port(ports[3])
    eps = [f"tcp://127.0.0.1:{port}" for port in ports]
    return p, eps[2], eps[3], eps[0]


# ---- WebSocket browsers ----------------------------------------------------

def ws_url(port):
    return f"ws://127.0.0.1:{port}/ws"


async def receive_until(ws, predicate, timeout=10.0, wanted="the wanted frame"):
    """Frames up to and including the first that satisfies predicate; a
    failure names what was `wanted` and the frames that came instead."""
    seen = []
    deadline = time.monotonic() + timeout
    while True:
        try:
            text = await asyncio.wait_for(ws.recv(), max(deadline - time.monotonic(), 0))
        except asyncio.TimeoutError:
            raise AssertionError(f"waited {timeout} s for {wanted}; {len(seen)} frames came instead, the last: "
                                 f"{[t[:200] for t in seen[-3:]]}") from None
        seen.append(text)
        if predicate(text):
            return seen


async def next_frame(ws, wanted, timeout=10.0):
    (text,) = await receive_until(ws, lambda t: True, timeout, wanted)
    return text


async def warm_up(publish, *browsers, timeout=10.0):
    """Makes sure the bridge's subscription to the feed is live: a frame
    published before it is lost. Publishes numbered markers, one at a time,
    until the first browser sees one, then a last marker once, which every
    browser reads up to: the feed keeps its order, so what each reads after
    it is the test's own. `publish(text)` puts a JSON string on the feed."""
    deadline = time.monotonic() + timeout
    seen = []
    for n in itertools.count():
        publish(f"warm {n}")
        try:
            seen.append(await asyncio.wait_for(browsers[0].recv(), 0.1))
            if '"warm ' in seen[-1]:
                break
        except asyncio.TimeoutError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError(f"none of {n + 1} warm-up markers published over {timeout} s reached the browser; "
                                 f"frames that came instead: {[t[:200] for t in seen[-3:]]}")
    publish("warm end")
    for ws in browsers:
        await receive_until(ws, lambda t: '"warm end"' in t, timeout, "the last warm-up marker")


async def never_reading_browser(port):
    """A browser that connects and then reads nothing at all. It sends no
    keep-alive pings either: their answers would wait unread behind the
    flood, and the client would close itself on a busy machine before the
    bridge has closed it."""
    return await websockets.connect(ws_url(port), max_size=None, max_queue=1, ping_interval=None)


async def connected(port, count, **kwargs):
    clients = [await websockets.connect(ws_url(port), **kwargs) for _ in range(count)]
    return clients


async def wait_sessions(bridge, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while bridge.log().count("WebSocket client connected") < count:
        if time.monotonic() > deadline:
            raise AssertionError("sessions never started:\n" + bridge.log())
        await asyncio.sleep(0.02)


def run(coro):
    return asyncio.run(coro)


# ---- raw HTTP ----------------------------------------------------------------

def http_request(port, text, read_body=True):
    """Sends one raw request and returns (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(text.encode("latin-1") if isinstance(text, str) else text)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        if read_body:
            while len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
        return status, headers, body


def get(port, path, method="GET", extra="", version="1.1"):
    return http_request(port, f"{method} {path} HTTP/{version}\r\nHost: 127.0.0.1:{port}\r\n{extra}\r\n",
                        read_body=method != "HEAD")


# ---- engine feed ----------------------------------------------------------------

def test_engine_updates_and_command_replies_reach_every_browser(tmp_path, processes):
    _, monitor_ep, control_ep, _ = start_engine(tmp_path, processes)
    bridge = start_monitor(tmp_path, processes, monitor_ep, control_ep)

    async def scenario():
        a, b = await connected(bridge.port, 2)
        await wait_sessions(bridge, 2)
        await a.send(json.dumps({"type": "command", "command": "Start"}))
        replies = []
        for ws in (a, b):
            seen = await receive_until(ws, lambda t: '"command_response"' in t)
            replies.append(json.loads(seen[-1]))
        # Both browsers, the sender and the other, get the engine's answer.
        for reply in replies:
            assert reply["command"] == "Start" and reply["type"] == "command_response"
            assert list(reply["response"]) == ["Ok"], reply
        # The update the engine published just before it took Start travels
        # on the monitor socket and may arrive after the reply: every frame
        # is checked, and the running engine must show within the time-out.
        def running_update(text):
            assert text.startswith('{"data":') and text.endswith(',"type":"monitor"}'), text[:60]
            update = json.loads(text)["data"]
            assert {"timestamp", "sequence", "system_status"} <= set(update)
            assert list(update) == sorted(update), "members are not in key order"
            return update["system_status"]["engine_state"] == "Running"

        for ws in (a, b):
            await receive_until(ws, running_update)
        await a.close()
        await b.close()

    run(scenario())
    bridge.wait_for_log(r"Control 'Start' response: \{\"Ok\":")
    bridge.wait_for_log("WebSocket client disconnected")


class PubRepPeer:
    """A PUB and a REP socket on free loopback ports, standing in for the
    program whose feed and command socket a bridge uses."""

    def __init__(self):
        self.ctx = zmq.Context()
        self.pub = self.ctx.socket(zmq.PUB)
        self.rep = self.ctx.socket(zmq.REP)
        for s in (self.pub, self.rep):
            s.setsockopt(zmq.LINGER, 0)
        self.pub_ep = f"tcp://127.0.0.1:{self.pub.bind_to_random_port('tcp://127.0.0.1')}"
        self.rep_ep = f"tcp://127.0.0.1:{self.rep.bind_to_random_port('tcp://127.0.0.1')}"

    def close(self):
        self.ctx.destroy(linger=0)


class FakeEngine(PubRepPeer):
    """The engine's sockets, to send bytes the engine never would and to see
    exactly what the bridge sends."""

    def request(self, timeout_ms=5000):
        if not self.rep.poll(timeout_ms):
            return None
        return self.rep.recv_multipart()


@pytest.fixture
def fake_engine():
    fake = FakeEngine()
    yield fake
    fake.close()


def nested_arrays(depth):
    return b"\x91" * (depth - 1) + b"\x90"


def test_monitor_updates_are_converted_to_compact_sorted_json(tmp_path, processes, fake_engine):
    bridge = start_monitor(tmp_path, processes, fake_engine.pub_ep, fake_engine.rep_ep)
    relayed = [
        # (message parts, the frame's "data" as text)
        ([msgpack.packb({"z": 1, "a": {"y": True, "b": None}})], '{"a":{"b":null,"y":true},"z":1}'),
        ([msgpack.packb([float("nan"), float("inf")])], "[null,null]"),
        ([b"\xca" + struct.pack(">f", 0.1)], "0.10000000149011612"),
        ([msgpack.packb([2**64 - 1, -2**63, 3.0, -1])], "[18446744073709551615,-9223372036854775808,3.0,-1]"),
        ([msgpack.packb("just text / é \x01")], '"just text / é \\u0001"'),
        ([b"\x82\xa1k\x01", b"\xa1k\x02"], '{"k":2}'),  # two parts joined; a repeated key keeps the last value
        ([msgpack.packb(7) + b"\xc1garbage"], "7"),  # bytes after the first value are ignored
        ([nested_arrays(1023)], "[" * 1022 + "[]" + "]" * 1022),
    ]
    refused = [
        [b""],
        [b"\x81\x01\x02"],  # integer key
        [msgpack.packb({"a": b"\x00"}, use_bin_type=True)],
        [b"\xd4\x01\x00"],  # fixext 1
        [b"\xa2\xff\xfe"],  # not UTF-8
        [b"\x92\x01"],  # truncated
        [nested_arrays(1024)],
    ]

    async def scenario():
        (ws,) = await connected(bridge.port, 1)
        await wait_sessions(bridge, 1)
        await warm_up(lambda text: fake_engine.pub.send(msgpack.packb(text)), ws)
        for parts in refused:
            fake_engine.pub.send_multipart(parts)
        for parts, data in relayed:
            fake_engine.pub.send_multipart(parts)
        for parts, data in relayed:
            text = await next_frame(ws, f"the frame of {parts[0][:20]}")
            assert text == '{"data":' + data + ',"type":"monitor"}', (parts[0][:20], text[:100])
        await ws.close()

    run(scenario())
    warnings = bridge.log().count("Failed to deserialize monitor data: ")
    assert warnings == len(refused), bridge.log()


def test_browser_commands_reach_the_engine_in_its_command_form(tmp_path, processes, fake_engine):
    bridge = start_monitor(tmp_path, processes, fake_engine.pub_ep, fake_engine.rep_ep)
    # The object is one level, so 1022 arrays inside make 1023 in all.
    deep_ok = '{"command":"SetSpeed","x":' + "[" * 1022 + "]" * 1022 + "}"
    cases = [
        # (browser text, the request the engine must get)
        ('{"type":"command","command":"Start"}', b"\xa5Start"),
        ('{"command":"FlushPersistence","extra":1}', msgpack.packb("FlushPersistence")),
        ('{"type":"command","command":"SetSpeed","speed":2.5}', b"\x81\xa8SetSpeed\x81\xa5speed\xcb" + struct.pack(">d", 2.5)),
        ('{"type":"command","command":"SetSpeed","speed":2}', b"\x81\xa8SetSpeed\x81\xa5speed\x02"),
        ('{"command":"SetMonitorEnabled","enabled":true,"data_type":"x"}',
         msgpack.packb({"SetMonitorEnabled": {"data_type": "x", "enabled": True}})),
        ('{"command":"start"}', msgpack.packb({"start": {}})),
        (deep_ok, b"\x81\xa8SetSpeed\x81\xa1x" + nested_arrays(1022)),
    ]
    dropped = ["not json", '["Start"]', '{"command":3}', '{"command":"Start"',
               '{"command":"SetSpeed","x":' + "[" * 1023 + "]" * 1023 + "}"]

    async def scenario():
        a, b = await connected(bridge.port, 2)
        await wait_sessions(bridge, 2)
        for text in dropped:
            await a.send(text)
        for text, wanted in cases:
            await a.send(text)
            parts = await asyncio.to_thread(fake_engine.request)
            assert parts is not None, f"no request for {text[:60]}"
            assert b"".join(parts) == wanted, (text[:60], parts[0][:60])
            reply = msgpack.packb({"Error": {"message": "Parse error: x"}}) if "start" in text else \
                msgpack.packb({"Ok": {"message": "done"}})
            fake_engine.rep.send(reply)
            name = re.search(r'"command":"(\w+)"', text).group(1)
            for ws in (a, b):
                seen = await receive_until(ws, lambda t: '"command_response"' in t)
                frame = json.loads(seen[-1])
                assert frame["command"] == name
                assert frame["response"] == msgpack.unpackb(reply)
        # A reply that is not MessagePack is logged as forwarded and not relayed.
        await a.send('{"command":"GetStatus"}')
        assert await asyncio.to_thread(fake_engine.request) == [b"\xa9GetStatus"]
        fake_engine.rep.send(b"\xc1")
        bridge.wait_for_log(r"Control 'GetStatus' forwarded")
        await a.send('{"command":"Pause"}')
        assert await asyncio.to_thread(fake_engine.request) == [b"\xa5Pause"]
        fake_engine.rep.send(msgpack.packb({"Ok": {"message": "paused"}}))
        seen = await receive_until(a, lambda t: '"command_response"' in t)
        assert json.loads(seen[-1])["command"] == "Pause", "the undecodable reply was relayed"
        await a.close()
        await b.close()

    run(scenario())
    # The dropped texts made no request: the first request seen was Start.


def test_engine_forwarder_gives_up_on_a_silent_engine_and_recovers(tmp_path, processes, fake_engine):
    bridge = start_monitor(tmp_path, processes, fake_engine.pub_ep, fake_engine.rep_ep)

    async def scenario():
        (ws,) = await connected(bridge.port, 1)
        await wait_sessions(bridge, 1)
        await ws.send('{"command":"GetStatus"}')
        assert await asyncio.to_thread(fake_engine.request) == [b"\xa9GetStatus"]
        # The engine never answers; after 5 s the forwarder starts afresh.
        await asyncio.to_thread(bridge.wait_for_log, r"Control response error: no reply within 5 s", 10)
        # The late reply goes to the bridge's discarded socket and is lost;
        # the fresh socket's request is the next one the engine sees.
        fake_engine.rep.send(msgpack.packb({"Ok": {"message": "late"}}))
        await ws.send('{"command":"Resume"}')
        assert await asyncio.to_thread(fake_engine.request, 8000) == [b"\xa6Resume"]
        fake_engine.rep.send(msgpack.packb({"Ok": {"message": "resumed"}}))
        seen = await receive_until(ws, lambda t: '"command_response"' in t)
        assert json.loads(seen[-1])["command"] == "Resume"
        await ws.close()

    run(scenario())


def test_slow_browser_is_closed_without_holding_back_the_others(tmp_path, processes, fake_engine):
    bridge = start_monitor(tmp_path, processes, fake_engine.pub_ep, fake_engine.rep_ep)
    payload = msgpack.packb({"pad": "x" * 60000})
    count = 1200
    fake_engine.pub.setsockopt(zmq.SNDHWM, 0)  # the feed itself loses nothing

    async def scenario():
        fast = await websockets.connect(ws_url(bridge.port), max_size=None)
        # Reads nothing while the flood goes on: its queue and socket fill.
        slow = await never_reading_browser(bridge.port)
        await wait_sessions(bridge, 2)
        await warm_up(lambda text: fake_engine.pub.send(msgpack.packb(text)), fast)
        # Paced by the fast browser's own reading, so it never falls far
        # behind, while the slow one reads nothing at all.
        got = 0
        for _ in range(count // 100):
            for _ in range(100):
                fake_engine.pub.send(payload)
            for _ in range(100):
                text = await next_frame(fast, f"frame {got + 1} of the flood", 20)
                got += text.startswith('{"data":{"pad"')
        assert got == count, f"the fast browser got {got} of {count}"
        # The slow one, read at last, ends with a close frame asking it to come back.
        with pytest.raises(websockets.ConnectionClosed) as closed:
            while True:
                await asyncio.wait_for(slow.recv(), 20)
        assert closed.value.code == 1013
        assert fast.open
        await fast.close()

    run(scenario())
    bridge.wait_for_log("WebSocket client disconnected")


# ---- trader feed ----------------------------------------------------------------

class FakeTrader(PubRepPeer):
    """The trader's monitor sockets: snapshots on PUB, JSON replies on REP."""

    def answer(self, timeout_ms=5000):
        """Takes one request and answers it as the trader does."""
        if not self.rep.poll(timeout_ms):
            return None
        request = self.rep.recv()
        try:
            command = json.loads(request)
            reply = {"ok": True} if isinstance(command, dict) and "cmd" in command else {"error": "parse: bad"}
        except ValueError as e:
            reply = {"error": f"parse: {e}"}
        self.rep.send(json.dumps(reply, separators=(",", ":")).encode())
        return request


def test_trader_snapshots_pass_through_and_commands_reach_the_trader(tmp_path, processes):
    trader = FakeTrader()
    try:
        bridge = start_trader_monitor(tmp_path, processes, trader.pub_ep, trader.rep_ep)
        bridge.wait_for_log(re.escape(f"Connected to trader ZMQ PUB at {trader.pub_ep}"))
        bridge.wait_for_log(re.escape(f"Control forwarder ready for {trader.rep_ep}"))
        snapshot = b'{"sim_time":5,"sim_state":"Running","price_history":[5000.0, 5001.5],"wealth_quantiles":[1,2,3,4,5,6,7]}'

        async def scenario():
            a, b = await connected(bridge.port, 2)
            await wait_sessions(bridge, 2)
            await warm_up(lambda text: trader.pub.send(json.dumps(text).encode()), a, b)
            trader.pub.send(snapshot)
            trader.pub.send(b"\xff\xfe")
            trader.pub.send(b"{}")
            trader.pub.send_multipart([b"[1]", b"[2]"])
            # The payload goes in byte for byte, unparsed (its blank included);
            # the text that is not UTF-8 goes nowhere.
            wanted = ['{"type":"trader","data":' + snapshot.decode() + "}", '{"type":"trader","data":{}}',
                      '{"type":"trader","data":[1]}', '{"type":"trader","data":[2]}']
            for ws in (a, b):
                assert await receive_until(ws, lambda t: t == wanted[-1], wanted=wanted[-1]) == wanted

            for sent in ['{"cmd":"pause"}', "not json", ""]:
                await a.send(sent)
                request = await asyncio.to_thread(trader.answer)
                assert request == sent.encode()
            # Replies are only logged: no browser gets a frame for them.
            with pytest.raises(asyncio.TimeoutError):
                while True:
                    extra = await asyncio.wait_for(a.recv(), 0.5)
                    assert extra.startswith('{"type":"trader","data":'), extra
            await a.close()
            await b.close()

        run(scenario())
        log = bridge.log()
        assert "Non-UTF8 data from trader PUB: invalid utf-8 sequence from index 0" in log
        assert 'Control reply: {"ok":true}' in log
        assert log.count("Control reply: {\"error\":\"parse: ") == 2, log
    finally:
        trader.close()


def test_big_frames_close_a_slow_browser_at_the_byte_bound_and_memory_stays_bounded(tmp_path, processes):
    trader = FakeTrader()
    try:
        # Under the address sanitizer freed blocks wait in a quarantine, which
        # would count as held; a small one keeps the figure the bridge's own.
        env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16",
                                                      "thread_local_quarantine_size_kb=256"]))}
        bridge = start_trader_monitor(tmp_path, processes, trader.pub_ep, trader.rep_ep, env=env)
        bridge.wait_for_log(re.escape(f"Connected to trader ZMQ PUB at {trader.pub_ep}"))
        trader.pub.setsockopt(zmq.SNDHWM, 0)  # the feed itself loses nothing
        # 192 MiB in all: far past the 32 MiB a session may fall behind, far
        # below the 256 frames it may.
        pad, count, batch = b"x" * (3 << 20), 64, 4
        figures = {}

        async def scenario():
            fast = await websockets.connect(ws_url(bridge.port), max_size=None)
            # Reads nothing: its socket fills, then its queue in the bridge.
            slow = await never_reading_browser(bridge.port)
            await wait_sessions(bridge, 2)
            await warm_up(lambda text: trader.pub.send(json.dumps(text).encode()), fast)
            figures["before"] = status_kib(bridge.proc.pid)
            # Paced by the fast browser's own reading, so that only the slow
            # one falls behind.
            for first in range(0, count, batch):
                for n in range(first, first + batch):
                    trader.pub.send(b'{"n":%d,"pad":"' % n + pad + b'"}')
                last = '{"type":"trader","data":{"n":%d,' % (first + batch - 1)
                await receive_until(fast, lambda t: t.startswith(last), 30, f"frame {first + batch - 1} of the flood")
            figures["peak"] = status_kib(bridge.proc.pid, "VmHWM")
            with pytest.raises(websockets.ConnectionClosed) as closed:
                while True:
                    await asyncio.wait_for(slow.recv(), 20)
            assert closed.value.code == 1013
            assert fast.open
            await fast.close()

        try:
            run(scenario())
        finally:
            print(f"qorv-trader-monitor RSS {figures.get('before')} kB before, peak {figures.get('peak')} kB")
        grown_mib = (figures["peak"] - figures["before"]) / 1024
        assert grown_mib < 100, f"{grown_mib:.0f} MiB held for one slow browser"
        assert bridge.log().count("WebSocket client disconnected") >= 1
    finally:
        trader.close()


def test_trader_command_to_an_absent_trader_times_out_and_the_next_one_goes_through(tmp_path, processes):
    (absent,) = free_ports(1)
    trader = FakeTrader()
    try:
        bridge = start_trader_monitor(tmp_path, processes, trader.pub_ep, f"tcp://127.0.0.1:{absent}")

        async def scenario():
            (ws,) = await connected(bridge.port, 1)
            await wait_sessions(bridge, 1)
            await ws.send('{"cmd":"pause"}')
            await ws.send('{"cmd":"resume"}')
            await asyncio.to_thread(bridge.wait_for_log, r"(?s)Control reply: timeout.*Control reply: timeout", 15)
            await ws.close()

        run(scenario())
    finally:
        trader.close()


# ---- upgrade checks ----------------------------------------------------------------

UPGRADE_REFUSALS = [
    # (request line and headers, status, body)
    ("HEAD /ws HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n", 405, "Request method must be `GET`"),
    ("GET /ws HTTP/1.1\r\n", 400, "Connection header did not include 'upgrade'"),
    ("GET /ws HTTP/1.1\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n", 400,
     "Connection header did not include 'upgrade'"),
    # Ordered: with a good Connection but neither Upgrade nor key, the Upgrade text wins.
    ("GET /ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n", 400, "`Upgrade` header did not include 'websocket'"),
    ("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 8\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", 400, "`Sec-WebSocket-Version` header did not include '13'"),
    ("GET /ws HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", 400,
     "`Sec-WebSocket-Key` header missing"),
    ("GET /ws HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", 426,
     "WebSocket request couldn't be upgraded since no upgrade state was present"),
]

GOOD_UPGRADE = ("GET /ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")


@pytest.fixture
def idle_monitor(tmp_path, processes, fake_engine):
    return start_monitor(tmp_path, processes, fake_engine.pub_ep, fake_engine.rep_ep)


@pytest.mark.parametrize("request_text,status,body", UPGRADE_REFUSALS)
def test_upgrade_refusals(idle_monitor, request_text, status, body):
    port = idle_monitor.port
    got_status, headers, got_body = http_request(port, request_text + f"Host: 127.0.0.1:{port}\r\n\r\n",
                                                 read_body=not request_text.startswith("HEAD"))
    assert got_status == status
    assert headers["content-type"] == "text/plain; charset=utf-8"
    if not request_text.startswith("HEAD"):
        assert got_body.decode() == body
    assert "WebSocket client connected" not in idle_monitor.log()


@pytest.mark.parametrize("origin,status", [
    (None, 101),
    ("http://localhost:{port}", 101),
    ("http://127.0.0.1:{port}", 101),
    ("http://[::1]:{port}", 101),
    ("http://evil.example", 403),
    ("http://localhost:1", 403),
    ("null", 403),
])
def test_browser_pages_of_other_origins_are_refused(idle_monitor, origin, status):
    port = idle_monitor.port
    text = GOOD_UPGRADE + f"Host: 127.0.0.1:{port}\r\n"
    if origin is not None:
        text += f"Origin: {origin.format(port=port)}\r\n"
    got_status, headers, body = http_request(port, text + "\r\n", read_body=status != 101)
    assert got_status == status
    if status == 101:
        assert headers["upgrade"].lower() == "websocket" and headers["connection"].lower() == "upgrade"
        assert headers["sec-websocket-accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
        assert "sec-websocket-protocol" not in headers
    else:
        assert body == b"Origin not allowed"


def test_other_methods_on_ws_are_405_and_ws_slash_is_a_file_path(idle_monitor):
    status, headers, body = get(idle_monitor.port, "/ws", method="POST", extra="Content-Length: 0\r\n")
    assert (status, headers["allow"], body) == (405, "GET,HEAD", b"")
    status, _, _ = get(idle_monitor.port, "/ws/")
    assert status == 404


def test_browser_message_over_one_mebibyte_ends_its_session(idle_monitor):
    async def scenario():
        ws = await websockets.connect(ws_url(idle_monitor.port), max_size=None)
        await wait_sessions(idle_monitor, 1)
        # The bridge may close while the message is still being sent.
        with pytest.raises(websockets.ConnectionClosed):
            await ws.send("x" * (1024 * 1024 + 1))
            await asyncio.wait_for(ws.recv(), 5)

    run(scenario())
    idle_monitor.wait_for_log("WebSocket client disconnected")


# ---- connections -----------------------------------------------------------------

MAX_CONNECTIONS = 512


def connection_state(s):
    """"open" while the bridge keeps s, "closed" once it has ended it."""
    try:
        s.recv(65536, socket.MSG_DONTWAIT)
    except BlockingIOError:
        return "open"
    except OSError:
        return "closed"
    return "closed"  # end of stream, or the refusal's answer just before it


def wait_states(socks, predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        states = [connection_state(s) for s in socks]
        if predicate(states) or time.monotonic() > deadline:
            return states
        time.sleep(0.1)


def test_connections_past_the_cap_are_refused_and_unfinished_requests_end_after_10_s(idle_monitor):
    port, pid = idle_monitor.port, idle_monitor.proc.pid
    # Besides the browsers' connections only the background tasks' own
    # (opened by ZeroMQ in the background, two or so) add descriptors.
    idle_monitor.wait_for_log("Connected to engine ZMQ PUB")
    idle_monitor.wait_for_log("Control forwarder connected to")
    fds_before, rss_before = len(os.listdir(f"/proc/{pid}/fd")), status_kib(pid)
    extra = 88
    started = time.monotonic()
    socks = []
    try:
        for _ in range(MAX_CONNECTIONS + extra):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # a head that never ends
            s.setblocking(False)
            socks.append(s)
        states = wait_states(socks, lambda st: st.count("closed") >= extra, 5)
        held = states.count("open")
        assert MAX_CONNECTIONS - 5 <= held <= MAX_CONNECTIONS, held
        fds_full = len(os.listdir(f"/proc/{pid}/fd"))
        assert fds_full - fds_before <= MAX_CONNECTIONS + 4, (fds_before, fds_full)
        # An honest request is told at once why it is not served.
        if held == MAX_CONNECTIONS:
            status, _, body = get(port, "/")
            assert (status, body) == (503, b"too many connections")
        log = idle_monitor.wait_for_log("connection limit of 512 reached; refusing new connections")
        assert log.count("connection limit of 512 reached") <= time.monotonic() - started + 1

        # The unfinished requests keep their places for their 10 s, no more.
        open_socks = [s for s, state in zip(socks, states) if state == "open"]
        wait_states(open_socks, lambda st: "closed" in st, started + 20 - time.monotonic())
        first_cut = time.monotonic() - started
        assert first_cut >= 9.5, f"a connection was cut after {first_cut:.1f} s"
        states = wait_states(open_socks, lambda st: "open" not in st, started + 20 - time.monotonic())
        assert "open" not in states, f"{states.count('open')} still open after {time.monotonic() - started:.1f} s"
    finally:
        for s in socks:
            s.close()
    status, _, _ = get(port, "/")
    assert status == 200
    fds_after = len(os.listdir(f"/proc/{pid}/fd"))
    assert fds_after - fds_before <= 5, (fds_before, fds_after)
    print(f"qorv-monitor: {fds_before} descriptors and {rss_before} kB before, {fds_full} at the cap, "
          f"{fds_after} and {status_kib(pid)} kB after")


def test_a_request_head_that_trickles_in_within_10_s_is_served(idle_monitor):
    port = idle_monitor.port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        for piece in (b"GET / HTTP/1.1\r\n", b"Host: 127.0.0.1\r\n", b"\r\n"):
            s.sendall(piece)
            time.sleep(0.7)
        assert s.recv(64).startswith(b"HTTP/1.1 200 ")


# ---- static files ----------------------------------------------------------------

@pytest.fixture
def site(tmp_path):
    root = tmp_path / "site"
    (root / "assets").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "index.html").write_text("<!doctype html><p>home</p>")
    (root / "assets" / "index.html").write_text("assets home")
    (root / "app.js").write_text("console.log(1);")
    (root / "style.css").write_text("body{}")
    (root / "data.qorvbin").write_bytes(bytes(range(256)) * 300)
    (tmp_path / "secret.txt").write_text("outside")
    (root / "escape").symlink_to(tmp_path / "secret.txt")
    (root / "escape_dir").symlink_to(tmp_path)
    (root / "inside").symlink_to(root / "app.js")
    return root


FILE_CASES = [
    # (path, status, content type, body)
    ("/", 200, "text/html", b"<!doctype html><p>home</p>"),
    ("/index.html", 200, "text/html", b"<!doctype html><p>home</p>"),
    ("/app.js?v=3", 200, "text/javascript", b"console.log(1);"),
    ("/style.css", 200, "text/css", b"body{}"),
    ("/data.qorvbin", 200, "application/octet-stream", bytes(range(256)) * 300),
    ("/assets/", 200, "text/html", b"assets home"),
    ("/./assets/./index.html", 200, "text/html", b"assets home"),
    ("/%61pp.js", 200, "text/javascript", b"console.log(1);"),
    ("/inside", 200, "application/octet-stream", b"console.log(1);"),  # a link that stays inside
]

REFUSED_PATHS = ["/../secret.txt", "/%2e%2e/secret.txt", "/assets/../../secret.txt", "/escape", "/escape_dir/secret.txt",
                 "/app.js%00.html", "/%ff", "/missing.html", "/empty/", "/assets/..%2f..%2fsecret.txt"]


def test_static_files_with_their_content_types(tmp_path, processes, fake_engine, site):
    bridge = start_monitor(tmp_path, processes, fake_engine.pub_ep, fake_engine.rep_ep, static_dir=str(site))
    for path, status, content_type, body in FILE_CASES:
        got_status, headers, got_body = get(bridge.port, path)
        assert (path, got_status, headers.get("content-type"), got_body) == (path, status, content_type, body)
        assert headers["accept-ranges"] == "bytes"
        assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", headers["last-modified"])
    status, headers, body = get(bridge.port, "/app.js", method="HEAD")
    assert (status, headers["content-length"], headers["content-type"], body) == (200, "15", "text/javascript", b"")


@pytest.mark.parametrize("path", REFUSED_PATHS)
def test_paths_that_leave_the_root_or_name_nothing_are_404(tmp_path, processes, fake_engine, site, path):
    bridge = start_monitor(tmp_path, processes, fake_engine.pub_ep, fake_engine.rep_ep, static_dir=str(site))
    status, headers, body = get(bridge.port, path)
    assert (status, body) == (404, b"")


def test_directories_redirect_ranges_and_conditions(tmp_path, processes, fake_engine, site):
    bridge = start_monitor(tmp_path, processes, fake_engine.pub_ep, fake_engine.rep_ep, static_dir=str(site))
    port = bridge.port
    status, headers, body = get(port, "/assets")
    assert (status, headers["location"], body) == (307, "/assets/", b"")
    status, headers, _ = get(port, "/assets?v=1")
    assert (status, headers["location"]) == (307, "/assets/?v=1")
    status, headers, _ = get(port, "/", method="POST", extra="Content-Length: 0\r\n")
    assert (status, headers["allow"]) == (405, "GET,HEAD")

    size = 256 * 300
    status, headers, body = get(port, "/data.qorvbin", extra="Range: bytes=10-19\r\n")
    assert (status, headers["content-range"], body) == (206, f"bytes 10-19/{size}", bytes(range(10, 20)))
    status, headers, body = get(port, "/data.qorvbin", extra="Range: bytes=-3\r\n")
    assert (status, body) == (206, bytes([253, 254, 255]))
    status, headers, body = get(port, "/data.qorvbin", extra=f"Range: bytes={size}-\r\n")
    assert (status, headers["content-range"], body) == (416, f"bytes */{size}", b"")
    status, headers, body = get(port, "/data.qorvbin", extra="Range: bytes=0-1,5-6\r\n")
    assert (status, headers["content-range"], body) == (416, f"bytes */{size}",
                                                         b"Cannot serve multipart range requests")

    _, headers, _ = get(port, "/app.js")
    modified = headers["last-modified"]
    status, _, body = get(port, "/app.js", extra=f"If-Modified-Since: {modified}\r\n")
    assert (status, body) == (304, b"")
    status, _, _ = get(port, "/app.js", extra="If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n")
    assert status == 412
    status, _, _ = get(port, "/app.js", extra="If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n")
    assert status == 200


def test_shipped_page_is_served_by_default_and_a_missing_root_is_404(tmp_path, processes, fake_engine):
    # Default --static-dir, relative to the repository root.
    (port,) = free_ports(1)
    bridge = Process(tmp_path, "qorv-trader-monitor",
                     ["--port", str(port), "--trader-pub", fake_engine.pub_ep, "--trader-control", fake_engine.rep_ep],
                     wait_port=port)
    try:
        status, headers, body = get(port, "/")
        assert (status, headers["content-type"]) == (200, "text/html")
        assert b'src="js/main.js"' in body
        # The page's module is what opens the WebSocket.
        status, headers, script = get(port, "/js/main.js")
        assert (status, headers["content-type"]) == (200, "text/javascript")
        assert b'new WebSocket' in script and b'"/ws"' in script
    finally:
        bridge.stop()
    missing = start_monitor(tmp_path, processes, fake_engine.pub_ep, fake_engine.rep_ep,
                            static_dir=str(tmp_path / "nowhere"))
    assert get(missing.port, "/")[0] == 404
    assert http_request(missing.port, GOOD_UPGRADE + f"Host: 127.0.0.1:{missing.port}\r\n\r\n",
                        read_body=False)[0] == 101


# ---- command line and start-up ---------------------------------------------------

@pytest.mark.parametrize("name,args,code", [
    ("qorv-monitor", ["--port", "65536"], 2),
    ("qorv-monitor", ["--port", "-1"], 2),
    ("qorv-monitor", ["--port", "abc"], 2),
    ("qorv-monitor", ["--port", "8081", "--port", "8082"], 2),
    ("qorv-monitor", ["--trader-pub", "tcp://127.0.0.1:1"], 2),
    ("qorv-monitor", ["--version"], 2),
    ("qorv-monitor", ["--engine"], 2),
    ("qorv-trader-monitor", ["--engine", "tcp://127.0.0.1:5557"], 2),
    ("qorv-trader-monitor", ["-V"], 2),
])
def test_usage_errors_end_with_status_2_before_anything_starts(name, args, code):
    done = subprocess.run([program(name), *args], capture_output=True, timeout=10)
    assert done.returncode == code
    assert done.stdout == b""
    assert b"Usage: " in done.stderr


@pytest.mark.parametrize("name,options", [
    ("qorv-monitor", ["--engine <ENGINE>", "--port <PORT>", "--static-dir <STATIC_DIR>", "--control <CONTROL>"]),
    ("qorv-trader-monitor", ["--trader-pub <TRADER_PUB>", "--trader-control <TRADER_CONTROL>", "--port <PORT>",
                             "--static-dir <STATIC_DIR>"]),
])
def test_help_lists_the_options_in_order(name, options):
    done = subprocess.run([program(name), "--help"], capture_output=True, timeout=10)
    assert done.returncode == 0
    text = done.stdout.decode()
    assert "\u2014 WebSocket bridge" in text
    positions = [text.index(o) for o in options]
    assert positions == sorted(positions)
    assert "[default: frontend/dist]" in text


def test_taken_port_ends_with_101_after_the_start_lines(tmp_path):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        done = subprocess.run([program("qorv-trader-monitor"), "--port", str(port)], capture_output=True,
                              timeout=15, env=dict(os.environ, NO_COLOR="1"))
    finally:
        holder.close()
    assert done.returncode == 101
    out = done.stdout.decode()
    for line in [f"qorv-trader-monitor listening on http://localhost:{port}", "Trader PUB: tcp://127.0.0.1:6555",
                 "Trader Control: tcp://127.0.0.1:6558", "Static files: frontend/dist"]:
        assert line in out
    assert done.stderr


@pytest.mark.parametrize("log_filter,visible", [(None, True), ("bogus=level=x", True), ("", False)])
def test_log_filter_variable(tmp_path, processes, fake_engine, log_filter, visible):
    bridge = start_monitor(tmp_path, processes, fake_engine.pub_ep, fake_engine.rep_ep,
                           env={"QORV_LOG": log_filter})
    # The line is written before the port is bound: once the port answers,
    # the log holds it or never will.
    assert ("listening on http://localhost:" in bridge.log()) == visible
    assert "\x1b[" not in bridge.log()


def test_bad_engine_endpoint_ends_only_the_feed(tmp_path, processes, fake_engine):
    bridge = start_monitor(tmp_path, processes, "127.0.0.1:5557", fake_engine.rep_ep)
    bridge.wait_for_log(r"Failed to connect to engine: .*\. GUI will show no data\.")
    assert get(bridge.port, "/")[0] == 200
