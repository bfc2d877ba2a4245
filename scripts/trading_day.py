#!/usr/bin/python3
"""The simulated trading day of a schedule-mode engine configuration, for
`make run`.

    trading_day.py length <engine config.toml>
        In schedule mode, how long the trader should run unless told.
        On the wall clock, when RUN_SECONDS does not say: until 20 s into the
        day's first continuous session at the configured speed, so that the
        run shows the opening auction's match and the trading after it.
        Prints "seconds<TAB><seconds><TAB><why>", with 20 and no why when the
        day has no continuous session or a speed that is not a positive
        finite number. On the simulation's clock (clock = "ticks"), when
        TICKS does not say: the whole day, until its last session ends;
        prints "ticks<TAB><ticks><TAB><why>". Nothing in another mode.

    trading_day.py told <final trade count> <log>...
        The same summary for a day on the simulation's clock, which can pass
        a phase between two monitoring updates: from the engine's log, which
        tells each phase as it begins ("Trading day: ... begins at tick ...,
        ... after N trades"), the run's log for where it ended (the tick of
        its end, which its last batch end moved the day to), and the trades
        in all once it ended.

    trading_day.py watch <engine config.toml>
        Listens to the engine's monitoring updates until the engine stops
        after having run (or until SIGTERM or SIGINT), then prints the sessions the
        engine went through, the simulated time each began, the trades in
        each and where the day stood when the run ended.

Needs Debian's Python (/usr/bin/python3) for zmq and msgpack.
"""

import math
import re
import signal
import sys
import time
import tomllib

DEFAULT_SECONDS = 20
PAST_THE_OPENING = 20  # seconds of continuous trading the run shows
TICKS_PER_SECOND = 240  # the trader's clock, which the simulation's clock follows

# The engine's phase of each session kind of the configuration.
PHASE_OF_AUCTION = {
    "call_collect": "CallCollectSilent",
    "call_collect_silent": "CallCollectSilent",
    "call_collect_display": "CallCollectDisplay",
    "call_match": "CallMatch",
    "queue_only": "QueueOnly",
    "continuous": "Continuous",
}

WHAT_THE_PHASE_DOES = {
    "Closed": "market closed",
    "CallCollectSilent": "call auction collects orders",
    "CallCollectDisplay": "call auction collects orders",
    "CallMatch": "call auction matches",
    "QueueOnly": "orders queue",
    "Continuous": "continuous trading",
}

# The engine trades only in continuous trading and at the moment a call
# match begins; every other phase leaves the trade count as it found it.
TRADING_PHASES = ("CallMatch", "Continuous")


def seconds_of_day(text):
    """Seconds of an "HH:MM:SS" time as the engine reads it, or None."""
    parts = text.split(":") if isinstance(text, str) else []
    if len(parts) != 3:
        return None
    fields = []
    for part in parts:
        digits = part.removeprefix("+")
        if not digits or not digits.isascii() or not digits.isdigit():
            return None
        fields.append(int(digits))
    hour, minute, second = fields
    if hour > 23 or minute > 59 or second > 59:
        return None
    return hour * 3600 + minute * 60 + second


def sessions_of(config):
    """(start s, end s, auction) of each session of the configured day, in
    its order; sessions the engine would refuse are left out."""
    sessions = []
    for session in config.get("schedule", {}).get("sessions", []):
        if not isinstance(session, dict):
            continue
        start, end = seconds_of_day(session.get("start")), seconds_of_day(session.get("end"))
        if start is not None and end is not None and start < end:
            sessions.append((start, end, session.get("auction")))
    return sessions


def clock_text(seconds, tenths=False):
    whole = int(seconds)
    text = f"{whole // 3600:02}:{whole % 3600 // 60:02}:{whole % 60:02}"
    return text + f".{int(seconds * 10) % 10}" if tenths else text


def run_length(config):
    """(seconds, why) of a schedule-mode trader run."""
    speed = config.get("schedule", {}).get("speed", 0.0)
    continuous = [start for start, _, auction in sessions_of(config) if auction == "continuous"]
    if isinstance(speed, bool) or not isinstance(speed, (int, float)) or not (0 < speed < math.inf) or not continuous:
        return DEFAULT_SECONDS, ""
    opening = min(continuous)
    wall = opening / speed
    seconds = math.ceil(wall + PAST_THE_OPENING)
    return seconds, (f"until {PAST_THE_OPENING}s into continuous trading, which starts at {clock_text(opening)} "
                     f"of the simulated day, {wall:.1f}s in at speed {speed:g}")


def length(config):
    if config.get("engine", {}).get("mode") != "schedule":
        return
    if config.get("schedule", {}).get("clock") == "ticks":
        ends = [end for _, end, _ in sessions_of(config)]
        if ends:
            print(f"ticks\t{max(ends) * TICKS_PER_SECOND}\tthe whole trading day, until its last session ends at "
                  f"{clock_text(max(ends))}")
        return
    seconds, why = run_length(config)
    print(f"seconds\t{seconds}\t{why}")


class Segment:
    """A stretch of updates that showed one phase."""

    def __init__(self, phase, first_seen_us):
        self.phase = phase
        self.first_seen_us = first_seen_us
        self.trades = 0


def began_at(segment, sessions):
    """When the segment's phase began: the start of the configured session
    the engine was in when it first showed the phase, or, outside any
    session, the simulated time of that update."""
    seen = segment.first_seen_us / 1e6
    for start, end, auction in sessions:
        if start <= seen < end:
            if PHASE_OF_AUCTION.get(auction) == segment.phase:
                return clock_text(start)
            break
    return clock_text(seen, tenths=True)


def plural(n, word):
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def report(phases, ended_us):
    """Prints the day: `phases` as (when it began, phase, trades in it)."""
    rows = [(began, phase, WHAT_THE_PHASE_DOES.get(phase, ""), plural(trades, "trade"))
            for began, phase, trades in phases]
    widths = [max(len(row[i]) for row in rows) for i in range(4)]
    print("The sessions the engine went through, from the simulated time each began:")
    for began, phase, what, trades in rows:
        print(f"  {began}  {phase:<{widths[1]}}  {what:<{widths[2]}}  {trades:>{widths[3]}}")
    total = sum(trades for _, _, trades in phases)
    print(f"The run ended at {clock_text(ended_us / 1e6, tenths=True)} of the day, in {phases[-1][1]}, "
          f"after {plural(total, 'trade')}.")


def report_watched(config, segments, ended_us, updates):
    print("==== The trading day ====")
    if not segments:
        if updates == 0:
            print("No monitoring update came from the engine: the day cannot be shown")
        else:
            print("The engine never ran the day: no Start reached it")
        return
    sessions = sessions_of(config)
    report([(began_at(s, sessions), s.phase, s.trades) for s in segments], ended_us)


PHASE_BEGINS = re.compile(r"Trading day: (\w+) begins at tick \d+, (\d+) us into day \d+, after (\d+) trades")
# Where the run ended: its last limit's tick when one ended it, else where
# its clock was.
RUN_LIMIT = re.compile(r"(?:Trading day over: .* day_end|Simulated time limit reached .* ticks)=(\d+)")
RUN_STOPPED = re.compile(r"Simulation stopped \([^)]*\) .*time_passed=(\d+)")


def told(total, log_paths):
    """The day as the engine's log tells it; 1 when no log tells it."""
    begun, limit, stopped = [], None, None
    for path in log_paths:
        try:
            with open(path, errors="replace") as f:
                for line in f:
                    if found := PHASE_BEGINS.search(line):
                        begun.append((found.group(1), int(found.group(2)), int(found.group(3))))
                    elif found := RUN_LIMIT.search(line):
                        limit = int(found.group(1))
                    elif found := RUN_STOPPED.search(line):
                        stopped = int(found.group(1))
        except OSError as error:
            print(f"trading_day.py: cannot read {path}: {error}", file=sys.stderr)
            return 1
    print("==== The trading day ====")
    if not begun:
        print("The engine's log tells no phase of the day (it logs them at INFO): the day cannot be shown")
        return 0
    # A phase told twice in a row (a Start that found it running) is one.
    phases = []
    for phase, at_us, before in begun:
        if not phases or phases[-1][0] != phase:
            phases.append((phase, at_us, before))
    afters = [before for _, _, before in phases[1:]] + [total]
    rows = [(clock_text(at_us / 1e6, tenths=at_us % 1_000_000 != 0), phase, after - before)
            for (phase, at_us, before), after in zip(phases, afters)]
    ended = limit if limit is not None else stopped
    report(rows, (ended or 0) * 1_000_000 // TICKS_PER_SECOND)
    return 0


def watch(config_path, config):
    import msgpack
    import zmq

    # Told to end, it still takes what is on its way: the update of the
    # engine's stop may be just behind.
    drain_until = None

    def end_soon(*_):
        nonlocal drain_until
        drain_until = time.monotonic() + 0.5

    signal.signal(signal.SIGTERM, end_soon)
    signal.signal(signal.SIGINT, end_soon)

    # With monitoring off the engine still publishes, but without its counts.
    if config.get("monitor", {}).get("enabled") is not True:
        print("==== The trading day ====")
        print(f"Monitoring is off in {config_path}: the day cannot be shown")
        return 0
    endpoint = config.get("network", {}).get("monitor_endpoint")
    if not isinstance(endpoint, str):
        print(f"trading_day.py: {config_path} names no [network] monitor_endpoint", file=sys.stderr)
        return 1
    context = zmq.Context()
    sub = context.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.connect(endpoint)

    segments, counted, ended_us, updates = [], 0, 0, 0
    while drain_until is None or time.monotonic() < drain_until:
        if not sub.poll(100):
            continue
        try:
            update = msgpack.unpackb(sub.recv(), raw=False)
            status, state = update["system_status"], update["engine_state"]
            phase, total, life = status["phase"], int(status["total_trades"]), state["life_state"]
            now_us = int(state["current_time"])
        except (ValueError, KeyError, TypeError, msgpack.exceptions.UnpackException) as error:
            print(f"(an update that could not be read: {error})", file=sys.stderr)
            continue
        updates += 1
        # The stopped engine's updates before Start (the trader resets it
        # first) say nothing about the day; its update at Stop ends the day
        # but carries no time of it.
        if life == "Stopped" and not segments:
            continue
        new_trades = max(total - counted, 0)
        counted = total
        if life == "Stopped":
            segments[-1].trades += new_trades
            break
        if not segments or segments[-1].phase != phase:
            # Trades counted since the last update belong to the phase that
            # could make them: the new one, or else the one it followed.
            if segments and phase not in TRADING_PHASES:
                segments[-1].trades += new_trades
                new_trades = 0
            segments.append(Segment(phase, now_us))
        segments[-1].trades += new_trades
        ended_us = now_us
    sub.close()
    context.term()
    report_watched(config, segments, ended_us, updates)
    return 0


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "told" and sys.argv[2].isdigit():
        return told(int(sys.argv[2]), sys.argv[3:])
    if len(sys.argv) != 3 or sys.argv[1] not in ("length", "watch"):
        print("usage: trading_day.py length|watch <engine config.toml>\n"
              "       trading_day.py told <final trade count> <log>...", file=sys.stderr)
        return 2
    config_path = sys.argv[2]
    try:
        with open(config_path, "rb") as f:
            config = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as error:
        print(f"trading_day.py: cannot read {config_path}: {error}", file=sys.stderr)
        return 1
    if sys.argv[1] == "length":
        length(config)
        return 0
    return watch(config_path, config)


if __name__ == "__main__":
    sys.exit(main())
