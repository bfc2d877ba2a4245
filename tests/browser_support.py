"""Headless Chromium driven over its DevTools protocol: the browser tests of
the monitoring pages and the page's CPU benchmark use it.

`Chromium` starts the browser on a free debugging port with a profile of its
own; `DevTools` talks to one page: commands, JavaScript evaluation, waiting
for a condition, and the script errors the page reported (exceptions,
console errors, failed loads), collected from the events that arrive between
the answers.
"""

import asyncio
import base64
import itertools
import json
import os
import pathlib
import shutil
import subprocess
import time
import urllib.request

import websockets

from e2e_support import free_ports, wait_for_port

CHROMIUM = "/usr/bin/chromium"


def chromium_available():
    return shutil.which(CHROMIUM) is not None


class Chromium:
    """A headless browser with one page open; stop() ends it."""

    def __init__(self, profile_dir, width=1440, height=900):
        (self.debug_port,) = free_ports(1)
        # The browser keeps its singleton socket in a directory of its own
        # under TMPDIR, which a killed browser leaves behind: it goes beside
        # the profile, with the test's other files.
        scratch = pathlib.Path(profile_dir).parent / "tmp"
        scratch.mkdir(parents=True, exist_ok=True)
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-extensions", "--disable-background-timer-throttling",
             f"--user-data-dir={profile_dir}", f"--remote-debugging-port={self.debug_port}",
             f"--window-size={width},{height}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=str(scratch)))
        try:
            wait_for_port(self.debug_port, timeout=30)
            self.page_ws = self._first_page()
        except Exception:
            self.stop()
            raise

    def _first_page(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.debug_port}/json/list", timeout=5) as r:
                pages = [t for t in json.load(r) if t.get("type") == "page"]
            if pages:
                return pages[0]["webSocketDebuggerUrl"]
            time.sleep(0.1)
        raise AssertionError("the browser offered no page")

    def browser_ws(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.debug_port}/json/version", timeout=5) as r:
            return json.load(r)["webSocketDebuggerUrl"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


class DevTools:
    """One DevTools session; use as `async with DevTools.connect(url) as page`."""

    def __init__(self, ws):
        self.ws = ws
        self.ids = itertools.count(1)
        self.events = []

    @classmethod
    def connect(cls, url):
        return _Session(cls, url)

    def _keep(self, message):
        if "method" in message:
            self.events.append(message)

    async def call(self, method, **params):
        call_id = next(self.ids)
        await self.ws.send(json.dumps({"id": call_id, "method": method, "params": params}))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if message.get("id") == call_id:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message["result"]
            self._keep(message)

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def wait_for(self, expression, timeout=15.0, what=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = await self.evaluate(expression)
            if value:
                return value
            await asyncio.sleep(0.1)
        raise AssertionError(f"page never satisfied: {what or expression}")

    async def watch_errors(self):
        """Starts collecting what the page reports as errors, from a blank
        document on: the document left behind (an earlier test's page, whose
        server is gone) may still report its own, and the log replays what
        it holds when it is enabled."""
        await self.call("Page.navigate", url="about:blank")
        await self.wait_for("location.href === 'about:blank' && document.readyState === 'complete'",
                            what="a blank document")
        await self.call("Runtime.enable")
        await self.call("Log.enable")
        await self.evaluate("0")  # takes in what the enables replayed
        self.events.clear()

    async def errors(self):
        """Exceptions, console errors and error log entries reported so far."""
        await self.evaluate("0")  # takes in the events that arrived meanwhile
        found = []
        for event in self.events:
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                found.append("exception: " + json.dumps(details.get("exception", {}).get("description")
                                                        or details.get("text")))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append("console: " + json.dumps([a.get("value", a.get("description")) for a in params["args"]]))
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                found.append("log: " + params["entry"].get("text", ""))
        return found

    async def screenshot(self, path, width=1440, height=900):
        await self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                        mobile=False)
        shot = await self.call("Page.captureScreenshot", format="png")
        path.write_bytes(base64.b64decode(shot["data"]))


class _Session:
    def __init__(self, cls, url):
        self.cls, self.url = cls, url

    async def __aenter__(self):
        self.ws = await websockets.connect(self.url, max_size=None)
        return self.cls(self.ws)

    async def __aexit__(self, *exc):
        await self.ws.close()
