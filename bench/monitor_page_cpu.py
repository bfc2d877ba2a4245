#!/usr/bin/python3
"""CPU that the monitoring page costs the browser, per view.

Starts the engine (shipped tick-mode configuration, publish interval as
shipped), the trader with its monitor (shipped configuration, by default with
as many agents as the desktop starts), both bridges and headless Chromium; opens the
page on each bridge and, after a warm-up, measures over several rounds:

- main thread: the growth of the page's TaskDuration (DevTools
  Performance.getMetrics) over the wall-clock time of the round;
- renderer and browser: the growth of each process' CPU time (DevTools
  SystemInfo.getProcessInfo), renderer alone and all processes together.

Figures are per cent of one core; the median of the rounds is printed,
with the frame rate and the mean frame size the page received. The
trader's monitor ports 6555 and 6558 are fixed: the benchmark and the
programs it starts run in a network namespace of their own
(e2e_support.own_network, through simulation()), where no other trader
holds them.

Usage: monitor_page_cpu.py [--agents N] [--warmup S] [--seconds S] [--rounds N]
The programs come from QORV_ENGINE_BIN, QORV_TRADER_BIN, QORV_MONITOR_BIN and
QORV_TRADER_MONITOR_BIN (set by the build's wrapper of this script).
"""

import argparse
import asyncio
import contextlib
import os
import pathlib
import re
import statistics
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(os.environ.get("QORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE_DIR / "tests"))

from browser_support import Chromium, DevTools, chromium_available  # noqa: E402
from e2e_support import free_ports, own_network, wait_for_port  # noqa: E402
from test_web_bridges import Process  # noqa: E402


def default_agents():
    """As many agents as the desktop starts (qorv-config.toml), whose
    trader snapshots are the largest a user watches."""
    text = (SOURCE_DIR / "qorv-config.toml").read_text()
    match = re.search(r"(?m)^agents\s*=\s*(\d+)", text)
    return int(match.group(1)) if match else 10000


def configs(tmp, ports):
    engine = (SOURCE_DIR / "config" / "default.toml").read_text()
    for name, port in zip(["order_endpoint", "feedback_endpoint", "monitor_endpoint", "control_endpoint"], ports):
        engine = re.sub(rf'(?m)^{name} = ".*"$', f'{name} = "tcp://127.0.0.1:{port}"', engine)
    trader = (SOURCE_DIR / "config" / "trader.toml").read_text()
    for key, port in zip(("order_port", "feedback_port", "control_port"), (ports[0], ports[1], ports[3])):
        trader = re.sub(rf"(?m)^{key}\s*=\s*\d+", f"{key} = {port}", trader)
    (tmp / "engine.toml").write_text(engine)
    (tmp / "trader.toml").write_text(trader)
    return tmp / "engine.toml", tmp / "trader.toml"


@contextlib.contextmanager
def simulation(tmp, agents, trader_seconds=100000):
    """The engine, both bridges and the trader with its monitor, running in
    `tmp`; gives the HTTP ports of the engine's and the trader's bridge. The
    trader's monitor ports are fixed: this process and every program it
    starts move into a network of their own first, so call it before any
    thread starts."""
    own_network([6555, 6558])
    ports = free_ports(4)
    engine_config, trader_config = configs(tmp, ports)
    static = str(SOURCE_DIR / "frontend" / "dist")
    started = []
    try:
        started.append(Process(tmp, "qorv-engine", ["--config", str(engine_config)]))
        wait_for_port(ports[3])
        (engine_http, trader_http) = free_ports(2)
        started.append(Process(tmp, "qorv-monitor", [
            "--port", str(engine_http), "--engine", f"tcp://127.0.0.1:{ports[2]}",
            "--control", f"tcp://127.0.0.1:{ports[3]}", "--static-dir", static], wait_port=engine_http))
        started.append(Process(tmp, "qorv-trader-monitor", ["--port", str(trader_http), "--static-dir", static],
                               wait_port=trader_http))
        started.append(Process(tmp, "qorv-trader", [
            "--monitor", "--agents", str(agents), "--seconds", str(trader_seconds), "--config", str(trader_config)],
            cwd=tmp))
        wait_for_port(6555, timeout=60)
        yield engine_http, trader_http
    finally:
        for p in reversed(started):
            p.stop()


async def process_cpu(browser_ws):
    async with DevTools.connect(browser_ws) as browser:
        info = (await browser.call("SystemInfo.getProcessInfo"))["processInfo"]
    renderer = sum(p["cpuTime"] for p in info if p["type"] == "renderer")
    return renderer, sum(p["cpuTime"] for p in info)


async def task_duration(page):
    metrics = (await page.call("Performance.getMetrics"))["metrics"]
    return next(m["value"] for m in metrics if m["name"] == "TaskDuration")


async def measure_view(chromium, port, view, args):
    async with DevTools.connect(chromium.page_ws) as page:
        await page.call("Page.enable")
        await page.call("Performance.enable")
        await page.call("Emulation.setDeviceMetricsOverride", width=1440, height=900, deviceScaleFactor=1,
                        mobile=False)
        await page.call("Page.navigate", url=f"http://127.0.0.1:{port}/")
        await page.wait_for(f"window.qorvMonitor && qorvMonitor.view === '{view}'", timeout=30)
        # The size of an update is read from the one the page holds when asked to.
        await page.evaluate("qorvMonitor.keepUpdates = true")
        await asyncio.sleep(args.warmup)
        rounds = []
        for _ in range(args.rounds):
            wall0 = time.monotonic()
            task0 = await task_duration(page)
            renderer0, total0 = await process_cpu(chromium.browser_ws())
            frames0 = await page.evaluate("qorvMonitor.frames")
            size0 = await page.evaluate("JSON.stringify(qorvMonitor.lastData).length")
            await asyncio.sleep(args.seconds)
            task1 = await task_duration(page)
            renderer1, total1 = await process_cpu(chromium.browser_ws())
            frames1 = await page.evaluate("qorvMonitor.frames")
            size1 = await page.evaluate("JSON.stringify(qorvMonitor.lastData).length")
            wall = time.monotonic() - wall0
            rounds.append({
                "main": 100 * (task1 - task0) / wall,
                "renderer": 100 * (renderer1 - renderer0) / wall,
                "browser": 100 * (total1 - total0) / wall,
                "fps": (frames1 - frames0) / wall,
                "kb": (size0 + size1) / 2 / 1024,
            })
        return {key: statistics.median(r[key] for r in rounds) for key in rounds[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agents", type=int, default=default_agents())
    parser.add_argument("--warmup", type=float, default=10.0)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not chromium_available():
        print("monitor_page_cpu: no /usr/bin/chromium, nothing measured")
        return 0

    with tempfile.TemporaryDirectory(prefix="qorv-page-cpu-") as tmp_name:
        tmp = pathlib.Path(tmp_name)
        with simulation(tmp, args.agents) as (engine_http, trader_http):
            chromium = Chromium(tmp / "profile")
            try:
                print(f"monitor page CPU, % of one core (median of {args.rounds} rounds of {args.seconds:g} s; "
                      f"trader with {args.agents} agents)")
                print(f"{'view':8} {'main thread':>12} {'renderer':>9} {'browser':>8} {'frames/s':>9} {'frame KB':>9}")
                for view, port in (("engine", engine_http), ("trader", trader_http)):
                    r = asyncio.run(measure_view(chromium, port, view, args))
                    print(f"{view:8} {r['main']:12.1f} {r['renderer']:9.1f} {r['browser']:8.1f} {r['fps']:9.1f} "
                          f"{r['kb']:9.1f}")
            finally:
                chromium.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
