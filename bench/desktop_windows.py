#!/usr/bin/python3
"""CPU and memory of the desktop's windows, as `make desktop` starts them.

Each run starts `scripts/run_desktop.sh build/release` with the shipped
qorv-config.toml (the real engine, both bridges and the trader with its
shipped agents) from a scratch directory that mirrors the source tree: a copy
of qorv-config.toml, and build/release, config, frontend and scripts linked
to the tree and its build. The run lives in PID and network namespaces of its
own (the shell kills programs by name and binds fixed ports) and draws on an
Xvfb display of its own, 1920 x 1200. Run as root, it runs the desktop as
root, as `make desktop` does; only when not root does it add the user
namespace that unshare then needs. After "[LOG] Startup complete." and a
warm-up it reads from /proc:

- CPU, per cent of one core, over --seconds: qorv-desktop, the web-content
  processes (WebKitWebProcess) of the engine window ("main") and of the
  trader window, WebKit's network process, and the four programs;
- memory: RSS and PSS of qorv-desktop and of the web-content processes.

A web-content process is told to its window by its start: the main window
keeps its process from the splash page to the engine page (both on
localhost), and the trader window, opened last, gets one of its own; so the
newest is the trader window's and the one before it the main window's. Any
other is counted as "other web".

Modes:
  (default)   --rounds runs per tree, one after the other, the trees
              interleaved and each round in the other order; medians.
  --minutes M one run per tree and engine configuration, all side by side,
              each --minutes long. The web-content processes' memory is read
              every --sample seconds; every --every minutes a line per run
              gives each window's anonymous-memory floor over that stretch
              (its lowest reading: garbage collection makes a saw-tooth, and
              the floor is what stays), the memory and CPU of both windows,
              the cores that other work on the machine kept busy, and the
              load average. Last, each window's floor over minutes 2-4
              against its floor over minutes 14-16 and over the last two
              minutes and, past 15 minutes, its floors over the minute up to
              5, 15 and M. A run of 20 minutes or more, as one of hours,
              ends with each window's floor per 10 minutes beside the load
              average and the other work of those minutes; its floor over
              the last 10 minutes against its floor over minutes 5-15; its
              slope over the last hour (or the whole run, if shorter): the
              least-squares line through its floor of each minute, in MB a
              minute; and both windows' CPU over the run. Give the trader
              the run's length (--trader-seconds), or the market stops
              after the shipped 300 s.

--pause-trader pauses the trader once start-up is complete, as the trader
window's Pause button does (the command {"cmd":"pause"} on the trader
monitor's WebSocket, port 8081 as shipped), before the warm-up: the figures
are then those of a desktop left open with its trader paused, the engine
started and idle.

Trees: the benchmark's own build (QORV_SOURCE_DIR and QORV_BUILD_DIR, set by
the build's wrapper of this script) and, with --base DIR, the source tree DIR
with its programs in DIR/build/release. --trader-seconds N runs the trader N
seconds instead of the shipped [trader] seconds (300), after which it ends.
--engine-config PATH... gives the engine configurations to run (relative to
the tree, as qorv-config.toml's engine_config takes them), e.g.
config/default.toml config/recording.toml for recording off and on; by
default the shipped qorv-config.toml's own (config/default.toml). A recorded
run writes under its scratch directory, which goes with it. --keep-logs DIR
keeps each run's qorv-desktop.log and standard error there: the web
processes inherit the benchmark's environment, so JSC_logGC=1 in it puts
their every collection, with the heap's size after it, in that file.
Other work on the machine moves the figures: it changes how often the pages
draw and how far behind their feeds they fall. Before the desktops start, the
benchmark reads for 5 s how many cores other work keeps busy; the long mode
reads it again for every stretch (its processes, their X servers and the
benchmark itself left out). Past half a core it warns, at the start and at
the end.

  desktop_windows [--base DIR] [--rounds 3] [--warmup 20] [--seconds 60]
                  [--minutes M [--every 2] [--sample 5]] [--trader-seconds N]
                  [--engine-config PATH...] [--keep-logs DIR] [--pause-trader]
"""

import argparse
import math
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(os.environ.get("QORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE_DIR / "tests"))

from e2e_support import start_xvfb  # noqa: E402
from test_desktop import wait_until  # noqa: E402
BUILD_DIR = pathlib.Path(os.environ.get("QORV_BUILD_DIR", SOURCE_DIR / "build" / "release"))
# PID and network namespaces keep the shell's kills by name and its fixed
# ports to the run. A user namespace is added only where the benchmark is not
# root and could not make the other two without one; root runs the desktop
# as `make desktop` does, as root.
NAMESPACES = ["unshare", "--pid", "--fork", "--mount-proc", "--net", "--kill-child"]
if os.geteuid() != 0:
    NAMESPACES[1:1] = ["--user", "--map-root-user"]
# Other work on the machine changes how often the pages draw and how far
# behind their feeds they fall: past this many cores of it, the figures are
# flagged.
BUSY_CORES = 0.5
TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
WEB = "WebKitWebProcess"


def load():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def machine_busy_ticks():
    """CPU time the whole machine spent busy, in clock ticks."""
    user, nice, system, _idle, _iowait, irq, softirq, steal = (
        int(v) for v in pathlib.Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:9])
    return user + nice + system + irq + softirq + steal


class OtherWork:
    """How many cores the rest of the machine kept busy between readings:
    its busy time less that of the runs' processes, their X servers and this
    benchmark."""

    def __init__(self, desktops=()):
        self.desktops = desktops
        self.busiest = 0.0
        self.busy_readings = 0
        self.readings = 0
        self._last = self._read()

    def _ours(self):
        ticks = {}
        for desktop in self.desktops:
            for p in [*desktop.processes(), *desktop.outside_processes()]:
                ticks[p.pid] = p.cpu_ticks
        return ticks

    def _read(self):
        own = os.times()
        return time.monotonic(), machine_busy_ticks(), self._ours(), (own.user + own.system) * TICKS

    def cores(self):
        """Cores of other work since the last reading."""
        then, busy_then, ours_then, own_then = self._last
        self._last = now, busy_now, ours_now, own_now = self._read()
        ours = sum(t - ours_then.get(pid, 0) for pid, t in ours_now.items()) + own_now - own_then
        cores = max(0.0, (busy_now - busy_then - ours) / TICKS / (now - then))
        self.readings += 1
        self.busiest = max(self.busiest, cores)
        self.busy_readings += cores > BUSY_CORES
        return cores

    def warn(self):
        if self.busy_readings:
            print(f"WARNING: the machine was busy: other work kept up to {self.busiest:.1f} cores busy, more than "
                  f"{BUSY_CORES:g} in {self.busy_readings} of {self.readings} stretches; these figures are not "
                  "those of the desktop alone: measure again on a quiet machine",
                  flush=True)


def quiet_machine(seconds=5):
    """Other work on the machine before anything starts, in cores; says so
    when the machine is busy."""
    other = OtherWork()
    time.sleep(seconds)
    cores = other.cores()
    print(f"load average {load()}; other work on the machine: {cores:.1f} cores over {seconds} s", flush=True)
    if cores > BUSY_CORES:
        print(f"WARNING: the machine is busy ({cores:.1f} cores of other work); figures measured now are not "
              "those of the desktop alone", flush=True)


class Tree:
    """A source tree and the build whose programs its desktop runs."""

    def __init__(self, label, source, build):
        self.label, self.source, self.build = label, pathlib.Path(source), pathlib.Path(build)
        if not (self.build / "desktop" / "qorv-desktop").exists():
            raise SystemExit(f"{label}: no {self.build / 'desktop' / 'qorv-desktop'}")


class Process:
    def __init__(self, pid):
        self.pid = pid
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        self.state = stat[0]
        self.cpu_ticks = int(stat[11]) + int(stat[12])
        self.start = int(stat[19])
        self.name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))

    def memory_kb(self):
        """(RSS, PSS, anonymous PSS) in KiB. The anonymous part is what the
        process itself allocated: the libraries' pages, which the web
        processes share and touch little by little, are not in it."""
        rss = int(pathlib.Path(f"/proc/{self.pid}/statm").read_text().split()[1]) * PAGE_KB
        rollup = pathlib.Path(f"/proc/{self.pid}/smaps_rollup").read_text()
        pss, anon = (int(re.search(rf"(?m)^{key}:\s+(\d+) kB", rollup).group(1)) for key in ("Pss", "Pss_Anon"))
        return rss, pss, anon


class Desktop:
    """One `make desktop` run in namespaces of its own, on its own display."""

    def __init__(self, tree, trader_seconds=None, engine_config=None):
        self.tree = tree
        self.label = tree.label if engine_config is None else f"{tree.label} {pathlib.Path(engine_config).name}"
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix=f"qorv-desktop-{tree.label}-"))
        config = (tree.source / "qorv-config.toml").read_text()
        if trader_seconds is not None:
            config, count = re.subn(r"(?m)^seconds\s*=\s*\d+", f"seconds = {trader_seconds}", config)
            assert count == 1, "qorv-config.toml has no [trader] seconds"
        if engine_config is not None:
            config, count = re.subn(r'(?m)^engine_config\s*=\s*"[^"]*"', f'engine_config = "{engine_config}"', config)
            assert count == 1, "qorv-config.toml has no [paths] engine_config"
        (self.scratch / "qorv-config.toml").write_text(config)
        for name in ("config", "frontend", "scripts"):
            (self.scratch / name).symlink_to(tree.source / name)
        (self.scratch / "build").mkdir()
        (self.scratch / "build" / "release").symlink_to(tree.build)
        env = dict(os.environ, NO_AT_BRIDGE="1")
        for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            env[name] = str(self.scratch / "home" / name.lower())
            pathlib.Path(env[name]).mkdir(parents=True)
        self.xvfb, env["DISPLAY"] = start_xvfb()
        if env["DISPLAY"] == ":":
            self.xvfb.kill()
            raise SystemExit("Xvfb gave no display")
        self.proc = subprocess.Popen(
            [*NAMESPACES, "sh", "-c", 'ip link set lo up || exit 97; exec bash scripts/run_desktop.sh build/release'],
            cwd=self.scratch, env=env, stdout=open(self.scratch / "stdout", "wb"),
            stderr=open(self.scratch / "stderr", "wb"))
        self.pid_namespace = None

    def log(self):
        path = self.scratch / "qorv-desktop.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def wait_started(self, timeout=180):
        wait_until(lambda: "[LOG] Startup complete." in self.log() or self.proc.poll() is not None, timeout,
                   f"{self.label}: start-up; log so far:\n{self.log()}")
        if self.proc.poll() is not None or "[ERROR]" in self.log():
            raise SystemExit(f"{self.label}: start-up failed:\n{self.log()}\n"
                             f"{(self.scratch / 'stderr').read_text(errors='replace')}")
        inside = [int(p) for p in pathlib.Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()]
        self.inside_pid = inside[0]
        self.pid_namespace = os.readlink(f"/proc/{inside[0]}/ns/pid")

    def outside_processes(self):
        """The run's X server, which lives outside its namespaces."""
        try:
            return [Process(self.xvfb.pid)]
        except (OSError, IndexError, ValueError):
            return []

    def pause_trader(self):
        """What the trader window's Pause button sends, from inside the run's
        network."""
        script = ("import asyncio, websockets\n"
                  "async def main():\n"
                  "    async with websockets.connect('ws://127.0.0.1:8081/ws') as ws:\n"
                  "        await ws.send('{\"cmd\":\"pause\"}')\n"
                  "        await asyncio.sleep(0.5)\n"
                  "asyncio.run(main())\n")
        enter = ["nsenter", f"--target={self.inside_pid}", "--net"]
        if "--user" in NAMESPACES:
            enter[2:2] = ["--user", "--preserve-credentials"]
        sent = subprocess.run([*enter, "/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=30)
        if sent.returncode != 0:
            raise SystemExit(f"{self.label}: pausing the trader failed:\n{sent.stderr}")

    def processes(self):
        found = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if os.readlink(entry / "ns" / "pid") != self.pid_namespace:
                    continue
                process = Process(int(entry.name))
            except (OSError, IndexError, ValueError):
                continue
            if process.state != "Z":
                found.append(process)
        return found

    def roles(self):
        """{role: [Process]} with the web-content processes told to their windows."""
        by_role = {}
        web = sorted((p for p in self.processes() if p.name == WEB), key=lambda p: p.start)
        for p in self.processes():
            if p.name != WEB:
                by_role.setdefault(p.name, []).append(p)
        named = {p.pid: role for p, role in zip(reversed(web), ("trader window", "main window"))}
        for p in web:
            by_role.setdefault(named.get(p.pid, "other web"), []).append(p)
        return by_role

    def keep_logs(self, directory):
        """The run's desktop log and standard error (where the web processes
        write, e.g. their collections under JSC_logGC=1), into directory."""
        directory.mkdir(parents=True, exist_ok=True)
        name = re.sub(r"[^\w.-]+", "-", self.label)
        for kept in ("qorv-desktop.log", "stderr"):
            if (self.scratch / kept).exists():
                shutil.copyfile(self.scratch / kept, directory / f"{name}.{kept}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.xvfb.terminate()
        self.xvfb.wait(10)
        shutil.rmtree(self.scratch, ignore_errors=True)


def cpu_over(desktop, seconds):
    """Per cent of one core of every role over `seconds`, keyed by role."""
    before = {p.pid: p.cpu_ticks for p in desktop.processes()}
    start = time.monotonic()
    time.sleep(seconds)
    roles = desktop.roles()
    wall = time.monotonic() - start
    return {role: 100 * sum(p.cpu_ticks - before.get(p.pid, 0) for p in ps) / TICKS / wall
            for role, ps in roles.items()}, roles


def memory_of(roles, *role_names):
    """(RSS, PSS, anonymous PSS) in MB of the roles' processes together."""
    total = [0, 0, 0]
    for p in (p for role in role_names for p in roles.get(role, [])):
        try:
            total = [t + m for t, m in zip(total, p.memory_kb())]
        except (OSError, AttributeError):
            continue
    return tuple(t / 1024 for t in total)


CPU_COLUMNS = [("main window", "main"), ("trader window", "trader"), ("windows", "both"),
               ("qorv-desktop", "desktop"), ("WebKitNetworkProcess", "network"), ("qorv-engine", "engine"),
               ("qorv-trader", "trader prog"), ("qorv-monitor", "monitor"), ("qorv-trader-monitor", "tr-monitor")]
MEMORY_COLUMNS = [("main window", "main"), ("trader window", "trader"), ("qorv-desktop", "desktop")]
WINDOWS = ("main window", "trader window")


def one_cpu_run(tree, args):
    desktop = Desktop(tree, args.trader_seconds)
    try:
        desktop.wait_started()
        if args.pause_trader:
            desktop.pause_trader()
        time.sleep(args.warmup)
        cpu, roles = cpu_over(desktop, args.seconds)
        cpu["windows"] = cpu.get("main window", 0) + cpu.get("trader window", 0)
        figures = {f"cpu {role}": cpu.get(role, 0.0) for role, _ in CPU_COLUMNS}
        for role, _ in MEMORY_COLUMNS:
            figures[f"rss {role}"], figures[f"pss {role}"], _ = memory_of(roles, role)
        figures["web processes"] = sum(len(roles.get(r, [])) for r in ("main window", "trader window", "other web"))
        return figures
    finally:
        desktop.stop()


def cpu_mode(trees, args):
    results = {t.label: [] for t in trees}
    for round_number in range(args.rounds):
        order = trees if round_number % 2 == 0 else list(reversed(trees))
        for tree in order:
            figures = one_cpu_run(tree, args)
            results[tree.label].append(figures)
            print(f"  round {round_number + 1} {tree.label}: windows {figures['cpu windows']:.1f} %, "
                  f"qorv-desktop {figures['cpu qorv-desktop']:.1f} %, qorv-engine {figures['cpu qorv-engine']:.1f} %, "
                  f"load {load()}", flush=True)
    print(f"\nCPU, % of one core (median of {args.rounds} runs of {args.seconds:g} s after start-up and "
          f"{args.warmup:g} s{', the trader paused' if args.pause_trader else ''})")
    print(f"{'tree':8}" + "".join(f"{short:>12}" for _, short in CPU_COLUMNS))
    for tree in trees:
        runs = results[tree.label]
        print(f"{tree.label:8}" + "".join(f"{statistics.median(r[f'cpu {role}'] for r in runs):12.1f}"
                                          for role, _ in CPU_COLUMNS))
    print("\nmemory at the end of the measurement, MB (median)")
    print(f"{'tree':8}" + "".join(f"{'RSS ' + short:>14}{'PSS ' + short:>14}" for _, short in MEMORY_COLUMNS)
          + f"{'web procs':>10}")
    for tree in trees:
        runs = results[tree.label]
        print(f"{tree.label:8}" + "".join(
            f"{statistics.median(r[f'rss {role}'] for r in runs):14.0f}"
            f"{statistics.median(r[f'pss {role}'] for r in runs):14.0f}" for role, _ in MEMORY_COLUMNS)
            + f"{statistics.median(r['web processes'] for r in runs):10.0f}")


def anonymous_mb(roles, role):
    """Anonymous PSS of one window's web-content processes, MB, or None
    when the window has none (yet)."""
    processes = roles.get(role, [])
    return memory_of(roles, role)[2] if processes else None


def floor(samples, first_minute, last_minute):
    """The lowest reading taken from first_minute to last_minute."""
    inside = [mb for minute, mb in samples if first_minute <= minute <= last_minute and mb is not None]
    return min(inside) if inside else None


def mb(value):
    return "-" if value is None else f"{value:.1f}"


def floor_slope(samples, first_minute, last_minute):
    """MB a minute: the least-squares line through the window's floor of
    each whole minute from first_minute to last_minute. The floors, not the
    readings: a reading falls anywhere on the collector's saw-tooth, the
    floor is what stays."""
    points = [(minute + 0.5, floor(samples, minute, minute + 1))
              for minute in range(math.ceil(first_minute), math.floor(last_minute))]
    points = [(x, y) for x, y in points if y is not None]
    if len(points) < 2:
        return None
    return statistics.linear_regression(*zip(*points)).slope


def hours_summary(desktops, samples, loads, others_by_stretch, window_cpu, minutes):
    """What a run of hours is judged by: each window's floor per 10
    minutes beside the load and the other work of those minutes, its floor
    over the last 10 minutes against minutes 5-15, its slope over the last
    hour, and both windows' CPU over the run."""
    width = max(len(d.label) for d in desktops) + 8
    columns = [(i, role, f"{d.label} {role.split()[0]}") for i, d in enumerate(desktops) for role in WINDOWS]
    print("\nanonymous-memory floor of each window per 10 minutes, MB, with the load average (1 min, lowest-highest) "
          "and the cores of other work (its busiest stretch) over those minutes")
    print(f"{'min':>9}" + "".join(f"{title:>{width}}" for _, _, title in columns) + f"{'load':>14}{'others':>8}")
    start = 0
    while start < minutes:
        end = min(minutes, start + 10)
        floors = [floor(samples[i][role], start, end) for i, role, _ in columns]
        block_loads = [v for m, v in loads if start <= m <= end]
        block_others = [v for m, v in others_by_stretch if start < m <= end]
        load_range = f"{min(block_loads):.1f}-{max(block_loads):.1f}" if block_loads else "-"
        busiest = f"{max(block_others):.1f}" if block_others else "-"
        print(f"{start:>4g}-{end:<4g}" + "".join(f"{mb(f):>{width}}" for f in floors) + f"{load_range:>14}{busiest:>8}")
        start = end
    hour = max(0, minutes - 60)
    print(f"\neach window's floor over minutes 5-15 and over the last 10 minutes ({minutes - 10:g}-{minutes:g}), MB; "
          f"its slope over minutes {hour:g}-{minutes:g}, MB a minute (least squares over the floor of each minute); "
          "both windows' CPU over the run, % of one core (mean, busiest stretch)")
    for i, desktop in enumerate(desktops):
        for role in WINDOWS:
            early = floor(samples[i][role], 5, 15)
            late = floor(samples[i][role], minutes - 10, minutes)
            growth = "-" if early is None or late is None else f"{late - early:+.1f}"
            slope = floor_slope(samples[i][role], hour, minutes)
            print(f"  {desktop.label:<{width - 8}}  {role:<14}{mb(early):>8} -> {mb(late):>8}  {growth:>7}"
                  f"  slope {'-' if slope is None else f'{slope:+.3f}':>7}")
        stretches = window_cpu[i]
        mean = sum(length * cpu for length, cpu in stretches) / sum(length for length, _ in stretches)
        print(f"  {desktop.label:<{width - 8}}  both windows' CPU {mean:.1f} % (busiest stretch "
              f"{max(cpu for _, cpu in stretches):.1f} %)")


def long_mode(trees, args):
    configs = args.engine_config or [None]
    desktops = []
    try:
        for tree in trees:
            for engine_config in configs:
                desktops.append(Desktop(tree, args.trader_seconds, engine_config))
        for desktop in desktops:
            desktop.wait_started()
        began = time.monotonic()
        width = max(len(d.label) for d in desktops)
        print(f"the web-content processes of the two windows, side by side for {args.minutes:g} min after "
              f"start-up; anonymous memory read every {args.sample:g} s, MB")
        print(f"{'min':>7}  {'run':<{width}}{'main floor':>12}{'trader floor':>14}{'both RSS':>10}{'both PSS':>10}"
              f"{'both cpu%':>11}{'others':>8}   load")
        samples = [{role: [] for role in WINDOWS} for _ in desktops]
        loads = []                          # (minute, 1-minute load average) at every reading
        others_by_stretch = []              # (end minute, cores of other work over the stretch)
        window_cpu = [[] for _ in desktops]  # (stretch minutes, both windows' % of a core)
        other = OtherWork(desktops)
        before = [{p.pid: p.cpu_ticks for p in d.processes()} for d in desktops]
        last = began
        stretch_start = 0.0
        while stretch_start < args.minutes:
            stretch_end = min(args.minutes, stretch_start + args.every)
            while True:
                minute = (time.monotonic() - began) / 60
                loads.append((minute, float(load().split()[0])))
                for i, desktop in enumerate(desktops):
                    roles = desktop.roles()
                    for role in WINDOWS:
                        samples[i][role].append((minute, anonymous_mb(roles, role)))
                if minute >= stretch_end:
                    break
                time.sleep(max(0.0, min(args.sample, began + 60 * stretch_end - time.monotonic())))
            now = time.monotonic()
            others = other.cores()
            others_by_stretch.append((stretch_end, others))
            for i, desktop in enumerate(desktops):
                roles = desktop.roles()
                windows = [p for role in WINDOWS for p in roles.get(role, [])]
                rss, pss, _ = memory_of(roles, *WINDOWS)
                cpu = 100 * sum(p.cpu_ticks - before[i].get(p.pid, 0) for p in windows) / TICKS / (now - last)
                before[i] = {p.pid: p.cpu_ticks for p in desktop.processes()}
                window_cpu[i].append((stretch_end - stretch_start, cpu))
                floors = [floor(samples[i][role], stretch_start, stretch_end) for role in WINDOWS]
                print(f"{stretch_start:>3g}-{stretch_end:<3g}  {desktop.label:<{width}}{mb(floors[0]):>12}"
                      f"{mb(floors[1]):>14}{rss:10.0f}{pss:10.0f}{cpu:11.1f}{others:8.1f}   {load()}"
                      + ("  busy" if others > BUSY_CORES else ""), flush=True)
            last = now
            stretch_start = stretch_end
        # Minutes 14-16 as well as the last two: a longer run still gives the
        # figures of a 16-minute one.
        for end in sorted({m for m in (16, args.minutes) if 6 <= m <= args.minutes}):
            print(f"\nanonymous-memory floor of each window, minutes 2-4 against minutes {end - 2:g}-{end:g}, MB")
            for i, desktop in enumerate(desktops):
                for role in WINDOWS:
                    early = floor(samples[i][role], 2, 4)
                    late = floor(samples[i][role], end - 2, end)
                    growth = "-" if early is None or late is None else f"{late - early:+.1f}"
                    print(f"  {desktop.label:<{width}}  {role:<14}{mb(early):>8} -> {mb(late):>8}  {growth:>7}")
        marks = [m for m in (5, 15) if m < args.minutes] + [args.minutes]
        if len(marks) == 3:
            print(f"\nanonymous-memory floor of each window over the minute up to {marks[0]:g}, {marks[1]:g} and "
                  f"{marks[2]:g} min, and the spread of the three, MB")
            for i, desktop in enumerate(desktops):
                for role in WINDOWS:
                    floors = [floor(samples[i][role], m - 1, m) for m in marks]
                    spread = "-" if None in floors else f"{max(floors) - min(floors):.1f}"
                    print(f"  {desktop.label:<{width}}  {role:<14}" + "".join(f"{mb(f):>8}" for f in floors)
                          + f"  {spread:>7}")
        if args.minutes >= 20:
            hours_summary(desktops, samples, loads, others_by_stretch, window_cpu, args.minutes)
        other.warn()
    finally:
        for desktop in desktops:
            if args.keep_logs:
                desktop.keep_logs(args.keep_logs)
            desktop.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", type=pathlib.Path, help="a source tree to compare, its programs in build/release")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warmup", type=float, default=20.0)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--minutes", type=float)
    parser.add_argument("--every", type=float, default=2.0)
    parser.add_argument("--sample", type=float, default=5.0)
    parser.add_argument("--trader-seconds", type=int)
    parser.add_argument("--engine-config", nargs="+", metavar="PATH")
    parser.add_argument("--pause-trader", action="store_true")
    parser.add_argument("--keep-logs", type=pathlib.Path, metavar="DIR")
    args = parser.parse_args()
    for tool in ("Xvfb", "unshare", "ip", "nsenter"):
        if shutil.which(tool) is None:
            print(f"desktop_windows: no {tool}, nothing measured")
            return 0
    if subprocess.run([*NAMESPACES, "true"], capture_output=True).returncode != 0:
        print("desktop_windows: no PID and network namespaces here (the shell's kills by name would reach "
              "other programs), nothing measured")
        return 0
    for given, name in ((args.engine_config, "--engine-config"), (args.keep_logs, "--keep-logs")):
        if given and not args.minutes:
            parser.error(f"{name} goes with --minutes")
    trees = [Tree("this", SOURCE_DIR, BUILD_DIR)]
    if args.base:
        trees.insert(0, Tree("base", args.base, args.base / "build" / "release"))
    print("desktop windows" + ("" if os.geteuid() == 0 else
          "; not root: the runs get a user namespace of their own, which `make desktop` does not"), flush=True)
    quiet_machine()
    if args.minutes:
        long_mode(trees, args)
    else:
        cpu_mode(trees, args)
    print(f"load average at the end {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
