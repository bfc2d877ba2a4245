"""Recorded runs of qorv-engine, driven as a process.

Each test starts the built engine with persistence on and a data directory in
its temporary folder, sends orders and commands over real sockets, and then
reads what the run left on disk: the run directory, its lock, the manifest
text and the Parquet files, which DuckDB (through tests/js/read_parquet.mjs)
reads back independently of our writer.
"""

import collections
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
from datetime import datetime, timezone

import pytest
import zmq

from e2e_support import SOURCE_DIR, duckdb_rows, read_parquet, wait_for
from test_engine_zmq import next_monitor_update, order, start_engine, wait_monitor  # noqa: F401 (a fixture)

ENGINE_BIN = os.environ.get("QORV_ENGINE_BIN")

pytestmark = pytest.mark.skipif(not ENGINE_BIN, reason="QORV_ENGINE_BIN is not set")

MANIFEST_KEYS = ["schema_version", "run_id", "status", "start_time_utc", "end_time_utc", "duration_seconds",
                 "engine_pid", "engine_config", "trader_metadata", "totals", "files", "crashed_at", "notes"]
STREAMS = ["trade_intents", "lob_snapshots", "trade_records"]


def persistence(data_dir, **settings):
    """Overrides that switch persistence on with every stream recorded."""
    values = {"enabled": True, "data_dir": str(data_dir)}
    values.update(settings)
    return {("persistence", key): value for key, value in values.items()}


def runs(data_dir):
    root = data_dir / "runs"
    return sorted(root.iterdir()) if root.exists() else []


def only_run(data_dir):
    found = runs(data_dir)
    assert len(found) == 1, found
    return found[0]


def read_manifest(run_dir):
    text = (run_dir / "manifest.json").read_text()
    return text, json.loads(text, object_pairs_hook=collections.OrderedDict)


def rfc3339(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


def rfc3339_ns(text):
    """A UTC time as the engine writes it, in whole nanoseconds since the
    epoch: the engine keeps nanoseconds, and datetime, which keeps
    microseconds, would move a run's length across a millisecond now and
    then."""
    whole, fraction = re.fullmatch(r"([^.]+?)(?:\.(\d{1,9}))?Z", text).groups()
    seconds = int(datetime.fromisoformat(whole + "+00:00").timestamp())
    return seconds * 10**9 + int((fraction or "").ljust(9, "0"))


def check_closed_manifest(run_dir):
    """A closed run: no lock, the manifest in its exact layout, every file on
    disk listed with its row count and size; returns the manifest."""
    assert not (run_dir / ".lock").exists()
    text, m = read_manifest(run_dir)
    assert list(m) == MANIFEST_KEYS
    # Two-space indentation, ": " after keys, "[]" for empty lists, no line
    # feed at the end: the layout Python's own pretty printer gives.
    assert text == json.dumps(m, indent=2, ensure_ascii=False)
    assert m["status"] == "closed" and m["run_id"] == run_dir.name
    start, end = rfc3339_ns(m["start_time_utc"]), rfc3339_ns(m["end_time_utc"])
    whole_ms = (end - start) // 10**6
    assert m["duration_seconds"] == whole_ms / 1000
    assert m["crashed_at"] is None and m["trader_metadata"] is None and m["notes"] is None
    for stream in STREAMS:
        on_disk = sorted(f"{stream}/{p.name}" for p in (run_dir / stream).iterdir())
        listed = m["files"][stream]
        assert sorted(f["name"] for f in listed) == on_disk
        for f in listed:
            assert f["bytes"] == (run_dir / f["name"]).stat().st_size
        assert m["totals"][stream] == sum(f["rows"] for f in listed)
    assert m["totals"]["bytes_written_compressed"] == sum(
        f["bytes"] for stream in STREAMS for f in m["files"][stream])
    return m


def stream_rows(run_dir, manifest, stream):
    """Every row of a closed run's stream, in file order: one DuckDB read over
    all of the stream's files (check_closed_manifest has made sure that the
    directory holds exactly the listed files)."""
    if not manifest["files"][stream]:
        return []
    return duckdb_rows(run_dir / stream / f"{stream}_*.parquet")


def ok(reply):
    assert isinstance(reply, dict) and "Ok" in reply, reply
    return reply["Ok"]["message"]


def send_orders(engine, orders):
    """Pushes the orders, waiting as long as the engine takes to make room
    (a recording that a busy machine slows holds its intake up for seconds);
    gives up once the engine has ended, which leaves a PUSH socket with no
    peer, whose sends would wait for ever."""
    push = engine.socket(zmq.PUSH, engine.order_ep, SNDTIMEO=1000)
    try:
        for body in orders:
            while not sent(push, body):
                if engine.proc.poll() is not None:
                    return
    finally:
        push.close(linger=2000)


def sent(push, body):
    try:
        push.send(body)
        return True
    except zmq.Again:
        return False


def journaled_rows(journal):
    """The rows that the journal of a file being written records as on disk.
    A journal is a header (b"QRJ1", u32 column count, per column a u8 type
    and a u16 name length with the name, u64 checksum), then one record per
    row group synced to disk (u32 payload length, the payload, whose first
    field is the i64 row count, u64 checksum), all little-endian; a record
    not yet whole counts for nothing."""
    data, rows = journal.read_bytes(), 0
    try:
        (columns,) = struct.unpack_from("<I", data, 4)
        at = 8
        for _ in range(columns):
            at += 3 + struct.unpack_from("<H", data, at + 1)[0]
        at += 8
        while at + 4 + 8 <= len(data):
            (length,) = struct.unpack_from("<I", data, at)
            if at + 4 + length + 8 > len(data):
                break
            rows += struct.unpack_from("<q", data, at + 4)[0]
            at += 4 + length + 8
    except struct.error:
        pass  # the header is still being written
    return rows


def wait_orders(engine, n, sub, stall=30.0):
    """Waits until monitoring reports that the engine has taken n orders (the
    update's sequence counts every order taken), for as long as the count
    goes up: a recording that a busy machine slows may take minutes, and an
    engine that takes no order for `stall` seconds fails the wait."""
    taken, moved_at, update = -1, time.monotonic(), None
    while taken < n:
        try:
            update = next_monitor_update(sub, timeout=1.0)[1]
        except zmq.Again:
            pass
        if update is not None and update["sequence"] > taken:
            taken, moved_at = update["sequence"], time.monotonic()
        assert time.monotonic() - moved_at < stall, \
            f"the engine took no order for {stall} s, at {taken} of {n}; last update: {update}"


# ---- a whole run ---------------------------------------------------------------------

def test_start_orders_stop_leaves_a_closed_run_that_duckdb_reads_back(start_engine, tmp_path):
    data = tmp_path / "data"
    engine = start_engine(overrides=persistence(data))
    sub = engine.socket(zmq.SUB, engine.monitor_ep)
    assert ok(engine.command("Start")) == "Engine started"
    run_dir = only_run(data)
    assert (run_dir / ".lock").read_text().split("\n")[0] == str(engine.proc.pid)

    send_orders(engine, [order(1, "s", 10.5, 5, trader_id=7), order(2, "b", 10.5, 3, trader_id=8),
                         order(3, "b", 9.25, 4, trader_id=9)])
    wait_orders(engine, 3, sub)
    assert ok(engine.command("Stop")) == "Engine stopped"

    m = check_closed_manifest(run_dir)
    assert m["engine_pid"] == engine.proc.pid
    assert m["engine_config"] == {"compression_level": 3, "lob_snapshots_enabled": True, "price_scale": 100,
                                  "trade_intents_enabled": True, "trade_records_enabled": True}
    assert m["totals"]["trade_intents"] == 3 and m["totals"]["lob_snapshots"] == 3
    assert m["totals"]["trade_records"] == 1

    intents = stream_rows(run_dir, m, "trade_intents")
    assert [(r["order_id"], r["trader_id"], r["side"], r["price"], r["quantity"]) for r in intents] == [
        ("1", 7, 1, 10.5, 5), ("2", 8, 0, 10.5, 3), ("3", 9, 0, 9.25, 4)]
    trades = stream_rows(run_dir, m, "trade_records")
    assert len(trades) == 1
    t = trades[0]
    assert (t["price"], t["quantity"], t["buyer_id"], t["seller_id"], t["aggressor_side"], t["result_code"]) == (
        10.5, 3, 8, 7, 0, 1)
    books = stream_rows(run_dir, m, "lob_snapshots")
    assert books[-1]["bid_prices"] == [9.25] and books[-1]["ask_prices"] == [10.5]
    assert books[-1]["ask_qtys"] == [2]


def test_reset_then_start_opens_one_run_and_stop_closes_it(start_engine, tmp_path):
    data = tmp_path / "data"
    engine = start_engine(overrides=persistence(data))
    assert ok(engine.command("Reset")) == "Engine reset (LOB cleared, counters zeroed)"
    assert ok(engine.command("Start")) == "Engine started"
    assert ok(engine.command("Start")) == "Engine started"
    run_dir = only_run(data)
    ok(engine.command("Stop"))
    check_closed_manifest(run_dir)
    ok(engine.command("Stop"))
    assert runs(data) == [run_dir]


def test_persistence_off_opens_no_run(start_engine, tmp_path):
    data = tmp_path / "data"
    engine = start_engine(overrides={("persistence", "data_dir"): str(data)})
    ok(engine.command("Start"))
    ok(engine.command("Stop"))
    assert not data.exists()


def test_set_persistence_and_flush_persistence(start_engine, tmp_path):
    data = tmp_path / "data"
    engine = start_engine(overrides=persistence(data, flush_interval_ms=3600000, flush_batch_threshold=1000000))
    cases = [("trade_intents", False, "Trade intents persistence disabled"),
             ("order_history", True, "Trade intents persistence enabled"),
             ("lob_snapshots", False, "LOB snapshots persistence disabled"),
             ("trade_records", True, "Trade records persistence enabled")]
    for data_type, enabled, message in cases:
        assert ok(engine.command({"SetPersistence": {"data_type": data_type, "enabled": enabled}})) == message
    assert engine.command({"SetPersistence": {"data_type": "Trade_Records", "enabled": True}}) == {
        "Error": {"message": "Unknown data type: Trade_Records"}}
    assert ok(engine.command("FlushPersistence")) == "persistence flushed"
    assert not data.exists()

    sub = engine.socket(zmq.SUB, engine.monitor_ep)
    ok(engine.command("Start"))
    run_dir = only_run(data)
    send_orders(engine, [order(1, "s", 10.0, 5), order(2, "b", 10.0, 5)])
    wait_orders(engine, 2, sub)
    # Nothing is due yet: the rows wait in the engine.
    wait_monitor(sub, lambda u: u.get("persistence_state", {}).get("trade_intents", {}).get("pending_records") == 2)
    assert ok(engine.command("FlushPersistence")) == "persistence flushed"
    state = wait_monitor(sub, lambda u: u["persistence_state"]["trade_intents"]["pending_records"] == 0)[
        "persistence_state"]
    assert state["run_id"] == run_dir.name
    assert list(state) == ["run_id", "trade_intents", "lob_snapshots", "trade_records"]
    for stream in STREAMS:
        assert list(state[stream]) == ["enabled", "channel_fill_pct", "channel_state", "pending_records",
                                       "total_written_records", "overflow_dropped_count"]
        assert state[stream]["enabled"] is True and state[stream]["channel_state"] == "normal"
        assert state[stream]["total_written_records"] == 0 and state[stream]["overflow_dropped_count"] == 0

    ok(engine.command("Stop"))
    m = check_closed_manifest(run_dir)
    assert m["engine_config"]["lob_snapshots_enabled"] is False
    assert m["totals"] == {"trade_intents": 2, "lob_snapshots": 0, "trade_records": 1,
                           "bytes_written_compressed": m["totals"]["bytes_written_compressed"]}


# ---- long recordings: files within the format's row-group limit ------------------------

def file_rotation_row_groups():
    """The row groups after which a writer starts a new file, read from the
    one place that sets it."""
    header = (SOURCE_DIR / "engine" / "src" / "persistence" / "writer_thread.hpp").read_text()
    return int(re.search(r"file_rotation_row_groups = (\d+);", header).group(1))


@pytest.fixture
def memory_dir(tmp_path):
    """A folder in memory (/dev/shm, where there is one) for runs of thousands
    of row groups, each synced twice: a sync costs nothing there, and such a
    test pins what the files hold, not that they reach the disk."""
    if not pathlib.Path("/dev/shm").is_dir():
        yield tmp_path
        return
    path = pathlib.Path(tempfile.mkdtemp(prefix="qorv_test_", dir="/dev/shm"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_a_row_group_per_order_past_the_row_group_limit_rotates_and_every_file_reads_back_as_listed(
        start_engine, memory_dir):
    limit = file_rotation_row_groups()
    data = memory_dir / "data"
    # Every order is handed over alone and closes a row group of its own.
    engine = start_engine(overrides=persistence(data, row_group_target_rows=1, flush_batch_threshold=1))
    sub = engine.socket(zmq.SUB, engine.monitor_ep)
    ok(engine.command("Start"))
    total = limit + 100
    # Sells and buys by turns at one price: every buy trades with the sell before it.
    send_orders(engine, [order(k, "s" if k % 2 else "b", 100.0, 1) for k in range(1, total + 1)])
    wait_orders(engine, total, sub)
    ok(engine.command("Stop"))

    run_dir = only_run(data)
    m = check_closed_manifest(run_dir)
    expected_row_groups = {"trade_intents": [limit, 100], "lob_snapshots": [limit, 100],
                           "trade_records": [total // 2]}
    rows = {}
    for stream in STREAMS:
        listed = m["files"][stream]
        assert [f["name"] for f in listed] == [f"{stream}/{stream}_{n:05}.parquet" for n in range(1, len(listed) + 1)]
        row_groups, rows[stream] = [], []
        for f in listed:
            read = read_parquet(run_dir / f["name"], "--columns",
                                "sequence,order_id" if stream == "trade_intents" else "sequence")
            groups = read["rowGroups"]
            assert [int(g["id"]) for g in groups] == list(range(len(groups))), f["name"]
            assert read["ordinals"] == list(range(len(groups))), f["name"]
            assert [int(g["num_rows"]) for g in groups] == [1] * len(groups), f["name"]
            assert len(read["rows"]) == f["rows"], f["name"]
            row_groups.append(len(groups))
            rows[stream] += read["rows"]
        assert row_groups == expected_row_groups[stream], stream
        # Rows in file order are in the order they were recorded.
        sequences = [int(r["sequence"]) for r in rows[stream]]
        assert all(a < b for a, b in zip(sequences, sequences[1:])), stream
    assert [int(r["order_id"]) for r in rows["trade_intents"]] == list(range(1, total + 1))


# ---- order intake ----------------------------------------------------------------------

def test_a_burst_past_the_order_channel_bound_sent_while_paused_is_processed_once_each_in_order(
        start_engine, tmp_path):
    """The order channel holds 10000 orders: while the engine is paused, the
    rest of a longer burst waits in the intake and the sockets, and nothing is
    lost. The recorded intents show every order the engine processed."""
    data = tmp_path / "data"
    engine = start_engine(overrides=persistence(data))
    sub = engine.socket(zmq.SUB, engine.monitor_ep)
    ok(engine.command("Start"))
    assert ok(engine.command("Pause")) == "Engine paused"

    total = 25_000
    # Crossing pairs at a few prices, so the book stays small.
    bodies = [order(k, "s" if k % 2 else "b", 100.0 + k % 5, 1 + k % 3, trader_id=1 + k % 7)
              for k in range(1, total + 1)]
    failures = []

    def push_all():
        push = engine.socket(zmq.PUSH, engine.order_ep, SNDTIMEO=60_000)
        try:
            for body in bodies:
                push.send(body)
        except zmq.Again as e:
            failures.append(e)
        push.close(linger=60_000)

    sender = threading.Thread(target=push_all)
    sender.start()
    # The channel fills and the intake waits; what the socket buffers cannot
    # hold keeps the sender waiting too.
    time.sleep(1.0)
    status = engine.command("GetStatus")
    assert status is not None and "Status" in status, status

    assert ok(engine.command("Start")) == "Engine started"
    sender.join(timeout=120)
    assert not sender.is_alive() and not failures, failures
    wait_orders(engine, total, sub)
    ok(engine.command("Stop"))

    run_dir = only_run(data)
    m = check_closed_manifest(run_dir)
    intents = stream_rows(run_dir, m, "trade_intents")
    order_ids = [int(r["order_id"]) for r in intents]
    assert len(order_ids) == total and order_ids == list(range(1, total + 1)), (
        f"{len(order_ids)} intents; first out of place at "
        f"{next((i for i, o in enumerate(order_ids) if o != i + 1), None)}")
    sequences = [int(r["sequence"]) for r in intents]
    assert sequences == list(range(sequences[0], sequences[0] + total))


# ---- overflow policies -----------------------------------------------------------------

def flood(engine, n):
    """n crossing orders, each of which makes trades and book rows."""
    bodies = []
    for k in range(n):
        side = "s" if k % 2 == 0 else "b"
        bodies.append(order(k + 1, side, 100.0 + (k % 7), 1 + k % 3))
    send_orders(engine, bodies)


def test_crash_policy_without_grace_ends_the_engine_with_status_1_and_its_message(start_engine, tmp_path):
    data = tmp_path / "data"
    engine = start_engine(overrides=persistence(
        data, overflow_policy="crash", overflow_grace_seconds=0, channel_capacity_batches=0,
        flush_batch_threshold=1, compression_level=19))
    ok(engine.command("Start"))
    flood(engine, 20000)
    assert engine.proc.wait(timeout=60) == 1
    log = engine.log()
    assert "persistence overflow after 0s grace — crashing per policy (batch size " in log, log[-2000:]


def test_drop_policy_without_grace_counts_dropped_records_in_monitoring(start_engine, tmp_path):
    data = tmp_path / "data"
    engine = start_engine(overrides=persistence(
        data, overflow_policy="drop", overflow_grace_seconds=0, channel_capacity_batches=0,
        flush_batch_threshold=1, compression_level=19))
    sub = engine.socket(zmq.SUB, engine.monitor_ep)
    ok(engine.command("Start"))
    flood(engine, 20000)
    update = wait_monitor(sub, lambda u: any(
        u.get("persistence_state", {}).get(s, {}).get("overflow_dropped_count", 0) > 0 for s in STREAMS))
    assert "persistence overflow: dropped " in engine.log()
    dropped = {s: update["persistence_state"][s]["overflow_dropped_count"] for s in STREAMS}
    ok(engine.command("Stop"))
    assert engine.proc.poll() is None
    m = check_closed_manifest(only_run(data))
    # What was not dropped was written, and DuckDB reads every row of it.
    assert sum(len(stream_rows(only_run(data), m, s)) for s in STREAMS) == sum(m["totals"][s] for s in STREAMS)
    assert sum(dropped.values()) > 0


def test_grace_period_makes_the_engine_wait_instead_of_dropping(start_engine, tmp_path):
    data = tmp_path / "data"
    engine = start_engine(overrides=persistence(
        data, overflow_policy="drop", overflow_grace_seconds=5, channel_capacity_batches=0,
        flush_batch_threshold=1))
    sub = engine.socket(zmq.SUB, engine.monitor_ep)
    ok(engine.command("Start"))
    flood(engine, 3000)
    wait_orders(engine, 3000, sub)
    ok(engine.command("Stop"))
    m = check_closed_manifest(only_run(data))
    assert m["totals"]["trade_intents"] == 3000
    assert "persistence overflow: dropped" not in engine.log()


# ---- signals ---------------------------------------------------------------------------

@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_closes_the_recorded_run_and_exits_0(start_engine, tmp_path, signum):
    data = tmp_path / "data"
    engine = start_engine(overrides=persistence(data, file_rotation_rows=500, flush_batch_threshold=100))
    sub = engine.socket(zmq.SUB, engine.monitor_ep)
    ok(engine.command("Start"))
    flood(engine, 1200)
    wait_orders(engine, 1200, sub)
    engine.proc.send_signal(signum)
    assert engine.proc.wait(timeout=30) == 0, engine.log()[-2000:]

    run_dir = only_run(data)
    m = check_closed_manifest(run_dir)
    assert m["totals"]["trade_intents"] == 1200
    assert len(m["files"]["trade_intents"]) == 3  # rotated at 500 rows
    for stream in STREAMS:
        assert len(stream_rows(run_dir, m, stream)) == m["totals"][stream]


def test_the_engine_outlives_the_reader_of_its_log_and_still_closes_its_run(start_engine, tmp_path):
    data = tmp_path / "data"
    engine = start_engine(overrides=persistence(data), stderr=subprocess.PIPE, ready=False)
    assert engine.proc.stderr.readline()
    engine.proc.stderr.close()  # the reader of the log goes away
    engine.wait_ready()
    ok(engine.command("Start"))
    # Buys only: with no trade yet, tick mode logs every order it takes.
    send_orders(engine, [order(k, "b", 10.0 - k * 0.01, 1) for k in range(1, 201)])
    assert wait_for(lambda: (engine.command("GetStatus") or {}).get("Status", {}).get("book_bid_levels") == 200)
    assert ok(engine.command("Stop")) == "Engine stopped"
    assert check_closed_manifest(only_run(data))["totals"]["trade_intents"] == 200
    engine.proc.send_signal(signal.SIGTERM)
    assert engine.proc.wait(timeout=30) == 0


# ---- crash recovery ------------------------------------------------------------------

def test_a_run_left_by_a_killed_engine_is_marked_crashed_by_the_next_run_start(start_engine, tmp_path):
    data = tmp_path / "data"
    settings = persistence(data, file_rotation_rows=150, flush_batch_threshold=50)
    first = start_engine("first", overrides=settings)
    sub = first.socket(zmq.SUB, first.monitor_ep)
    ok(first.command("Start"))
    flood(first, 350)
    wait_orders(first, 350, sub)
    assert wait_for(lambda: len(read_manifest(only_run(data))[1]["files"]["trade_intents"]) >= 2)
    first.proc.kill()
    first.proc.wait(timeout=10)
    crashed_dir = only_run(data)
    assert (crashed_dir / ".lock").exists()

    second = start_engine("second", overrides=settings)
    assert read_manifest(crashed_dir)[1]["status"] == "open"  # nothing happens before a run starts
    ok(second.command("Start"))
    assert second.wait_log(f'found 1 crashed run(s) on startup: ["{crashed_dir.name}"]')
    assert " WARN qorv_engine::engine: found 1 crashed run(s)" in second.log()

    assert not (crashed_dir / ".lock").exists()
    _, m = read_manifest(crashed_dir)
    assert m["status"] == "crashed"
    assert rfc3339(m["crashed_at"]) <= datetime.now(timezone.utc)
    assert m["end_time_utc"] is None and m["duration_seconds"] is None
    # Every file closed before the kill is listed and reads back whole.
    assert len(m["files"]["trade_intents"]) >= 2
    for stream in STREAMS:
        for f in m["files"][stream]:
            assert len(duckdb_rows(crashed_dir / f["name"])) == f["rows"]
    assert len(runs(data)) == 2
    ok(second.command("Stop"))


def test_rows_of_the_last_orders_before_a_pause_reach_disk_without_another_order(start_engine, tmp_path):
    """In tick mode the engine's clock stands still while no order comes, and
    an idle engine sleeps between its deadlines: the rows of the orders taken
    just before a pause still go to their writer and on to disk, so that an
    engine killed a few seconds into the pause loses none of them."""
    data = tmp_path / "data"
    # An hour of engine time never passes here: only the wall-clock bound
    # hands the rows over.
    settings = persistence(data, flush_interval_ms=3_600_000)
    first = start_engine("first", overrides=settings)
    sub = first.socket(zmq.SUB, first.monitor_ep)
    ok(first.command("Start"))
    send_orders(first, [order(1, "s", 100.0, 1, timestamp=1), order(2, "b", 100.0, 1, timestamp=2),
                        order(3, "s", 100.0, 1, timestamp=3)])
    wait_orders(first, 3, sub)
    # Half a second to the writer, half a second more to disk, and then the
    # row groups' journals say that the rows are there.
    run_dir = only_run(data)
    wanted = {"trade_intents": 3, "trade_records": 1}
    on_disk = lambda: {stream: sum(map(journaled_rows, (run_dir / stream).glob("*.journal")))  # noqa: E731
                       for stream in wanted}
    assert wait_for(lambda: on_disk() == wanted, 30), f"rows journaled as on disk: {on_disk()}, wanted {wanted}"
    first.proc.kill()
    first.proc.wait(timeout=10)

    second = start_engine("second", overrides=settings)
    ok(second.command("Start"))
    assert second.wait_log(f'found 1 crashed run(s) on startup: ["{run_dir.name}"]'), second.log()
    ok(second.command("Stop"))
    _, m = read_manifest(run_dir)
    assert m["status"] == "crashed"
    intents = [row for f in m["files"]["trade_intents"] for row in duckdb_rows(run_dir / f["name"])]
    assert [int(r["order_id"]) for r in intents] == [1, 2, 3]
    assert sum(f["rows"] for f in m["files"]["trade_records"]) == 1


def test_a_run_whose_manifest_cannot_be_rewritten_is_named_and_the_others_are_still_recovered(
        start_engine, tmp_path):
    data = tmp_path / "data"
    left = {}
    for run_id in ("run-a", "run-b", "run-c"):
        run_dir = data / "runs" / run_id
        run_dir.mkdir(parents=True)
        # Beyond any process id the kernel hands out: an owner that is gone.
        (run_dir / ".lock").write_text("4000000000\n2026-12-13T10:00:00+00:00\n")
        (run_dir / "manifest.json").write_text(json.dumps({
            "schema_version": "1.0", "run_id": run_id, "status": "open", "start_time_utc": "2026-12-13T10:00:00Z",
            "engine_pid": 1, "engine_config": {},
            "totals": {"trade_intents": 0, "lob_snapshots": 0, "trade_records": 0, "bytes_written_compressed": 0},
            "files": {stream: [] for stream in STREAMS}}))
        left[run_id] = run_dir
    # Its temporary file's name is taken: the manifest cannot be replaced.
    (left["run-b"] / "manifest.json.tmp").mkdir()

    engine = start_engine(overrides=persistence(data))
    ok(engine.command("Start"))
    assert engine.wait_log(" ERROR qorv_engine::engine: cannot recover run run-b: cannot create "), engine.log()
    assert "manifest.json.tmp: Is a directory" in engine.log()
    assert engine.wait_log("found 2 crashed run(s) on startup: "), engine.log()
    assert "crash recovery scan failed" not in engine.log()
    for run_id, run_dir in left.items():
        blocked = run_id == "run-b"
        assert (run_dir / ".lock").exists() == blocked, run_id
        assert read_manifest(run_dir)[1]["status"] == ("open" if blocked else "crashed"), run_id
    ok(engine.command("Stop"))


def test_a_run_whose_owner_is_alive_is_left_untouched(start_engine, tmp_path):
    data = tmp_path / "data"
    owner = start_engine("owner", overrides=persistence(data))
    ok(owner.command("Start"))
    owned = only_run(data)
    lock = (owned / ".lock").read_text()
    manifest_text, _ = read_manifest(owned)

    other = start_engine("other", overrides=persistence(data))
    ok(other.command("Start"))
    assert len(runs(data)) == 2
    assert (owned / ".lock").read_text() == lock
    assert read_manifest(owned)[0] == manifest_text
    assert "crashed run" not in other.log()
    ok(other.command("Stop"))
    ok(owner.command("Stop"))
    check_closed_manifest(owned)
