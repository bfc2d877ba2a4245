"""Recording through faults: an engine killed mid-run, and a disk that fills.

The engine runs as a process with persistence on and its data directory in
the test's temporary folder; orders arrive over its real order socket at a
known rate. What the run leaves on disk is read back by DuckDB and its Arrow
schema by apache-arrow (tests/js/read_parquet.mjs), independently of our
writer, and compared with the manifest and with the orders sent.
"""
# ctest: slow

import os
import re
import resource
import shutil
import signal
import time
from dataclasses import dataclass
from pathlib import Path

import msgpack
import pytest
import zmq

import test_engine_zmq
from e2e_support import read_parquet, wait_for
from test_engine_persistence import STREAMS, flood, journaled_rows, ok, only_run, persistence, read_manifest, runs
from test_engine_zmq import order, start_engine, wait_monitor  # noqa: F401 (start_engine is a fixture)

RATE = 4000  # orders per second


def read_opened(path):
    """What the independent readers make of one file: its rows and the Arrow
    schema of its key-value metadata."""
    read = read_parquet(path)
    assert read["arrowSchema"] and read["arrowSchema"]["fields"], f"{path.name} has no Arrow schema"
    return read


def check_every_file_reads_as_listed(run_dir, manifest):
    """Every Parquet file of the run is listed, no journal is left, every file
    opens in both readers with exactly its listed rows, and the totals are
    the sums; returns the rows of each stream in file order."""
    rows = {}
    for stream in STREAMS:
        names = sorted(p.name for p in (run_dir / stream).iterdir())
        listed = manifest["files"][stream]
        assert names == sorted(f["name"].split("/")[1] for f in listed), (stream, names, listed)
        rows[stream] = []
        for f in listed:
            read = read_opened(run_dir / f["name"])
            assert len(read["rows"]) == f["rows"], f
            assert f["bytes"] == (run_dir / f["name"]).stat().st_size, f
            rows[stream] += read["rows"]
        assert manifest["totals"][stream] == len(rows[stream])
    assert manifest["totals"]["bytes_written_compressed"] == sum(
        f["bytes"] for stream in STREAMS for f in manifest["files"][stream])
    return rows


def crossing_order(k):
    """Order k (from 1): odd ones rest a sell of 1 at 100.0, even ones buy it,
    so every order leaves one intent and one book row and every second one a
    trade. The timestamps count ticks, as a trader's do: the engine's clock
    hardly moves."""
    return order(k, "s" if k % 2 else "b", 100.0, 1, timestamp=k)


def send_at_rate(engine, seconds, make_order, on_the_way=None, until=lambda: True, limit=60.0):
    """Pushes orders at RATE for `seconds`, and then on until `until()` holds
    (looked at between rounds, for `limit` seconds at the most), calling
    `on_the_way` between rounds; returns how many were sent."""
    push = engine.socket(zmq.PUSH, engine.order_ep)
    sent, began = 0, time.monotonic()
    while (elapsed := time.monotonic() - began) < seconds or not (until() or elapsed > limit):
        due = int(elapsed * RATE)
        while sent < due:
            sent += 1
            push.send(make_order(sent))
        if on_the_way:
            on_the_way()
        time.sleep(0.002)
    return sent


def test_a_killed_engine_loses_at_most_about_a_second_of_rows_and_the_next_start_repairs_its_run(
        start_engine, tmp_path):
    data = tmp_path / "data"
    # Rotation every 4500 rows: at the kill each stream has closed files and
    # an open one; row groups and hand-over keep their defaults.
    settings = persistence(data, file_rotation_rows=4500)
    first = start_engine("first", overrides=settings)
    sub = first.socket(zmq.SUB, first.monitor_ep)
    taken = []  # (when, orders the engine had taken), from its monitoring updates

    def note_progress():
        while True:
            try:
                update = msgpack.unpackb(sub.recv(zmq.NOBLOCK), raw=False)
            except zmq.Again:
                return
            taken.append((time.monotonic(), update["sequence"]))

    ok(first.command("Start"))
    run_dir = only_run(data)
    # The kill comes while the orders flow, once a file still being written
    # holds a row group for the next start to repair: the streams' files come
    # and go at the pace of the engine, which a busy machine slows.
    repairable = lambda: any(map(journaled_rows, run_dir.glob("*/*.journal")))  # noqa: E731
    began = time.monotonic()
    sent = send_at_rate(first, 3.0, crossing_order, note_progress, until=repairable)
    assert repairable(), f"no file being written journaled a row group while {sent} orders were sent"
    killed_at = time.monotonic()
    first.proc.kill()
    first.proc.wait(timeout=10)
    assert read_manifest(run_dir)[1]["status"] == "open"

    second = start_engine("second", overrides=settings)
    ok(second.command("Start"))
    assert second.wait_log(f'found 1 crashed run(s) on startup: ["{run_dir.name}"]'), second.log()
    assert "recovered unfinished file " in second.log(), second.log()
    ok(second.command("Stop"))

    _, manifest = read_manifest(run_dir)
    assert manifest["status"] == "crashed"
    assert not (run_dir / ".lock").exists()
    rows = check_every_file_reads_as_listed(run_dir, manifest)
    intents = [int(r["order_id"]) for r in rows["trade_intents"]]
    assert intents == list(range(1, len(intents) + 1)), "the rows kept are the first ones, in order"
    books, trades = len(rows["lob_snapshots"]), len(rows["trade_records"])
    missing = sent - len(intents)
    print(f"\nkill -9: {sent} orders sent in {killed_at - began:.1f} s; readable: {len(intents)} intents, "
          f"{books} book rows, {trades} trades; missing: {missing} intents ({missing / RATE:.2f} s of orders)")
    # Every order the engine had taken well over half a second before the
    # kill is on disk, however far the engine ran behind the sender: rows
    # reach their writer within the flush interval (10 ms here) and the disk
    # within half a second more. The rest of the margin is room for a disk
    # that a busy machine makes slow to sync.
    before_the_bound = max((seq for when, seq in taken if when <= killed_at - 1.5), default=0)
    assert before_the_bound > 0, taken
    assert len(intents) >= before_the_bound
    assert books >= before_the_bound
    assert trades >= before_the_bound // 2
    assert len(intents) <= sent


def limit_file_size(limit):
    """Run in the child: files may not grow past `limit` bytes, and a write
    beyond it fails with EFBIG instead of killing the process."""
    def preexec():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return preexec


def deep_book_order(k):
    """Order k (from 1): a resting buy or sell on one of 300 levels a side
    around 100, so every book row is long and files grow fast."""
    level = (k // 2) % 300 + 1
    if k % 2:
        return order(k, "s", 100.0 + level * 0.01, 1, timestamp=k)
    return order(k, "b", 100.0 - level * 0.01, 1, timestamp=k)


def test_a_full_disk_shows_at_once_and_the_manifest_never_claims_more_than_the_files_hold(start_engine, tmp_path):
    data = tmp_path / "data"
    # Row groups of two rows: once a file reaches the limit its footer, which
    # lists every row group, cannot fit either.
    settings = persistence(data, row_group_target_rows=0, flush_batch_threshold=2)
    full = start_engine("full", overrides=settings, preexec=limit_file_size(256 * 1024))
    sub = full.socket(zmq.SUB, full.monitor_ep)
    ok(full.command("Start"))
    run_dir = only_run(data)
    sent = send_at_rate(full, 1.0, deep_book_order)

    # The loss shows while the engine runs: logged at ERROR, counted in
    # monitoring.
    assert full.wait_log("lobs write failed: File too large"), full.log()[-3000:]
    assert " ERROR qorv_engine::persistence::writer_thread: lobs write failed: File too large (" in full.log()
    update = wait_monitor(sub, lambda u: u.get("persistence_state", {}).get("lob_snapshots", {}).get(
        "overflow_dropped_count", 0) > 0)
    dropped_while_running = update["persistence_state"]["lob_snapshots"]["overflow_dropped_count"]
    ok(full.command("Stop"))
    full.close()

    # What the closed run lists, it holds.
    _, manifest = read_manifest(run_dir)
    assert manifest["status"] == "closed"
    for stream in STREAMS:
        for f in manifest["files"][stream]:
            assert len(read_opened(run_dir / f["name"])["rows"]) == f["rows"], f
    # The book file ended without a footer: its journal waits beside it.
    journals = sorted(p.name for p in (run_dir / "lob_snapshots").iterdir() if p.name.endswith(".journal"))
    assert journals == ["lob_snapshots_00001.parquet.journal"], journals

    # With room again, the next start finishes and registers it.
    roomy = start_engine("roomy", overrides=settings)
    ok(roomy.command("Start"))
    assert roomy.wait_log(f"recovered unfinished file lob_snapshots/lob_snapshots_00001.parquet of run {run_dir.name}: ")
    ok(roomy.command("Stop"))
    assert len(runs(data)) == 2
    _, manifest = read_manifest(run_dir)
    assert manifest["status"] == "closed"
    rows = check_every_file_reads_as_listed(run_dir, manifest)
    books = len(rows["lob_snapshots"])
    print(f"\nfull disk: {sent} orders sent; book rows readable {books}, dropped {sent - books} "
          f"({dropped_while_running} counted before Stop); intents readable {len(rows['trade_intents'])}")
    assert 0 < books <= sent - dropped_while_running
    assert len(rows["trade_intents"]) <= sent


# ---- what survives a power cut -----------------------------------------------------------

# The calls that make, rename, remove or sync a name, as strace records them.
NAME_CALLS = "openat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,fsync,fdatasync"


@dataclass
class Call:
    start: int  # line of the trace where the call began
    end: int  # line where it returned
    thread: int
    name: str
    text: str  # arguments and result

    def paths(self):
        """The quoted paths among the arguments and the paths strace gives
        file descriptors, in order; the working directory that relative
        paths would start from is left out."""
        text = re.sub(r"AT_FDCWD<[^<>]*>", "", self.text)
        return [Path(quoted or fd) for quoted, fd in re.findall(r'"([^"]*)"|<([^<>]*)>', text)]

    @property
    def ok(self):
        return re.search(r"\) = -1 ", self.text) is None


def calls_of(trace):
    """The successful calls of an `strace -f` trace, a call interrupted by
    another thread's joined with its end."""
    calls, begun = [], {}
    for i, line in enumerate(trace.read_text().splitlines()):
        m = re.match(r"(\d+) +(.*)$", line)
        if not m:
            continue
        thread, rest = int(m[1]), m[2]
        if rest.endswith("<unfinished ...>"):
            begun[thread] = (i, rest.removesuffix("<unfinished ...>"))
            continue
        if (r := re.match(r"<\.\.\. (\w+) resumed>(.*)", rest)) and thread in begun:
            start, head = begun.pop(thread)
            rest = head + r[2]
        else:
            start = i
        if c := re.match(r"(\w+)\((.*)$", rest):
            call = Call(start, i, thread, c[1], c[2])
            if call.ok:
                calls.append(call)
    return calls


@pytest.fixture
def traced_engine(start_engine, monkeypatch, tmp_path):
    """Starts an engine under strace, which records NAME_CALLS with each file
    descriptor's path in <name>.trace; yields a starter that returns the
    engine and its trace. The engine is strace's child: it is ended here
    whatever the test leaves, since killing strace would not end it."""
    if not shutil.which("strace"):
        pytest.fail("strace is missing: run scripts/setup.sh")
    children = []

    def start(name, settings):
        trace = tmp_path / f"{name}.trace"
        wrapper = tmp_path / f"{name}-traced"
        wrapper.write_text(f'#!/bin/sh\nexec strace -f -qq -y -s 4096 -o "{trace}" -e trace={NAME_CALLS} '
                           f'"{test_engine_zmq.ENGINE_BIN}" "$@"\n')
        wrapper.chmod(0o755)
        with monkeypatch.context() as patch:
            patch.setattr(test_engine_zmq, "ENGINE_BIN", str(wrapper))
            engine = start_engine(name, overrides=settings)
        tracer = engine.proc.pid
        child = Path(f"/proc/{tracer}/task/{tracer}/children").read_text().split()
        children.append(int(child[0]))
        engine.pid = int(child[0])
        return engine, trace

    yield start
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def synced_between(calls, thread, directory, after, before):
    """Whether `thread` synced `directory` wholly between two lines."""
    return any(c.name == "fsync" and c.thread == thread and c.paths() == [directory] and after < c.start
               and c.end < before for c in calls)


def test_every_commit_is_synced_before_anything_that_relies_on_it_goes(start_engine, traced_engine, tmp_path):
    data = Path(os.path.realpath(tmp_path)) / "data"
    settings = persistence(data, file_rotation_rows=150, flush_batch_threshold=50)
    # A killed engine leaves a run for the next start to recover.
    killed = start_engine("killed", overrides=settings)
    sub = killed.socket(zmq.SUB, killed.monitor_ep)
    ok(killed.command("Start"))
    flood(killed, 350)
    wait_monitor(sub, lambda u: u["sequence"] >= 350)
    crashed = only_run(data)
    journals = lambda: list(crashed.glob("*/*.journal"))  # noqa: E731
    assert wait_for(lambda: len(read_manifest(crashed)[1]["files"]["trade_intents"]) >= 2 and journals())
    # The open files' rows reach a row group, which the next start recovers.
    assert wait_for(lambda: (open_files := journals()) and all(map(journaled_rows, open_files)), 30), \
        {j.name: journaled_rows(j) for j in journals()}
    killed.proc.kill()
    killed.proc.wait(timeout=10)

    engine, trace = traced_engine("traced", settings)
    ok(engine.command("Start"))
    assert engine.wait_log("recovered unfinished file "), engine.log()
    flood(engine, 350)
    run = next(r for r in runs(data) if r != crashed)
    assert wait_for(lambda: len(read_manifest(run)[1]["files"]["trade_intents"]) >= 2)
    ok(engine.command("Stop"))
    os.kill(engine.pid, signal.SIGTERM)
    assert engine.proc.wait(timeout=30) == 0, engine.log()[-2000:]
    calls = calls_of(trace)
    assert not journals() and not (crashed / ".lock").exists() and not (run / ".lock").exists()

    # A journal or a lock goes only once the manifest that makes it
    # redundant is renamed into place and its folder synced, by the same
    # thread: the registration of the file, the crashed or closed run.
    removed = [c for c in calls if c.name in ("unlink", "unlinkat")
               and (c.paths()[-1].name == ".lock" or c.paths()[-1].suffix == ".journal")]
    assert {c.paths()[-1].name for c in removed} >= {".lock", f"{STREAMS[0]}_00001.parquet.journal"}, removed
    for gone in removed:
        run_dir = gone.paths()[-1].parent
        run_dir = run_dir if gone.paths()[-1].name == ".lock" else run_dir.parent
        renames = [c for c in calls if c.name.startswith("rename") and c.thread == gone.thread
                   and c.paths()[-1] == run_dir / "manifest.json" and c.end < gone.start]
        assert renames, f"{gone.text}: no manifest renamed before it"
        assert synced_between(calls, gone.thread, run_dir, renames[-1].end, gone.start), \
            f"{gone.text}: {run_dir.name} not synced after its manifest's rename"

    # The new run's names are synced before its first file is created: the
    # run folder in runs/, the lock and the stream folders in the run folder.
    made = [c for c in calls if c.name in ("mkdir", "mkdirat") and c.paths()[-1].parent in (run, run.parent)]
    locked = [c for c in calls if c.name == "openat" and "O_CREAT" in c.text and c.paths()[0] == run / ".lock"]
    first_file = min(c.start for c in calls if c.name == "openat" and "O_CREAT" in c.text
                     and c.paths()[0].parent.parent == run)
    assert len(made) == 4 and len(locked) == 1, (made, locked)
    main = locked[0].thread
    assert synced_between(calls, main, run.parent, made[0].end, first_file), "runs/ not synced"
    assert synced_between(calls, main, run, max(c.end for c in made + locked), first_file), "run folder not synced"

    # A journal's name is synced into its stream folder before its first
    # row group is recorded: the thread's next sync after the journal's own.
    created = [c for c in calls if c.name == "openat" and "O_CREAT" in c.text and c.paths()[0].suffix == ".journal"]
    assert len(created) >= 6, created
    for journal in created:
        path = journal.paths()[0]
        later = [c for c in calls if c.name in ("fsync", "fdatasync") and c.thread == journal.thread
                 and c.start > journal.end and c.paths() != [path]]
        assert later and later[0].name == "fsync" and later[0].paths() == [path.parent], \
            f"{path.name}: next sync {later[:1]}"
