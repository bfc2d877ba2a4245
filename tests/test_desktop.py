"""qorv-desktop end to end under Xvfb: start-up with the real engine and small
stand-ins for the programs built elsewhere, the splash progress, the two
windows and their page-command rights, every stopping failure, and the stop of
every program when the main window closes.

The shell kills programs by name, so each run lives in a PID namespace of its
own: it sees, and can kill, only what it started itself.
"""
# ctest: slow

import ctypes
import http.server
import json
import os
import pathlib
import shutil
import subprocess
import threading
import time

import pytest

from e2e_support import SOURCE_DIR, engine_request, free_ports, program, start_xvfb

SPLASH_PORT = 1420
TITLE = "QORV Market Simulation"

# The splash page of the tests: it reports every change of its status line and
# step markers, and what its page-command calls returned.
SPLASH_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>splash</title></head><body>
<ol>%s</ol><div id="status">waiting</div>
<script>
let sequence = 0;
// keepalive: a report still on its way when the shell takes the window on to
// the first GUI arrives all the same.
function record(entry) { entry.seq = ++sequence; fetch('/record', {method: 'POST', body: JSON.stringify(entry), keepalive: true}); }
function snapshot() {
  const steps = [];
  for (let i = 0; i < 8; i++) steps.push(document.getElementById('step-' + i).className);
  record({kind: 'state', status: document.getElementById('status').textContent, steps: steps});
}
new MutationObserver(snapshot).observe(document.body, {subtree: true, attributes: true, childList: true, characterData: true});
async function call(cmd, args) {
  try { return {ok: await window.qorv.invoke(cmd, args)}; } catch (e) { return {error: String(e && e.message || e)}; }
}
// A message as any page may post it, past the shim: its arguments nested a million levels deep.
async function post_deep() {
  const text = '{"cmd":"update_splash_status","args":' + '['.repeat(1000000) + ']'.repeat(1000000) + '}';
  try { return {ok: await window.webkit.messageHandlers.qorv.postMessage(text)}; } catch (e) { return {error: String(e && e.message || e)}; }
}
(async () => {
  record({kind: 'calls', href: location.href,
          deep: await post_deep(),
          title: await call('plugin:window|title'),
          close: await call('plugin:window|close'),
          unknown: await call('open_anything')});
})();
</script></body></html>""" % "".join('<li id="step-%d" class="step">%d</li>' % (i, i) for i in range(8))

# A page of a monitor bridge (a remote page for the shell).
GUI_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>%s</title></head><body><h1>%s</h1>
<div id="status"></div>
<script>
async function call(cmd, args) {
  try { return {ok: await window.qorv.invoke(cmd, args)}; } catch (e) { return {error: String(e && e.message || e)}; }
}
(async () => {
  const entry = {href: location.href,
                 listen: await call('plugin:event|listen'),
                 title: await call('plugin:window|title'),
                 own: await call('update_splash_status', {message: 'from the GUI'})};
  fetch('/record', {method: 'POST', body: JSON.stringify(entry)});
})();
</script></body></html>"""

# Stand-in for a program built elsewhere: records its arguments, binds its
# ports and serves its page, as told by the JSON file beside it.
STANDIN = r'''
import http.server, json, os, socket, sys, threading, time
base = os.path.abspath(sys.argv[0])[:-3]
settings = json.load(open(base + ".json"))
args = sys.argv[1:]
json.dump({"args": args, "cwd": os.getcwd(), "pid": os.getpid()}, open(base + ".args.tmp", "w"))
os.replace(base + ".args.tmp", base + ".args")
held = []
for port in settings.get("tcp_ports", []):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen(8); held.append(s)
http_port = settings.get("http_port") or (int(args[args.index("--port") + 1]) if "--port" in args else None)
if http_port:
    page = settings.get("page", "").encode()
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200); self.send_header("Content-Type", "text/html"); self.end_headers(); self.wfile.write(page)
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with open(base + ".records", "ab") as f: f.write(body + b"\n")
            self.send_response(204); self.end_headers()
        def log_message(self, *a): pass
    http.server.ThreadingHTTPServer(("127.0.0.1", http_port), Handler).serve_forever()
while True:
    time.sleep(1)
'''


class SplashServer:
    """Serves the test splash page on the shell's fixed first address and keeps
    what the page reports."""

    def __init__(self):
        self.records = []
        records = self.records

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = SPLASH_PAGE.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                records.append(json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0)))))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        try:
            self.server = http.server.ThreadingHTTPServer(("127.0.0.1", SPLASH_PORT), Handler)
        except OSError:
            pytest.skip(f"port {SPLASH_PORT} is taken by something else")
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def states(self):
        # Reports travel on parallel connections; their numbers give the order.
        return sorted((r for r in self.records if r.get("kind") == "state"), key=lambda r: r["seq"])

    def calls(self):
        return [r for r in self.records if r.get("kind") == "calls"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def display():
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    xvfb, name = start_xvfb()
    yield name
    xvfb.terminate()
    xvfb.wait(10)


@pytest.fixture
def splash():
    server = SplashServer()
    yield server
    server.close()


def xwin(display_name, *args):
    return subprocess.run(["xwininfo", "-display", display_name, *args], capture_output=True, text=True).stdout


def window_id(display_name, title):
    for line in xwin(display_name, "-root", "-tree").splitlines():
        if f'"{title}"' in line:
            return int(line.split()[0], 16)
    return None


def xlib():
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def with_display(display_name, action):
    x11 = xlib()
    dpy = x11.XOpenDisplay(display_name.encode())
    assert dpy, f"cannot open {display_name}"
    try:
        action(x11, dpy)
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)


def raise_window(display_name, window):
    """Brings a window to the top (there is no window manager to ask)."""
    with_display(display_name, lambda x11, dpy: x11.XRaiseWindow(dpy, window))


def send_close_request(display_name, window):
    """Asks the window to close the way a window manager does (WM_DELETE_WINDOW)."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    def send(x11, dpy):
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))

    with_display(display_name, send)


def wait_until(predicate, timeout, what):
    """The predicate's first true value within `timeout` seconds. `what`
    names what was waited for; a callable is asked at the time-out, so that
    what it shows is what had come by then."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what() if callable(what) else what}")


def processes_with(exe=None, cwd=None, cmdline=None):
    """Live processes whose executable or working directory is the given path,
    or whose command line holds the given argument."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                continue
            if exe is not None and os.readlink(entry / "exe") == str(exe):
                found.append(int(entry.name))
            elif cwd is not None and os.readlink(entry / "cwd") == str(cwd):
                found.append(int(entry.name))
            elif cmdline is not None and cmdline in (entry / "cmdline").read_bytes().decode(errors="replace").split("\0"):
                found.append(int(entry.name))
        except (OSError, IndexError):
            pass
    return found


class Desktop:
    """One qorv-desktop run in its own PID namespace, with its files in `root`."""

    def __init__(self, root, display_name, splash_server, engine_ready_timeout=30, script_mode=False):
        self.root = root
        self.display = display_name
        self.splash = splash_server
        self.ports = dict(zip(["order", "feedback", "monitor", "control", "http", "trader_pub", "trader_http"],
                              free_ports(7)))
        self.bin = root / "bin"
        self.bin.mkdir()
        self.work = root / "work"
        self.work.mkdir()
        self.engine_cwd = root / "engine-cwd"
        self.engine_cwd.mkdir()
        self.engine_bin = pathlib.Path(program("qorv-engine")).resolve()
        self.standin_bin = pathlib.Path(program("qorv-desktop")).resolve().parent / "qorv-desktop-standin"
        p = self.ports
        self.add_standin("qorv-monitor", {"page": GUI_PAGE % ("engine GUI", "engine GUI")})
        self.add_standin("qorv-trader", {"tcp_ports": [self.ports["trader_pub"]]})
        self.add_standin("qorv-trader-monitor", {"http_port": self.ports["trader_http"],
                                                 "page": GUI_PAGE % ("trader GUI", "trader GUI")})
        # The sample engine configuration on this run's ports, recording on.
        engine_config = (SOURCE_DIR / "config" / "default.toml").read_text()
        for name, default_port in (("order", 5555), ("feedback", 5556), ("monitor", 5557), ("control", 5558)):
            engine_config = engine_config.replace(f"tcp://127.0.0.1:{default_port}", f"tcp://127.0.0.1:{p[name]}")
        engine_config = engine_config.replace("[persistence]\nenabled = false", "[persistence]\nenabled = true")
        engine_config = engine_config.replace('data_dir = "./data"', f'data_dir = "{root / "data"}"')
        assert str(p["control"]) in engine_config and "enabled = true\ndata_dir" in engine_config
        (root / "engine.toml").write_text(engine_config)
        (root / "trader.py").write_text(
            "import json, os, sys, time\n"
            f"json.dump({{'args': sys.argv[1:], 'pid': os.getpid(), 'pythonpath': os.environ.get('PYTHONPATH')}},"
            f" open({str(root / 'script.args')!r}, 'w'))\n"
            "time.sleep(120)\n")
        trader_keys = "" if script_mode else f"""
native_trader_binary = "{self.bin / 'qorv-trader'}"
trader_monitor_binary = "{self.bin / 'qorv-trader-monitor'}"
"""
        self.config = f"""
[paths]
engine_binary = "{self.engine_bin}"
monitor_binary = "../bin/qorv-monitor"
engine_config = "../engine.toml"
trader_script = "../trader.py"
engine_cwd = "../engine-cwd"
python_binary = "/usr/bin/python3"
python_sdk_path = "../sdk"
{trader_keys}
[trader]
agents = 3
seconds = 60
no_engine = true

[network]
order_port = {p['order']}
feedback_port = {p['feedback']}
monitor_port = {p['monitor']}
control_port = {p['control']}
http_port = {p['http']}
trader_pub_port = {p['trader_pub']}
trader_http_port = {p['trader_http']}

[monitor]
static_dir = "frontend/exchange/dist"

[[initialization.commands]]
command = "Reset"
[[initialization.commands]]
command = {{ SetLobDepth = {{ depth = 7 }} }}
[[initialization.commands]]
command = "Start"
channel = "stdio"
[[initialization.commands]]
command = {{ NoSuchCommand = {{ x = 1 }} }}
delay_ms = 10
[[initialization.commands]]
command = "Start"

[health_check]
engine_ready_timeout = {engine_ready_timeout}
monitor_ready_timeout = 20
trader_ready_timeout = 20
trader_monitor_ready_timeout = 20
poll_interval_ms = 50
"""
        self.proc = None

    def add_standin(self, name, settings, executable=None):
        shutil.copyfile(executable or self.standin_bin, self.bin / name)
        (self.bin / name).chmod(0o755)
        (self.bin / (name + ".py")).write_text(STANDIN)
        (self.bin / (name + ".json")).write_text(json.dumps(settings))

    def start(self):
        (self.work / "qorv-config.toml").write_text(self.config)
        env = dict(os.environ, DISPLAY=self.display, NO_AT_BRIDGE="1", PYTHONPATH="/inherited")
        # The web engine's disk cache is per user: a page cached from another
        # run at the same address (the splash address is fixed) must not
        # stand in for this run's page.
        for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            env[name] = str(self.root / "home" / name.lower())
            pathlib.Path(env[name]).mkdir(parents=True, exist_ok=True)
        # The namespace's first process waits after the shell ends, so that
        # what the shell left running can still be seen.
        self.proc = subprocess.Popen(
            ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child",
             "sh", "-c", '"$0"; echo $? > shell.exit; exec sleep 600', str(pathlib.Path(program("qorv-desktop")).resolve())],
            cwd=self.work, env=env, stdout=open(self.root / "stdout", "wb"), stderr=open(self.root / "stderr", "wb"))
        return self

    def log(self):
        path = self.work / "qorv-desktop.log"
        return path.read_text().splitlines() if path.exists() else []

    def wait_log(self, line, timeout=60):
        return wait_until(lambda: line in self.log(), timeout, lambda: f"{line!r} in the log; have {self.log()}")

    def exit_code(self, timeout=60):
        path = self.work / "shell.exit"
        wait_until(lambda: path.exists() and path.read_text().strip(), timeout, "the shell to end")
        return int(path.read_text())

    def stderr(self):
        return (self.root / "stderr").read_text(errors="replace")

    def standin_args(self, name):
        path = self.bin / (name + ".args")
        wait_until(path.exists, 60, f"{name} to start")
        return json.loads(path.read_text())

    def records(self, name):
        path = self.bin / (name + ".records")
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    def close_main(self):
        window = wait_until(lambda: window_id(self.display, TITLE), 60, "the main window")
        send_close_request(self.display, window)

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait(10)


@pytest.fixture
def namespaces():
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "true"])
    if probe.returncode != 0:
        pytest.skip("no PID namespaces here: the shell's kills by name would reach other tests")


@pytest.fixture
def desktop(tmp_path, display, splash, namespaces):
    runs = []

    def make(**kwargs):
        run = Desktop(tmp_path, display, splash, **kwargs)
        runs.append(run)
        return run

    yield make
    for run in runs:
        run.stop()


def active_steps(states):
    """The step index each snapshot shows active, deduplicated in order."""
    seen = []
    for state in states:
        active = [i for i, c in enumerate(state["steps"]) if c == "step active"]
        assert len(active) <= 1, state
        if active and (not seen or seen[-1] != active[0]):
            seen.append(active[0])
            assert state["steps"][:active[0]] == ["step done"] * active[0], state
            assert state["steps"][active[0] + 1:] == ["step"] * (7 - active[0]), state
    return seen


def splash_states_to_the_end(splash):
    """The splash page's states once every report up to its last step has
    arrived, else nothing: the reports travel on parallel connections, and a
    busy machine delivers the last of them after the shell has gone on."""
    seqs = sorted(r["seq"] for r in splash.records)
    states = splash.states()
    arrived = seqs == list(range(1, len(seqs) + 1))
    last_step = any(s["steps"][7] == "step active" for s in states)
    last_status = any(s["status"] == "All services ready. Opening GUIs..." for s in states)
    return arrived and last_step and last_status and states


def statuses(states):
    out = []
    for state in states:
        if not out or out[-1] != state["status"]:
            out.append(state["status"])
    return out


def test_full_start_up_opens_both_guis_then_closing_main_stops_every_program(desktop, splash, tmp_path):
    run = desktop().start()
    p = run.ports
    run.wait_log("[LOG] Startup complete.", timeout=90)

    http = p["http"]
    log = run.log()
    refusal = log[14]
    assert refusal.startswith('[ERROR] Init [4/5] Table({"NoSuchCommand": Table({"x": Integer(1)})}) refused by engine: '
                              'Parse error'), refusal
    assert log == [
        f"[LOG] Config loaded. http_port={http}, agents=3",
        f"[LOG] engine_binary: {run.engine_bin}",
        f"[LOG] monitor_binary: {run.work}/../bin/qorv-monitor",
        f"[LOG] trader_script: {run.work}/../trader.py",
        '[LOG] python_binary: Some("/usr/bin/python3")',
        f'[LOG] python_sdk_path: Some("{run.work}/../sdk")',
        "[LOG] Step 0: Killing old processes",
        "[LOG] Step 1: Checking ports",
        "[LOG] Ports OK",
        "[LOG] Step 2: Starting Engine",
        "[LOG] Engine started",
        "[LOG] Step 3: Waiting for Engine ZMQ control",
        "[LOG] Engine ZMQ ready",
        "[LOG] Step 3: Sending init commands",
        refusal,
        "[LOG] Sent 4/5 init commands",
        "[LOG] Step 4: Starting Monitor",
        "[LOG] Monitor started",
        "[LOG] Step 5: Waiting for Monitor HTTP",
        "[LOG] Monitor HTTP ready",
        "[LOG] Step 5: Starting Native Trader with --monitor",
        "[LOG] Native Trader started",
        "[LOG] Trader ZMQ ready",
        "[LOG] Step 6: Starting Trader Monitor",
        "[LOG] Trader Monitor HTTP ready",
        "[LOG] Step 7: All services ready, waiting before navigation",
        f"[LOG] Exchange GUI: http://localhost:{http}",
        f"[LOG] Trader GUI: http://localhost:{p['trader_http']}",
        "[LOG] Startup complete.",
    ]

    # The engine got the configured commands: Reset, the depth, and Start.
    config = engine_request(p["control"], "GetConfig")
    assert config["Config"]["lob_depth"] == 7, config
    status = engine_request(p["control"], "GetStatus")
    assert status["Status"]["engine_state"] == "Running", status
    stderr = run.stderr()
    assert "[qorv-desktop] Config loaded from: qorv-config.toml" in stderr
    assert "[qorv-desktop] Init [1/5] Reset -> " in stderr
    assert "[qorv-desktop] Init [5/5] Start -> " in stderr
    assert "[3/5]" not in stderr

    # The programs got their command lines.
    assert run.standin_args("qorv-monitor")["args"] == [
        "--engine", f"tcp://127.0.0.1:{p['monitor']}", "--control", f"tcp://127.0.0.1:{p['control']}",
        "--port", str(http), "--static-dir", "frontend/exchange/dist"]
    assert run.standin_args("qorv-monitor")["cwd"] == str(run.work)
    assert run.standin_args("qorv-trader")["args"] == ["--monitor", "--agents", "3", "--seconds", "60"]
    assert run.standin_args("qorv-trader-monitor")["args"] == ["--static-dir", "frontend/trader/dist"]

    # The splash page went through steps 0 to 7 in order with their texts.
    states = wait_until(lambda: splash_states_to_the_end(splash), 60,
                        lambda: f"the splash page's reports up to its last step; have {splash.records}")
    assert active_steps(states) == list(range(8))
    shown = [s for s in statuses(states) if s != "waiting"]
    assert shown == ["Cleaning up old processes...", "Checking ports...", "Starting Engine...", "Waiting for Engine...",
                     "Sending init commands...", "Starting Monitor...", "Waiting for Monitor...",
                     "Starting Trader (10,000 agents)...", "Waiting for Trader...", "Starting Trader Monitor...",
                     "All services ready. Opening GUIs..."]

    # The local splash page may call an allowed command and is refused the others.
    calls = wait_until(splash.calls, 60, "the splash page's calls")[0]
    assert calls["href"] == "http://localhost:1420/"
    assert calls["deep"] == {"error": "malformed page command"}
    assert calls["title"] == {"ok": TITLE}
    assert calls["close"] == {"error": "Command plugin:window|close not allowed by ACL"}
    assert calls["unknown"] == {"error": "Command open_anything not found"}

    # Both windows opened on their addresses; pages from there are remote.
    engine_gui = wait_until(lambda: run.records("qorv-monitor"), 60, "the engine GUI in main")[0]
    trader_gui = wait_until(lambda: run.records("qorv-trader-monitor"), 60, "the trader GUI")[0]
    assert engine_gui["href"] == f"http://localhost:{http}/"
    assert trader_gui["href"] == f"http://localhost:{p['trader_http']}/"
    for gui in (engine_gui, trader_gui):
        assert gui["listen"] == {"error": "Command plugin:event|listen not allowed by ACL"}
        assert gui["title"] == {"error": "Command plugin:window|title not allowed by ACL"}
        assert gui["own"] == {"ok": None}

    # Geometry and title of the two windows, and their screenshots.
    display_name = run.display
    main_id = window_id(display_name, TITLE)
    trader_id = window_id(display_name, "QORV Trader Monitor")
    assert main_id and trader_id
    for wid in (main_id, trader_id):
        info = xwin(display_name, "-id", hex(wid))
        assert "Width: 1440" in info and "Height: 900" in info, info
        hints = subprocess.run(["xprop", "-display", display_name, "-id", hex(wid), "WM_NORMAL_HINTS"],
                               capture_output=True, text=True).stdout
        assert "minimum size: 1024 by 768" in hints, hints
    shots = pathlib.Path(os.environ.get("QORV_SCREENSHOT_DIR", tmp_path))
    shots.mkdir(parents=True, exist_ok=True)
    for name, wid in (("desktop-main.png", main_id), ("desktop-trader.png", trader_id)):
        # Both windows are centred, so each is raised before it is taken.
        raise_window(display_name, wid)
        time.sleep(0.5)
        subprocess.run(["import", "-display", display_name, "-window", hex(wid), str(shots / name)], check=True)
        assert (shots / name).stat().st_size > 1000, name

    # Closing the main window stops the engine's run, then every program.
    monitor_pid_outside = processes_with(exe=run.bin / "qorv-monitor")
    assert monitor_pid_outside, "the monitor stand-in should be running"
    run.close_main()
    assert run.exit_code() == 0
    stderr = run.stderr()
    assert "[qorv-desktop] Main window closed \u2014 killing all child processes" in stderr
    assert "[qorv-desktop] Engine Stop -> " in stderr and "Engine stopped" in stderr
    for name in ("qorv-monitor", "qorv-trader", "qorv-trader-monitor"):
        assert processes_with(exe=run.bin / name) == [], name
    assert processes_with(cwd=run.engine_cwd) == []
    for manifest in (tmp_path / "data").glob("runs/*/manifest.json"):
        assert json.loads(manifest.read_text())["status"] == "closed"


def test_script_mode_runs_the_trader_script_and_stops_it_at_the_close(desktop, splash):
    run = desktop(script_mode=True).start()
    run.wait_log("[LOG] Startup complete.", timeout=90)
    log = run.log()
    assert log[-3:] == ["[LOG] Step 5: Starting Python Trader (fallback)", "[LOG] Python Trader started",
                        "[LOG] Startup complete."]
    script = json.loads(wait_until(lambda: (run.root / "script.args").exists() and (run.root / "script.args").read_text(),
                                   60, "the trader script"))
    assert script["args"] == ["--agents=3", "--seconds=60", "--no-engine"]
    assert script["pythonpath"] == f"{run.work}/../sdk:/inherited"
    engine_gui = wait_until(lambda: run.records("qorv-monitor"), 60, "the engine GUI in main")[0]
    assert engine_gui["href"] == f"http://localhost:{run.ports['http']}/"
    assert window_id(run.display, "QORV Trader Monitor") is None

    script_line = f"{run.work}/../trader.py"
    assert processes_with(cmdline=script_line)
    run.close_main()
    assert run.exit_code() == 0
    assert processes_with(cmdline=script_line) == []


# A monitor page that draws on a canvas, as the real ones do, and says so
# once it has drawn a few frames.
CANVAS_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>engine GUI</title></head><body>
<canvas id="chart" width="800" height="400"></canvas>
<script>
const ctx = document.getElementById('chart').getContext('2d');
let frames = 0;
function draw() {
  ctx.clearRect(0, 0, 800, 400);
  ctx.beginPath();
  for (let x = 0; x <= 800; x += 8) ctx.lineTo(x, 200 + 150 * Math.sin((x + 40 * frames) / 60));
  ctx.stroke();
  if (++frames === 10) fetch('/record', {method: 'POST', body: JSON.stringify({frames: frames})});
  if (frames < 30) setTimeout(() => requestAnimationFrame(draw), 50);
}
requestAnimationFrame(draw);
</script></body></html>"""


def descendant_threads(pid):
    """{(pid, executable name): [thread names]} of every process below `pid`."""
    found = {}
    pending = [pid]
    while pending:
        parent = pending.pop()
        try:
            children = pathlib.Path(f"/proc/{parent}/task/{parent}/children").read_text().split()
        except OSError:
            continue
        for child in map(int, children):
            pending.append(child)
            try:
                name = os.path.basename(os.readlink(f"/proc/{child}/exe"))
                found[(child, name)] = [(task / "comm").read_text().strip()
                                        for task in pathlib.Path(f"/proc/{child}/task").iterdir()]
            except OSError:
                pass
    return found


def test_on_a_display_without_a_gpu_the_pages_are_drawn_without_software_gl(desktop):
    # Xvfb's GL is Mesa's software rasteriser: compositing the pages through
    # it would run its threads in every web-content process.
    run = desktop(script_mode=True)
    run.add_standin("qorv-monitor", {"page": CANVAS_PAGE})
    run.start()
    wait_until(lambda: run.records("qorv-monitor"), 60, "the engine GUI to draw its canvas")
    processes = descendant_threads(run.proc.pid)
    web = {key: threads for key, threads in processes.items() if key[1] == "WebKitWebProcess"}
    assert web, processes.keys()
    assert not [name for threads in web.values() for name in threads if name.startswith("llvmpipe")], web
    run.close_main()
    assert run.exit_code() == 0


def environment(pid):
    try:
        entries = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return None
    return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)


@pytest.mark.parametrize("user_value", [None, "true"])
def test_the_web_processes_collect_in_full_unless_the_user_set_otherwise(desktop, monkeypatch, user_value):
    # The engine's page grew its web process for as long as it was open
    # while WebKit's collector ran young passes only; the shell hands its
    # web processes full collections.
    if user_value is None:
        monkeypatch.delenv("JSC_useGenerationalGC", raising=False)
    else:
        monkeypatch.setenv("JSC_useGenerationalGC", user_value)
    run = desktop(script_mode=True)
    run.add_standin("qorv-monitor", {"page": CANVAS_PAGE})
    run.start()
    wait_until(lambda: run.records("qorv-monitor"), 60, "the engine GUI to draw its canvas")
    settings = {key: (environment(key[0]) or {}).get("JSC_useGenerationalGC", None)
                for key in descendant_threads(run.proc.pid)}
    web = {key: value for key, value in settings.items() if key[1] == "WebKitWebProcess"}
    assert web and set(web.values()) == {user_value or "false"}, settings
    run.close_main()
    assert run.exit_code() == 0


@pytest.mark.parametrize("failure", ["port in use", "engine missing", "engine not responding"])
def test_a_stopping_failure_leaves_its_text_on_the_splash_page(desktop, splash, failure):
    run = desktop(engine_ready_timeout=1)
    p = run.ports
    holder = None
    if failure == "port in use":
        holder = __import__("socket").socket()
        holder.bind(("127.0.0.1", p["feedback"]))
        holder.listen(1)
        expected = f"ERROR: Port {p['feedback']} (Engine Feedback) in use!"
        last_log = "[ERROR] " + expected
    elif failure == "engine missing":
        run.config = run.config.replace(f'engine_binary = "{run.engine_bin}"', 'engine_binary = "../bin/qorv-engine"')
        expected = f"ERROR: Engine binary not found: {run.work}/../bin/qorv-engine"
        last_log = f"[ERROR] Engine start failed: Engine binary not found: {run.work}/../bin/qorv-engine"
    else:
        # An engine that starts but never opens its control port.
        run.add_standin("qorv-engine", {})
        run.config = run.config.replace(f'engine_binary = "{run.engine_bin}"', 'engine_binary = "../bin/qorv-engine"')
        expected = "ERROR: Engine not responding!"
        last_log = "[ERROR] Engine ZMQ control not ready"
    run.start()
    run.wait_log(last_log)
    assert run.log()[-1] == last_log
    wait_until(lambda: splash.states() and splash.states()[-1]["status"] == expected, 60,
               lambda: f"status {expected!r}; have {statuses(splash.states())}")
    assert active_steps(splash.states())[-1] == (1 if failure == "port in use" else 2)
    assert not (run.bin / "qorv-monitor.args").exists()
    if failure == "engine not responding":
        assert run.standin_args("qorv-engine")["args"] == ["--config", f"{run.work}/../engine.toml"]
        assert run.standin_args("qorv-engine")["cwd"] == str(run.engine_cwd)
    run.close_main()
    assert run.exit_code() == 0
    if failure == "engine not responding":
        assert processes_with(exe=run.bin / "qorv-engine") == []
    if holder is not None:
        holder.close()


def test_the_shell_starts_when_nothing_serves_its_first_page(tmp_path, display, namespaces):
    import socket
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", SPLASH_PORT)) == 0:
            pytest.skip(f"something serves port {SPLASH_PORT}")
    run = Desktop(tmp_path, display, None)
    run.config = run.config.replace(f'engine_binary = "{run.engine_bin}"', 'engine_binary = "../bin/qorv-engine"')
    try:
        run.start()
        run.wait_log(f"[ERROR] Engine start failed: Engine binary not found: {run.work}/../bin/qorv-engine")
        run.close_main()
        assert run.exit_code() == 0
    finally:
        run.stop()


MINIMAL = """
[paths]
engine_binary = "e"
monitor_binary = "m"
engine_config = "c"
trader_script = "t"
[trader]
agents = 1
seconds = 1
[network]
order_port = 1
feedback_port = 2
monitor_port = 3
control_port = 4
http_port = 5
"""


@pytest.mark.parametrize("content,error", [
    (None, "Config file not found: qorv-config.toml"),
    ("", "Failed to parse config: missing field `paths`"),
    (MINIMAL.replace("http_port = 5", "http_port = 70000"),
     "Failed to parse config: line 15, column 13, key network.http_port: invalid value: integer `70000`, expected u16"),
    ("[paths\n", "Failed to parse config: line 1"),
    ("shutdown = [1]\n" + MINIMAL,
     "Failed to parse config: line 1, column 12, key shutdown: invalid length 1, expected struct Shutdown with 2 elements"),
])
def test_config_errors_end_the_program_with_both_lines_and_status_1(tmp_path, content, error):
    # A copy of the program far from the repository's own configuration.
    deep = tmp_path / "a" / "b" / "c" / "d" / "e" / "f" / "g"
    deep.mkdir(parents=True)
    shutil.copy(program("qorv-desktop"), deep / "qorv-desktop")
    work = tmp_path / "work"
    work.mkdir()
    if content is not None:
        (work / "qorv-config.toml").write_text(content)
    result = subprocess.run([str(deep / "qorv-desktop")], cwd=work, capture_output=True, text=True, timeout=30,
                            env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0].startswith("[qorv-desktop] Config error: " + error), lines
    assert lines[-1] == "[qorv-desktop] Searched: qorv-config.toml"
    assert not (work / "qorv-desktop.log").exists()
