#!/usr/bin/python3
"""A small client of qorv-engine: starts the engine on free loopback ports,
starts matching, sends two crossing orders and prints the feedback that
reports their trade.

    /usr/bin/python3 examples/engine_client.py [path/to/qorv-engine]

Needs Debian's python3-zmq and python3-msgpack. The engine binary defaults to
$QORV_ENGINE_BIN, else build/release/engine/qorv-engine.
"""

import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

import msgpack
import zmq

ROOT = pathlib.Path(__file__).resolve().parents[1]


def free_ports(n):
    held = [socket.socket() for _ in range(n)]
    for s in held:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    return ports


def engine_config(ports):
    order, feedback, monitor, control = (f"tcp://127.0.0.1:{p}" for p in ports)
    return f"""[engine]
mode = "tick"
stocks = ["QORV"]

[matching]
price_mode = "passive"
price_scale = 100

[feedback]
frequency = "per_order"
content = ["trades", "best_prices"]

[monitor]
enabled = false

[network]
order_endpoint = "{order}"
feedback_endpoint = "{feedback}"
monitor_endpoint = "{monitor}"
control_endpoint = "{control}"

[persistence]
enabled = false
"""


def order(order_id, trader_id, side, price, quantity):
    """An order as the order socket takes it: a MessagePack map of nine keys."""
    return msgpack.packb({
        "order_id": order_id,
        "trader_id": trader_id,
        "stock_id": 0,
        "timestamp": order_id,
        "side": side,               # "b" or "s"
        "market_limit": "l",        # "l" limit, "m" market
        "order_type_code": 0,       # 0 new order, 1 cancel of order_id
        "price": float(price),
        "quantity": quantity,
    })


def command(ctx, endpoint, body):
    """One control request on its own REQ socket; the decoded reply."""
    req = ctx.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.setsockopt(zmq.RCVTIMEO, 2000)
    req.connect(endpoint)
    try:
        req.send(msgpack.packb(body))
        return msgpack.unpackb(req.recv(), raw=False)
    except zmq.Again:
        return None
    finally:
        req.close()


def main():
    engine_bin = (sys.argv[1] if len(sys.argv) > 1 else
                  os.environ.get("QORV_ENGINE_BIN", str(ROOT / "build/release/engine/qorv-engine")))
    # The engine runs in a temporary directory: a relative path must be
    # taken from here first (a bare name is still looked up on PATH).
    if os.sep in engine_bin:
        engine_bin = os.path.abspath(engine_bin)
    ports = free_ports(4)
    order_ep, feedback_ep, _, control_ep = (f"tcp://127.0.0.1:{p}" for p in ports)
    with tempfile.TemporaryDirectory() as tmp:
        config = pathlib.Path(tmp) / "engine.toml"
        config.write_text(engine_config(ports))
        engine = subprocess.Popen([engine_bin, "-c", str(config)], cwd=tmp,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctx = zmq.Context()
        try:
            deadline = time.monotonic() + 10
            while command(ctx, control_ep, "GetStatus") is None:
                if engine.poll() is not None or time.monotonic() > deadline:
                    sys.exit("the engine did not start")
            print("Start ->", command(ctx, control_ep, "Start"))

            feedback = ctx.socket(zmq.SUB)
            feedback.setsockopt(zmq.LINGER, 0)
            feedback.setsockopt(zmq.SUBSCRIBE, b"")
            feedback.setsockopt(zmq.RCVTIMEO, 500)
            feedback.connect(feedback_ep)
            time.sleep(0.3)  # a subscription takes a moment to reach the publisher

            push = ctx.socket(zmq.PUSH)
            push.setsockopt(zmq.LINGER, 1000)
            push.connect(order_ep)
            push.send(order(1, 7, "b", 100.25, 10))  # rests as the best bid
            push.send(order(2, 8, "s", 100.00, 4))   # crosses it: 4 trade at 100.25

            trades = []
            deadline = time.monotonic() + 5
            while not trades and time.monotonic() < deadline:
                try:
                    frame = feedback.recv()
                except zmq.Again:
                    continue
                message = msgpack.unpackb(frame, raw=False)
                print("feedback:", {k: v for k, v in message.items() if v is not None})
                trades.extend(message.get("trades") or [])
            for t in trades:
                print(f"trade {t['trade_id']}: {t['quantity']} at {t['price']} "
                      f"(buyer order {t['buyer_order_id']}, seller order {t['seller_order_id']})")
            push.close()
            feedback.close()
            return 0 if trades else 1
        finally:
            engine.terminate()
            engine.wait(timeout=10)
            ctx.term()


if __name__ == "__main__":
    sys.exit(main())
