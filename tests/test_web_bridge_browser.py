"""The shipped monitoring page in a real headless browser.

Both bridges serve frontend/dist; headless Chromium, driven over its
DevTools protocol, opens it on each. Against the real programs (the engine
with the shipped recording configuration, the trader with its shipped
configuration, both bridges) each view must draw its charts, show in its
header the figures of the frame it shows, and steer its program through
its buttons. Against stand-ins that publish frames the programs never
would (members missing, null or of the wrong kind) the page must keep
running without a script error. A closed connection shows and comes back.
A screenshot of each view at 1440 × 900 is kept in the build folder.

The trader binds its monitor ports 6555 and 6558, fixed: this file's tests,
and the programs and the browser they start, run in a network of their own
(e2e_support.own_network), where no other test run holds them.
"""
# ctest: slow

import asyncio
import itertools
import json
import math
import os
import pathlib
import re
import threading
import time

import msgpack
import pytest
import websockets
import zmq

from browser_support import Chromium, DevTools, chromium_available
from e2e_support import SOURCE_DIR, free_ports, own_network, wait_for_port
from test_web_bridges import (PubRepPeer, Process, processes, start_engine, start_monitor,  # noqa: F401
                              start_trader_monitor)

own_network([6555, 6558])

pytestmark = pytest.mark.skipif(not chromium_available(), reason="no /usr/bin/chromium")

TRADER_PUB = "tcp://127.0.0.1:6555"
TRADER_REP = "tcp://127.0.0.1:6558"
DASH = "—"


def order(order_id, side, price, quantity):
    return msgpack.packb({"order_id": order_id, "trader_id": 1, "stock_id": 0, "timestamp": order_id, "side": side,
                          "market_limit": "l", "order_type_code": 0, "price": float(price), "quantity": quantity})


class OrderFlow:
    """Crossing pairs at wandering prices, pushed until stopped."""

    def __init__(self, order_ep):
        self.ctx = zmq.Context()
        self.push = self.ctx.socket(zmq.PUSH)
        self.push.setsockopt(zmq.LINGER, 0)
        self.push.connect(order_ep)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        ids = itertools.count(1)
        for step in itertools.count():
            if self.stopping.is_set():
                return
            price = 100 + (step % 20) - 10 * ((step // 20) % 2)
            self.push.send(order(next(ids), "b", price, 5))
            self.push.send(order(next(ids), "s", price, 5))
            time.sleep(0.01)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.ctx.destroy(linger=0)


def engine_state(control_ep):
    ctx = zmq.Context()
    try:
        req = ctx.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.connect(control_ep)
        req.send(msgpack.packb("GetStatus"))
        assert req.poll(5000), "engine did not answer GetStatus"
        return msgpack.unpackb(req.recv())["Status"]["engine_state"]
    finally:
        ctx.destroy(linger=0)


def artifact_dir(tmp_path):
    """The build folder's test-artifacts directory when CTest gives it."""
    path = pathlib.Path(os.environ.get("QORV_TEST_ARTIFACTS") or tmp_path)
    path.mkdir(parents=True, exist_ok=True)
    return path


# ---- what the page shows --------------------------------------------------

# Pixels that belong to a chart's data: coloured (the axes, grid and texts
# are grey) and not transparent; and pixels that are opaque at all.
INK = """(selectors) => selectors.map((selector) => {
  const canvas = document.querySelector(selector);
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let coloured = 0, opaque = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (data[i + 3] < 40) continue;
    if (data[i + 3] > 200) opaque += 1;
    const hi = Math.max(data[i], data[i + 1], data[i + 2]), lo = Math.min(data[i], data[i + 1], data[i + 2]);
    if (hi - lo > 60) coloured += 1;
  }
  return {selector, coloured, opaque, size: canvas.width * canvas.height};
})"""


async def ink(page, selectors):
    return await page.evaluate(f"({INK})({json.dumps(selectors)})")


async def drawn(page):
    """Returns once the page has drawn what it has received."""
    await page.evaluate("qorvMonitor.nextDraw()")


async def open_keeping_updates(page, url):
    """Opens the page and asks it to hold the updates it takes in, as it does
    not by itself, so that what it shows can be held against what it
    received. The document left behind is marked, so that the ask cannot
    reach it while the new one loads."""
    await page.evaluate("window.qorvTestLeft = true")
    await page.call("Page.navigate", url=url)
    await page.wait_for("window.qorvMonitor !== undefined && window.qorvTestLeft === undefined")
    await page.evaluate("qorvMonitor.keepUpdates = true")


async def shown(page, view):
    """The frame data the page shows and, read in the same turn, the text of
    every figure of the view's header and panels."""
    return await page.evaluate(f"""(() => {{
      const fields = {{}};
      for (const e of document.querySelectorAll('#{view}-view [data-field]')) fields[e.dataset.field] = e.textContent;
      return {{data: qorvMonitor.shownData, fields}};
    }})()""")


def matches(text, value, kind):
    """Whether a figure shows the value: a dash for a missing one, numbers
    with thousands separators and their fixed decimals."""
    if kind == "text":
        return text == value if isinstance(value, str) and value else text == DASH
    if not isinstance(value, (int, float)) or isinstance(value, bool) or not math.isfinite(value):
        return text == DASH
    if kind == "tick":
        return matches(text.removeprefix("t "), value, ("fixed", 0)) and text.startswith("t ")
    name, decimals = kind
    scale, suffix = (100, " %") if name == "percent" else (1, "")
    if not text.endswith(suffix):
        return False
    number = text[: len(text) - len(suffix)]
    pattern = r"-?\d{1,3}(,\d{3})*" + (r"\.\d{%d}" % decimals if decimals else "")
    if not re.fullmatch(pattern, number):
        return False
    return abs(float(number.replace(",", "")) - value * scale) <= 0.5 * 10 ** -decimals + 1e-9 * abs(value * scale)


def member(data, *path):
    for key in path:
        if not isinstance(data, dict) or data.get(key) is None:
            return None
        data = data[key]
    return data if not isinstance(data, (dict, list)) else None


def side_price(data, price_key, levels_key):
    levels = member(data, "system_status", levels_key)
    return None if levels == 0 else member(data, "system_status", price_key)


ENGINE_FIGURES = [
    ("life_state", lambda d: member(d, "engine_state", "life_state") or member(d, "system_status", "engine_state"),
     "text"),
    ("clock", lambda d: member(d, "engine_state", "current_time"), "tick"),
    ("total_orders", lambda d: member(d, "system_status", "total_orders"), ("fixed", 0)),
    ("total_trades", lambda d: member(d, "system_status", "total_trades"), ("fixed", 0)),
    ("orders_per_sec", lambda d: member(d, "system_status", "orders_per_sec"), ("fixed", 1)),
    ("trades_per_sec", lambda d: member(d, "system_status", "trades_per_sec"), ("fixed", 1)),
    ("book_bid_levels", lambda d: member(d, "system_status", "book_bid_levels"), ("fixed", 0)),
    ("book_ask_levels", lambda d: member(d, "system_status", "book_ask_levels"), ("fixed", 0)),
    ("book_bid_volume", lambda d: member(d, "system_status", "book_bid_volume"), ("fixed", 0)),
    ("book_ask_volume", lambda d: member(d, "system_status", "book_ask_volume"), ("fixed", 0)),
    ("best_bid", lambda d: side_price(d, "best_bid", "book_bid_levels"), ("fixed", 2)),
    ("best_ask", lambda d: side_price(d, "best_ask", "book_ask_levels"), ("fixed", 2)),
    ("spread", lambda d: member(d, "system_status", "spread")
     if side_price(d, "best_bid", "book_bid_levels") is not None
     and side_price(d, "best_ask", "book_ask_levels") is not None else None, ("fixed", 2)),
]

TRADER_FIGURES = [
    ("sim_state", lambda d: member(d, "sim_state"), "text"),
    ("sim_time", lambda d: member(d, "sim_time"), ("fixed", 0)),
    ("order_counter", lambda d: member(d, "order_counter"), ("fixed", 0)),
    ("agent_num", lambda d: member(d, "agent_num"), ("fixed", 0)),
    ("mode", lambda d: member(d, "mode"), "text"),
    ("mid_price", lambda d: member(d, "mid_price"), ("fixed", 2)),
    ("vt", lambda d: member(d, "vt"), ("fixed", 2)),
    ("mispricing", lambda d: member(d, "mispricing"), ("percent", 2)),
    ("bw_current", lambda d: member(d, "bw_current"), ("fixed", 3)),
    ("sw_current", lambda d: member(d, "sw_current"), ("fixed", 3)),
    ("wealth_mean", lambda d: member(d, "wealth_mean"), ("fixed", 0)),
    ("wealth_gini", lambda d: member(d, "wealth_gini"), ("fixed", 3)),
    ("total_cash", lambda d: member(d, "total_cash"), ("fixed", 0)),
    ("total_stock_value", lambda d: member(d, "total_stock_value"), ("fixed", 0)),
    ("buy_per_sec", lambda d: member(d, "event_rates", "buy_per_sec"), ("fixed", 1)),
    ("sell_per_sec", lambda d: member(d, "event_rates", "sell_per_sec"), ("fixed", 1)),
    ("cancel_per_sec", lambda d: member(d, "event_rates", "cancel_per_sec"), ("fixed", 1)),
    ("trade_per_sec", lambda d: member(d, "event_rates", "trade_per_sec"), ("fixed", 1)),
]


def mismatches(figures, data, fields):
    return [(name, fields.get(name), getter(data)) for name, getter, kind in figures
            if not matches(fields.get(name, "<missing>"), getter(data), kind)]


ENGINE_CHARTS = ["#engine-price", "#engine-book", "#engine-rates"]
TRADER_CHARTS = ["#trader-price", "#trader-phase", "#trader-wealth", "#trader-cash",
                 '[data-belief="miu_b"] [data-chart="curve"]', '[data-belief="miu_s"] [data-chart="curve"]',
                 '[data-belief="tvalue"] [data-chart="curve"]']
HEATMAPS = [f'[data-belief="{b}"] [data-chart="{c}"]' for b in ("miu_b", "miu_s", "tvalue")
            for c in ("shapes", "states")]


async def assert_charts_drawn(page, selectors, timeout=5.0):
    """Every chart shows data within the time; some draw only once a second."""
    deadline = time.monotonic() + timeout
    while True:
        blank = [c for c in await ink(page, selectors) if c["coloured"] < 30]
        if not blank:
            return
        assert time.monotonic() < deadline, f"charts without data drawn: {blank}"
        await asyncio.sleep(0.2)


async def assert_grid_drawn(page):
    (grid,) = await ink(page, ["#trader-grid"])
    assert grid["opaque"] > grid["size"] * 0.1, f"the agent grid is nearly empty: {grid}"


async def assert_no_horizontal_scroll(page, width=1024, height=768):
    await page.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                    mobile=False)
    await drawn(page)
    sizes = await page.evaluate("[document.documentElement.scrollWidth, document.documentElement.clientWidth]")
    assert sizes[0] <= sizes[1], f"the page scrolls sideways at {width} px: {sizes}"
    await page.call("Emulation.setDeviceMetricsOverride", width=1440, height=900, deviceScaleFactor=1,
                    mobile=False)


# Every text the page writes as the feed goes on, in the document and on its
# canvases, and the word spacing it is laid out or drawn with.
WATCH_TEXT = """(() => {
  const seen = window.qorvTextSeen = {elements: new Set(), canvas: []};
  new MutationObserver((records) => {
    for (const r of records) {
      const element = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target;
      if (element) seen.elements.add(element);
    }
  }).observe(document.body, {subtree: true, childList: true, characterData: true});
  for (const name of ['fillText', 'strokeText', 'measureText']) {
    const original = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (text, ...rest) {
      seen.canvas.push([String(text), this.wordSpacing]);
      return original.call(this, text, ...rest);
    };
  }
})()"""
TEXT_SEEN = """(() => {
  const {elements, canvas} = window.qorvTextSeen;
  const holders = new Set();
  for (const e of elements) {
    for (const h of [e, ...e.querySelectorAll('*')]) {
      if ([...h.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')) holders.add(h);
    }
  }
  const unspaced = (spacing) => !(parseFloat(spacing) > 0);
  return {
    written: holders.size,
    unspaced: [...holders].filter((h) => unspaced(getComputedStyle(h).wordSpacing))
      .map((h) => `${h.tagName} ${h.id || h.dataset.field || h.className}: ${h.textContent.slice(0, 40)}`),
    drawn: canvas.length,
    unspacedDrawn: canvas.filter(([, spacing]) => unspaced(spacing)).slice(0, 10),
  };
})()"""


async def assert_text_spaced(page, seconds=2.5):
    """The texts the view writes and draws as its feed goes on carry a word
    spacing: WebKit keeps the width of every short text laid out or drawn
    without one, and the figures change with every update, so the desktop's
    windows grew for as long as the market traded."""
    await page.evaluate(WATCH_TEXT)
    await asyncio.sleep(seconds)
    await drawn(page)
    seen = await page.evaluate(TEXT_SEEN)
    assert seen["written"] > 0 and seen["drawn"] > 0, f"no text written or drawn in {seconds} s of feed: {seen}"
    assert seen["unspaced"] == [] and seen["unspacedDrawn"] == [], f"texts without a word spacing: {seen}"


class FrameLog:
    """A second browser session on a bridge, kept by the test itself: the
    frames the bridge sent, to hold the page against."""

    def __init__(self, port):
        self.port = port
        self.frames = []
        self.total = 0

    async def run(self):
        # The bridges never answer a close, so the client does not wait for one.
        async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None, close_timeout=0.2) as ws:
            async for text in ws:
                frame = json.loads(text)
                if frame.get("type") in ("monitor", "trader"):
                    self.frames.append(frame["data"])
                    self.total += 1
                    del self.frames[:-400]

    def mark(self):
        return self.total

    async def wait_for(self, predicate, what, since, timeout=20.0):
        """The first frame after the mark `since` that satisfies predicate."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            fresh = self.total - since
            for frame in self.frames[-fresh:] if fresh > 0 else []:
                if predicate(frame):
                    return frame
            await asyncio.sleep(0.05)
        raise AssertionError(f"no later frame showed {what}; last: {json.dumps(self.frames[-1:])[:300]}")


async def assert_header_follows_the_feed(page, log, view, figures):
    """The page shows a frame the bridge sent, and its figures are that frame's."""
    for _ in range(50):
        state = await shown(page, view)
        if state["data"] in log.frames:
            break
        await asyncio.sleep(0.1)
    else:
        raise AssertionError("the page shows no frame the bridge sent")
    assert not mismatches(figures, state["data"], state["fields"]), mismatches(figures, state["data"],
                                                                                state["fields"])


# ---- the real programs ----------------------------------------------------

def recording_config(tmp_path, ports):
    text = (SOURCE_DIR / "config" / "recording.toml").read_text()
    names = ["order_endpoint", "feedback_endpoint", "monitor_endpoint", "control_endpoint"]
    for name, port in zip(names, ports):
        text = re.sub(rf'(?m)^{name} = ".*"$', f'{name} = "tcp://127.0.0.1:{port}"', text)
    text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{tmp_path / "data"}"', text)
    path = tmp_path / "engine.toml"
    path.write_text(text)
    return path


def trader_config(tmp_path, ports):
    text = (SOURCE_DIR / "config" / "trader.toml").read_text()
    for key, port in zip(("order_port", "feedback_port", "control_port"), (ports[0], ports[1], ports[3])):
        text = re.sub(rf"(?m)^{key}\s*=\s*\d+", f"{key} = {port}", text)
    path = tmp_path / "trader.toml"
    path.write_text(text)
    return path


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    chromium = Chromium(tmp_path_factory.mktemp("chromium") / "profile")
    yield chromium
    chromium.stop()


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    """The engine with the shipped recording configuration, the trader with
    its shipped configuration, and both bridges."""
    tmp_path = tmp_path_factory.mktemp("live")
    started = []
    try:
        ports = free_ports(4)
        engine = Process(tmp_path, "qorv-engine", ["--config", str(recording_config(tmp_path, ports))])
        started.append(engine)
        wait_for_port(ports[3])
        control_ep = f"tcp://127.0.0.1:{ports[3]}"
        monitor = start_monitor(tmp_path, started, f"tcp://127.0.0.1:{ports[2]}", control_ep)
        trader_monitor = start_trader_monitor(tmp_path, started, TRADER_PUB, TRADER_REP)
        trader = Process(tmp_path, "qorv-trader", ["--monitor", "--seconds", "900",
                                                   "--config", str(trader_config(tmp_path, ports))], cwd=tmp_path)
        started.append(trader)
        wait_for_port(6555, timeout=20)
        yield {"engine_port": monitor.port, "trader_port": trader_monitor.port, "control": control_ep,
               "trader": trader, "tmp": tmp_path}
    finally:
        for p in reversed(started):
            p.stop()


async def open_view(page, port, view):
    await page.call("Page.enable")
    await page.watch_errors()
    await page.call("Emulation.setDeviceMetricsOverride", width=1440, height=900, deviceScaleFactor=1, mobile=False)
    await open_keeping_updates(page, f"http://127.0.0.1:{port}/")
    await page.wait_for(f"window.qorvMonitor && qorvMonitor.view === '{view}' && qorvMonitor.frames >= 3",
                        what=f"the {view} view with frames")


RATES_TABLE = """(() => {
  const rows = [...document.querySelectorAll('#rates-table tbody tr')];
  const marked = rows.length > 0 && rows[0].qorvTestMark === true;
  if (rows.length > 0) rows[0].qorvTestMark = true;
  return {marked, rows: rows.map((r) => [...r.cells].map((c) => c.textContent))};
})()"""


async def assert_rates_table_filled_in_place(page):
    """The rates table shows a rate per side and per kind of trade and the
    window they cover, and its figures change in the rows it was written
    with, which a later drawing keeps."""
    first = await page.evaluate(RATES_TABLE)
    rate = r"\d{1,3}(,\d{3})*\.\d"
    labels = [row[0] for row in first["rows"]]
    assert labels == ["orders initiated", "cancels", "market orders failed", "trades, limit order in",
                      "trades, limit × market", "trades, market order in", labels[-1]], first
    assert re.fullmatch(r"per second over the last \d+ s", labels[-1]), first
    for i, row in enumerate(first["rows"][:-1]):
        # A rate per side for the first three, one for both sides of a trade.
        assert len(row) == (3 if i < 3 else 2), row
        assert all(re.fullmatch(rate, figure) for figure in row[1:]), row
    await asyncio.sleep(1.2)
    await drawn(page)
    later = await page.evaluate(RATES_TABLE)
    assert later["marked"], "the rates table was written anew"
    assert [row[0] for row in later["rows"][:-1]] == labels[:-1]


def test_engine_view_draws_the_live_market_and_its_buttons_pause_and_resume_the_engine(live, browser, tmp_path):
    async def scenario():
        log = FrameLog(live["engine_port"])
        listener = asyncio.create_task(log.run())
        async with DevTools.connect(browser.page_ws) as page:
            await open_view(page, live["engine_port"], "engine")
            await page.wait_for("(qorvMonitor.lastData?.system_status?.total_trades ?? 0) > 0",
                                timeout=30, what="a trade in the engine's updates")
            await page.wait_for("document.querySelector('[data-field=\"last_trade\"]').textContent !== '—'",
                                what="the last trade shown")
            await drawn(page)
            await assert_charts_drawn(page, ENGINE_CHARTS)
            await assert_header_follows_the_feed(page, log, "engine", ENGINE_FIGURES)
            assert "Run " in await page.evaluate("document.getElementById('persistence').textContent")
            await assert_rates_table_filled_in_place(page)
            await assert_text_spaced(page)

            mark = log.mark()
            await page.evaluate("document.querySelector('[data-engine-command=\"Pause\"]').click()")
            await page.wait_for("document.getElementById('engine-reply').textContent.startsWith('Pause → Ok')",
                                what="the engine's reply to Pause")
            assert await asyncio.to_thread(engine_state, live["control"]) == "Paused"
            await log.wait_for(lambda d: d["engine_state"]["life_state"] == "Paused", "the paused engine", mark)
            await page.wait_for("document.querySelector('#engine-view [data-field=\"life_state\"]')"
                                ".textContent === 'Paused'", what="Paused in the header")
            await assert_header_follows_the_feed(page, log, "engine", ENGINE_FIGURES)
            # A paused engine publishes nothing more: what the page shows is the last update sent.
            assert (await shown(page, "engine"))["data"] == log.frames[-1]

            await page.evaluate("document.querySelector('[data-engine-command=\"Resume\"]').click()")
            await page.wait_for("document.getElementById('engine-reply').textContent.startsWith('Resume → Ok')",
                                what="the engine's reply to Resume")
            assert await asyncio.to_thread(engine_state, live["control"]) == "Running"
            await page.wait_for("document.querySelector('#engine-view [data-field=\"life_state\"]')"
                                ".textContent === 'Running'", what="Running in the header")
            await asyncio.sleep(1.5)
            await page.screenshot(artifact_dir(tmp_path) / "engine-view.png")
            await assert_no_horizontal_scroll(page)
            assert await page.errors() == []
        listener.cancel()

    asyncio.run(scenario())


def test_trader_view_draws_the_population_and_its_commands_reach_the_trader(live, browser, tmp_path):
    async def scenario():
        log = FrameLog(live["trader_port"])
        listener = asyncio.create_task(log.run())
        async with DevTools.connect(browser.page_ws) as page:
            await open_view(page, live["trader_port"], "trader")
            await page.wait_for("(qorvMonitor.lastData?.price_history?.length ?? 0) >= 2"
                                " && qorvMonitor.lastData.phase_trail.length >= 1",
                                timeout=30, what="price history and phase trail in the snapshot")
            await drawn(page)
            await assert_charts_drawn(page, TRADER_CHARTS)
            await assert_grid_drawn(page)
            await assert_header_follows_the_feed(page, log, "trader", TRADER_FIGURES)
            await assert_text_spaced(page)

            mark = log.mark()
            await page.evaluate("document.querySelector('[data-trader-command=\"pause\"]').click()")
            await log.wait_for(lambda d: d["sim_state"] == "Paused", "sim_state Paused", mark)
            await page.wait_for("document.getElementById('trader-reply').textContent.startsWith('pause took effect')",
                                what="the pause's effect reported")
            await assert_header_follows_the_feed(page, log, "trader", TRADER_FIGURES)
            mark = log.mark()
            await page.evaluate("document.querySelector('[data-trader-command=\"resume\"]').click()")
            await log.wait_for(lambda d: d["sim_state"] == "Running", "sim_state Running", mark)

            mark = log.mark()
            await page.evaluate("const s = document.getElementById('grid-mode'); s.value = 'activity';"
                                "s.dispatchEvent(new Event('change'))")
            await log.wait_for(lambda d: d["agent_grid_mode"] == "activity", "agent_grid_mode activity", mark)
            await page.wait_for("document.getElementById('grid-low').textContent.startsWith('idle')",
                                what="the activity legend")

            mark = log.mark()
            await page.evaluate("document.getElementById('track-input').value = '3, 7';"
                                "document.getElementById('track-form').requestSubmit()")
            await log.wait_for(lambda d: d["tracked_agent_ids"] == [3, 7] and len(d["tracked_agents"]) == 2,
                               "agents 3 and 7 tracked", mark, timeout=30)
            await page.wait_for("[...document.querySelectorAll('#tracked-table tbody tr td:first-child')]"
                                ".map((td) => td.textContent).join() === '3,7'", what="agents 3 and 7 in the table")
            await drawn(page)
            await page.screenshot(artifact_dir(tmp_path) / "trader-view.png")
            await assert_no_horizontal_scroll(page)
            assert await page.errors() == []
        listener.cancel()

    asyncio.run(scenario())


def test_engine_waiting_for_start_shows_its_view_and_the_start_button_starts_it(tmp_path, processes, browser):
    _, monitor_ep, control_ep, order_ep = start_engine(tmp_path, processes)
    bridge = start_monitor(tmp_path, processes, monitor_ep, control_ep)
    flow = OrderFlow(order_ep)

    async def scenario():
        async with DevTools.connect(browser.page_ws) as page:
            await open_view(page, bridge.port, "engine")
            assert await page.evaluate("document.querySelector('[data-engine-command=\"Start\"]').disabled") is False
            await page.evaluate("document.querySelector('[data-engine-command=\"Start\"]').click()")
            await page.wait_for("document.getElementById('engine-reply').textContent.startsWith('Start → Ok')",
                                what="the engine's reply to Start")
            assert await asyncio.to_thread(engine_state, control_ep) == "Running"
            await page.wait_for("(qorvMonitor.lastData?.system_status?.total_trades ?? 0) > 5",
                                what="trades after Start")
            await drawn(page)
            await assert_charts_drawn(page, ["#engine-price", "#engine-rates"])
            assert await page.errors() == []

    try:
        asyncio.run(scenario())
    finally:
        flow.stop()
    bridge.wait_for_log(r"Control 'Start' response: ")


# ---- stand-ins: frames the programs never send -----------------------------

def engine_update():
    """A complete monitoring update, as the engine's wire form has it."""
    return {
        "timestamp": 12_000_000, "sequence": 987,
        "price_updates": [{"stock_id": 0, "last_price": 101.25, "last_quantity": 7, "side": "Buy",
                           "timestamp": 11_990_000, "sequence": 980}],
        "lob_snapshot": {"stock_id": 0, "timestamp": 12_000_000, "sequence": 987,
                         "bid_prices": [101.0, 100.5, 100.0], "bid_qtys": [12, 30, 5],
                         "ask_prices": [101.5, 102.0], "ask_qtys": [8, 44]},
        "stats_delta": {"ll_trades": 3, "lm_trades": 0, "ml_trades": 1, "cancel_suc_b": 2, "cancel_suc_s": 1,
                        "market_fail_b": 0, "market_fail_s": 1, "buy_init": 9, "sell_init": 11},
        "system_status": {
            "engine_state": "Running", "phase": "Continuous", "total_orders": 1_234_567, "total_trades": 45_678,
            "orders_per_sec": 2048.25, "trades_per_sec": 12.5, "book_bid_levels": 3, "book_ask_levels": 2,
            "book_bid_volume": 47, "book_ask_volume": 52, "spread": 0.5, "best_bid": 101.0, "best_ask": 101.5,
            "queue_backlog": 0, "uptime_sec": 3725.5,
            "config": {"mode": "tick", "price_mode": "passive", "price_scale": 100, "stocks": ["QORV"],
                       "feedback_frequency": "per_batch", "feedback_n_orders": 100, "feedback_interval_ms": 50,
                       "feedback_lob_depth": 5, "feedback_content": ["trades"], "monitor_enabled": True,
                       "monitor_publish_interval_ms": 100, "persistence_master_enabled": True,
                       "persistence_trade_records": True, "persistence_order_history": True,
                       "persistence_lob_snapshots": True}},
        "indicative": {"stock_id": 0, "timestamp": 11_000_000, "indicative_price": 101.25,
                       "indicative_volume": 40, "pool_order_count": 6},
        "engine_state": {"life_state": "Running", "current_rule": {"kind": "continuous"},
                         "current_time": 12_000_000, "time_source": "Passive", "schedule": None},
        "persistence_state": {"run_id": "run-7", **{s: {"enabled": True, "channel_fill_pct": 12,
                                                         "channel_state": "normal", "pending_records": 3,
                                                         "total_written_records": 0,
                                                         "overflow_dropped_count": 0}
                                                     for s in ("trade_intents", "lob_snapshots", "trade_records")}},
    }


def trader_snapshot():
    """A complete snapshot with every history filled, heat maps included."""
    offsets = range(11)
    cell = lambda base, slope: {"weighted_avg": [base + slope * i for i in offsets], "visit_count": [50] * 11,
                                "running_sum": [50.0] * 11, "instant_values": [base + slope * (10 - i) for i in offsets],
                                "instant_agent_id": 4, "instant_sysstate": [0, 1, 2, 3, 4, 5]}
    shapes = lambda base: [{"sim_time": 10_000 * (k + 1), "weighted_avg": [base + 0.01 * k * i for i in offsets]}
                           for k in range(20)]
    maps = lambda base: [[[state, [base + 0.02 * state + 0.01 * i for i in offsets]] for state in range(-3, 5)]
                         for _ in range(6)]
    return {
        "sim_time": 250_000, "order_counter": 1_500_000, "agent_num": 400, "mode": "learn", "sim_state": "Running",
        "bw_current": 0.61, "sw_current": 0.42, "mispricing": -0.0125, "mid_price": 4937.5, "vt": 5000.0,
        "price_history": [5000 + 40 * math.sin(k / 6) for k in range(60)],
        "vt_history": [5000 + 0.5 * k for k in range(60)],
        "miu_b_per_price": cell(0.3, 0.05), "miu_s_per_price": cell(0.8, -0.04), "tvalue_per_price": cell(95.0, 1.0),
        "miu_b_shapes": shapes(0.3), "miu_s_shapes": shapes(0.5), "tvalue_shapes": shapes(95.0),
        "last_shape_snapshot_time": 200_000, "wealth_mean": 100_250.5, "wealth_gini": 0.137,
        "wealth_quantiles": [80_000.0, 85_000.0, 92_000.0, 99_500.0, 107_000.0, 115_000.0, 121_000.0],
        "total_cash": 25_000_000.0, "total_stock_value": 15_100_200.0, "agent_grid_mode": "pnl",
        "agent_grid_data": [(i * 37) % 256 for i in range(400)], "tracked_agent_ids": [3, 7],
        "tracked_agents": [{"id": i, "currency": 52_000.5, "shares": 9, "total_value": 96_437.5, "pnl_pct": -3.5625,
                            "last_bw": 0.61, "last_sw": 0.42, "last_action": "—", "last_price": 4937.5,
                            "holdings": [{"share_id": 1, "buy_price": 4990.0, "held_ticks": 120}],
                            "mini_miu_b": [0.3] * 11} for i in (3, 7)],
        "recent_events": [{"sim_time": 249_950 + k, "event_type": ("buy", "sell", "cancel")[k % 3], "agent_id": k,
                           "price": 4930.0 + k, "will": 0.5} for k in range(50)],
        "event_rates": {"buy_per_sec": 310.5, "sell_per_sec": 290.25, "cancel_per_sec": 40.0, "trade_per_sec": 0.0},
        "phase_trail": [[0.02 * math.cos(k / 20), 0.5 + 0.3 * math.sin(k / 20)] for k in range(300)],
        "belief_stats_miu_b": [1200, 3.5, 90, 4000], "belief_stats_miu_s": [900, 2.25, 40, 2100],
        "belief_stats_tvalue": [300, 1.5, 12, 450],
        "wad_history": [{"miu_b_wad": 0.2 / (k + 1), "miu_s_wad": 0.15 / (k + 1), "tvalue_wad": 0.3 / (k + 1),
                         "miu_b_passed": k > 2, "miu_s_passed": k > 1, "tvalue_passed": k > 3,
                         "miu_b_entries": 1000, "miu_s_entries": 800, "tvalue_entries": 300,
                         "test_time": 100_000 * (k + 1)} for k in range(5)],
        "wad_auto_enabled": True, "wad_interval": 100_000,
        "practice_validation": {"miu_b_mad": 0.01, "miu_b_tested": 100, "miu_b_within": 97, "miu_s_mad": 0.02,
                                "miu_s_tested": 90, "miu_s_within": 85, "tvalue_mad": 0.5, "tvalue_tested": 50,
                                "tvalue_within": 44, "test_time": 240_000},
        "convergence_diff": [0.0123, 0.0456, 1.5], "convergence_new_states": [3, 0, 12],
        "heatmaps_miu_b": maps(0.3), "heatmaps_miu_s": maps(0.5), "heatmaps_tvalue": maps(95.0),
    }


def nulled(value):
    """The same shape with every leaf null."""
    if isinstance(value, dict):
        return {k: nulled(v) for k, v in value.items()}
    if isinstance(value, list):
        return [nulled(v) for v in value]
    return None


def wrong_kinds(value):
    """Every number a text, every text a number."""
    if isinstance(value, dict):
        return {k: wrong_kinds(v) for k, v in value.items()}
    if isinstance(value, list):
        return [wrong_kinds(v) for v in value]
    if isinstance(value, str):
        return 12
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return "12"
    return value


def half_of(value):
    """Every second member of every record left out."""
    if isinstance(value, dict):
        return {k: half_of(v) for i, (k, v) in enumerate(value.items()) if i % 2 == 0}
    if isinstance(value, list):
        return [half_of(v) for v in value]
    return value


def damaged(full):
    """Frames with missing and null members, by how they are damaged."""
    return [
        ("empty record", {}),
        ("every member null", {k: None for k in full}),
        ("every leaf null", nulled(full)),
        ("every second member missing", half_of(full)),
        ("members of the wrong kind", wrong_kinds(full)),
        ("lists holding nulls", {k: ([None, *v, None] if isinstance(v, list) else v) for k, v in full.items()}),
        ("not a record", [1, None, "x"]),
        ("a bare text", "hello"),
    ]


class Feeds(PubRepPeer):
    """A stand-in publisher whose command socket answers every request."""

    def __init__(self, reply):
        super().__init__()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.answer, args=(reply,), daemon=True)
        self.thread.start()

    def answer(self, reply):
        while not self.stopping.is_set():
            if self.rep.poll(100):
                self.rep.recv()
                self.rep.send(reply)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        super().close()


@pytest.fixture
def engine_feed():
    feed = Feeds(msgpack.packb({"Status": {"engine_state": "Running"}}))
    yield feed
    feed.close()


@pytest.fixture
def trader_feed():
    feed = Feeds(b'{"error":"parse: missing field `cmd`"}')
    yield feed
    feed.close()


async def publish_until_shown(page, publish):
    """Publishes until the page has taken in at least one more frame, then
    lets it draw."""
    before = await page.evaluate("qorvMonitor.frames")
    deadline = time.monotonic() + 15
    while await page.evaluate("qorvMonitor.frames") <= before:
        assert time.monotonic() < deadline, "the page received nothing"
        publish()
        await asyncio.sleep(0.1)
    await drawn(page)


def test_frames_with_missing_and_null_members_render_without_a_script_error(tmp_path, processes, browser,
                                                                            engine_feed, trader_feed):
    engine_bridge = start_monitor(tmp_path, processes, engine_feed.pub_ep, engine_feed.rep_ep)
    trader_bridge = start_trader_monitor(tmp_path, processes, trader_feed.pub_ep, trader_feed.rep_ep)
    views = [
        ("engine", engine_bridge.port, engine_update(), ENGINE_FIGURES,
         lambda data: engine_feed.pub.send(msgpack.packb(data))),
        ("trader", trader_bridge.port, trader_snapshot(), TRADER_FIGURES,
         lambda data: trader_feed.pub.send(json.dumps(data).encode())),
    ]

    async def scenario():
        async with DevTools.connect(browser.page_ws) as page:
            for view, port, full, figures, publish in views:
                await page.call("Page.enable")
                await page.watch_errors()
                await open_keeping_updates(page, f"http://127.0.0.1:{port}/")
                await publish_until_shown(page, lambda: publish(full))
                for case, data in damaged(full):
                    await publish_until_shown(page, lambda: publish(data))
                    state = await shown(page, view)
                    assert state["data"] == data, f"{view}, {case}: the page shows another frame"
                    assert await page.errors() == [], f"{view}, {case}"
                    wrong = mismatches(figures, data, state["fields"])
                    assert not wrong, f"{view}, {case}: {wrong}"
                # An empty payload makes the trader bridge's frame invalid JSON.
                if view == "trader":
                    trader_feed.pub.send(b"")
                # After all that, a whole frame again shows in full.
                await publish_until_shown(page, lambda: publish(full))
                state = await shown(page, view)
                assert not mismatches(figures, full, state["fields"]), mismatches(figures, full, state["fields"])
                charts = ENGINE_CHARTS if view == "engine" else TRADER_CHARTS + HEATMAPS
                await assert_charts_drawn(page, charts)
                assert await page.errors() == [], view
                await page.screenshot(tmp_path / f"{view}-stand-in.png")

    asyncio.run(scenario())


# What the recording panel shows of each frame: the run, then per stream
# its name, the queue bar's state, tooltip and width, the state's words and
# the pending and dropped counts.
PANEL = """(() => {
  const box = document.getElementById('persistence');
  const table = box.querySelector('table');
  return {
    text: table ? null : box.textContent,
    run: box.querySelector('[data-field=run_id]')?.textContent ?? null,
    rows: table ? [...table.tBodies[0].rows].map((row) => {
      const fill = row.cells[1].querySelector('.fill');
      return [row.cells[0].textContent, fill.dataset.state, fill.title, fill.firstElementChild.style.width,
              row.cells[2].textContent, row.cells[3].textContent, row.cells[4].textContent];
    }) : null,
  };
})()"""


def with_recording(run_id, streams):
    update = engine_update()
    update["persistence_state"] = {"run_id": run_id, **{
        name: {"enabled": True, "channel_fill_pct": fill, "channel_state": state, "pending_records": pending,
               "total_written_records": 0, "overflow_dropped_count": dropped}
        for name, (fill, state, pending, dropped) in streams.items()}}
    return update


def test_the_recording_panel_shows_each_frames_figures_and_keeps_its_table_while_the_run_lasts(
        tmp_path, processes, browser, engine_feed):
    # The figures move on nearly every update while a run is recorded, so
    # the table is written once per run and its cells follow the frames in
    # place.
    bridge = start_monitor(tmp_path, processes, engine_feed.pub_ep, engine_feed.rep_ep)
    not_recording = engine_update()
    not_recording["persistence_state"] = None
    cases = [
        # (frame, the same table as the frame before, what the panel shows)
        (with_recording("run-7", {"trade_intents": (12, "normal", 3, 0), "lob_snapshots": (0, "normal", 0, 0),
                                  "trade_records": (100, "overflow", 1234567, 89)}), False,
         {"text": None, "run": "run-7", "rows": [
             ["trade intents", "normal", "writer queue 12 % full", "12%", "normal", "3", "0"],
             ["lob snapshots", "normal", "writer queue 0 % full", "0%", "normal", "0", "0"],
             ["trade records", "overflow", "writer queue 100 % full", "100%", "overflow", "1,234,567", "89"]]}),
        (with_recording("run-7", {"trade_intents": (57.5, "soft_bp", 4567, 2), "lob_snapshots": (130, "hard_bp", 1, 0),
                                  "trade_records": (-4, "normal", 0, 89)}), True,
         {"text": None, "run": "run-7", "rows": [
             ["trade intents", "soft_bp", "writer queue 57.5 % full", "57.5%", "soft bp", "4,567", "2"],
             ["lob snapshots", "hard_bp", "writer queue 130 % full", "100%", "hard bp", "1", "0"],
             ["trade records", "normal", "writer queue -4 % full", "0%", "normal", "0", "89"]]}),
        (not_recording, False,
         {"text": "Not recording: recording is configured, no run is open.", "run": None, "rows": None}),
        (with_recording("run-8", {"trade_intents": (None, None, None, None), "lob_snapshots": (1, "normal", 5, 0),
                                  "trade_records": (2, "<b>odd</b>", 6, 0)}), False,
         {"text": None, "run": "run-8", "rows": [
             ["trade intents", "", f"writer queue {DASH} full", "0%", DASH, DASH, DASH],
             ["lob snapshots", "normal", "writer queue 1 % full", "1%", "normal", "5", "0"],
             ["trade records", "<b>odd</b>", "writer queue 2 % full", "2%", "<b>odd</b>", "6", "0"]]}),
    ]

    async def scenario():
        async with DevTools.connect(browser.page_ws) as page:
            await page.call("Page.enable")
            await page.watch_errors()
            await page.call("Page.navigate", url=f"http://127.0.0.1:{bridge.port}/")
            await page.wait_for("window.qorvMonitor !== undefined")
            for number, (frame, same_table, expected) in enumerate(cases):
                await publish_until_shown(page, lambda: engine_feed.pub.send(msgpack.packb(frame)))
                assert await page.evaluate(PANEL) == expected, f"frame {number}"
                kept = await page.evaluate("document.querySelector('#persistence table') === window.panelTable "
                                           "&& window.panelTable !== null")
                assert kept == same_table, f"frame {number}: the table was {'not ' if same_table else ''}kept"
                await page.evaluate("window.panelTable = document.querySelector('#persistence table')")
            assert await page.errors() == []

    asyncio.run(scenario())


def test_a_closed_connection_shows_and_comes_back(tmp_path, processes, browser, trader_feed):
    bridge = start_trader_monitor(tmp_path, processes, trader_feed.pub_ep, trader_feed.rep_ep)
    frame = json.dumps(trader_snapshot()).encode()

    async def scenario():
        async with DevTools.connect(browser.page_ws) as page:
            await page.call("Page.enable")
            await page.call("Page.navigate", url=f"http://127.0.0.1:{bridge.port}/")
            await page.wait_for("window.qorvMonitor !== undefined")
            await publish_until_shown(page, lambda: trader_feed.pub.send(frame))
            assert await page.evaluate("qorvMonitor.connection") == "open"

            bridge.stop()
            await page.wait_for("qorvMonitor.connection === 'closed'", what="the closed connection noticed")
            assert (await page.evaluate("document.getElementById('connection').textContent")).startswith("disconnected")

            again = Process(tmp_path, "qorv-trader-monitor",
                            ["--port", str(bridge.port), "--trader-pub", trader_feed.pub_ep,
                             "--trader-control", trader_feed.rep_ep], wait_port=bridge.port)
            processes.append(again)
            await page.wait_for("qorvMonitor.connection === 'open'", timeout=20, what="the connection back")
            await publish_until_shown(page, lambda: trader_feed.pub.send(frame))
            assert await page.evaluate("document.getElementById('connection').textContent") == "connected"

    asyncio.run(scenario())


def test_a_silent_engine_feed_is_recognised_by_the_engine_reply(tmp_path, processes, browser, engine_feed):
    # A paused engine publishes nothing; the page asks for its status, and the
    # reply, which only the engine's bridge relays, names the view.
    bridge = start_monitor(tmp_path, processes, engine_feed.pub_ep, engine_feed.rep_ep)

    async def scenario():
        async with DevTools.connect(browser.page_ws) as page:
            await page.call("Page.enable")
            await page.call("Page.navigate", url=f"http://127.0.0.1:{bridge.port}/")
            await page.wait_for("window.qorvMonitor && qorvMonitor.view === 'engine'", what="the engine view")
            assert await page.evaluate("qorvMonitor.frames") == 0

    asyncio.run(scenario())
    bridge.wait_for_log(r"Control 'GetStatus' response: ")
