#!/usr/bin/python3
"""The monitoring page's own memory over a long run, per view.

Starts the engine, the trader with its monitor (shipped configurations, as
many agents as the desktop starts, running for the whole measurement) and
both bridges as monitor_page_cpu.py does, then headless Chromium with the page
of each bridge in a tab of its own. Every --every minutes, for --minutes, it
reads of each page through DevTools:

- the JavaScript heap in use (Runtime.getHeapUsage) as the page left it, and
  again after a full collection (HeapProfiler.collectGarbage): the second is
  what the page still holds, the first also what it is about to drop;
- the page's DOM nodes and event listeners (Performance.getMetrics).

A page that holds what it no longer shows grows in the collected heap or in
its nodes; one that levels off leaves any growth of a web view's memory to
the web view. The trader's monitor ports 6555 and 6558 are fixed: like
monitor_page_cpu.py, it runs in a network namespace of its own.

Usage: monitor_page_memory.py [--agents N] [--minutes M] [--every M]
The programs come from QORV_ENGINE_BIN, QORV_TRADER_BIN, QORV_MONITOR_BIN and
QORV_TRADER_MONITOR_BIN (set by the build's wrapper of this script).
"""

import argparse
import asyncio
import json
import pathlib
import sys
import tempfile
import time
import urllib.request

from monitor_page_cpu import default_agents, simulation

from browser_support import Chromium, DevTools, chromium_available  # noqa: E402 (path set by monitor_page_cpu)

VIEWS = ("engine", "trader")


def open_tab(chromium, url):
    request = urllib.request.Request(f"http://127.0.0.1:{chromium.debug_port}/json/new?{url}", method="PUT")
    with urllib.request.urlopen(request, timeout=10) as r:
        return json.load(r)["webSocketDebuggerUrl"]


async def sample(page):
    before = (await page.call("Runtime.getHeapUsage"))["usedSize"]
    await page.call("HeapProfiler.collectGarbage")
    after = (await page.call("Runtime.getHeapUsage"))["usedSize"]
    metrics = {m["name"]: m["value"] for m in (await page.call("Performance.getMetrics"))["metrics"]}
    frames = await page.evaluate("qorvMonitor.frames")
    return {"heap": before / 2**20, "live": after / 2**20, "nodes": metrics["Nodes"],
            "listeners": metrics["JSEventListeners"], "frames": frames}


async def measure(tabs, args):
    async with DevTools.connect(tabs["engine"]) as engine, DevTools.connect(tabs["trader"]) as trader:
        pages = {"engine": engine, "trader": trader}
        for view, page in pages.items():
            await page.call("Performance.enable")
            await page.call("Emulation.setDeviceMetricsOverride", width=1440, height=900, deviceScaleFactor=1,
                            mobile=False)
            # A hidden tab draws nothing; both views must draw as the windows do.
            await page.call("Emulation.setFocusEmulationEnabled", enabled=True)
            await page.wait_for(f"window.qorvMonitor && qorvMonitor.view === '{view}'", timeout=30)
            await page.evaluate("qorvMonitor.nextDraw().then(() => true)")
        began = time.monotonic()
        header = "".join(f"{v + ' heap':>14}{v + ' live':>14}{v + ' nodes':>14}{v + ' listeners':>18}" for v in VIEWS)
        print(f"{'min':>5}{header}{'frames/s':>10}")
        minute, frames_before, last = 0.0, None, began
        while True:
            row = f"{minute:5g}"
            frames = 0
            for view in VIEWS:
                s = await sample(pages[view])
                frames += s["frames"]
                row += f"{s['heap']:14.1f}{s['live']:14.1f}{s['nodes']:14.0f}{s['listeners']:18.0f}"
            now = time.monotonic()
            rate = (frames - frames_before) / (now - last) if frames_before is not None else 0.0
            frames_before, last = frames, now
            print(row + f"{rate:10.1f}", flush=True)
            if minute >= args.minutes:
                return
            minute = min(args.minutes, minute + args.every)
            # The DevTools sessions stay quiet in between: nothing is asked of the pages.
            await asyncio.sleep(max(0.0, began + 60 * minute - time.monotonic()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agents", type=int, default=default_agents())
    parser.add_argument("--minutes", type=float, default=3.0)
    parser.add_argument("--every", type=float, default=1.0)
    args = parser.parse_args()
    if not chromium_available():
        print("monitor_page_memory: no /usr/bin/chromium, nothing measured")
        return 0

    with tempfile.TemporaryDirectory(prefix="qorv-page-memory-") as tmp_name:
        tmp = pathlib.Path(tmp_name)
        # The trader outlives the measurement: the pages never see it end.
        with simulation(tmp, args.agents, int(args.minutes * 60) + 600) as (engine_http, trader_http):
            chromium = Chromium(tmp / "profile")
            try:
                tabs = {"engine": open_tab(chromium, f"http://127.0.0.1:{engine_http}/"),
                        "trader": open_tab(chromium, f"http://127.0.0.1:{trader_http}/")}
                print(f"monitoring page memory in Chromium, MB of JavaScript heap (as left / after a full "
                      f"collection), DOM nodes and event listeners; trader with {args.agents} agents")
                asyncio.run(measure(tabs, args))
            finally:
                chromium.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
