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
        The sessions the engine went through, the simulated time each began,
        the trades in each and where the day stood when the run ended, from
        the engine's log, which tells each phase as it begins ("Trading day:
        ... begins at tick ..., ... after N trades") and where the day stood
        at Stop ("Trading day: stopped at tick ..."); without that line (an
        engine that never got its Stop), from the trader's log: the tick its
        run ended at, which a day on the simulation's clock follows. The
        log tells every phase, however short: a monitoring update can fall
        on either side of one (an auction's match passes within a few orders
        on the simulation's clock, within one slow pass on a busy machine's
        wall clock).

Runs with Debian's Python (/usr/bin/python3).
"""

import math
import re
import sys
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


PHASE_BEGINS = re.compile(r"Trading day: (\w+) begins at tick \d+, (\d+) us into day \d+, after (\d+) trades")
DAY_STOPPED = re.compile(r"Trading day: stopped at tick \d+, (\d+) us into day \d+")
# Where the run ended: its last limit's tick when one ended it, else where
# its clock was.
RUN_LIMIT = re.compile(r"(?:Trading day over: .* day_end|Simulated time limit reached .* ticks)=(\d+)")
RUN_STOPPED = re.compile(r"Simulation stopped \([^)]*\) .*time_passed=(\d+)")


def told(total, log_paths):
    """The day as the engine's log tells it; 1 when no log tells it."""
    begun, day_stopped_us, limit, stopped = [], None, None, None
    for path in log_paths:
        try:
            with open(path, errors="replace") as f:
                for line in f:
                    if found := PHASE_BEGINS.search(line):
                        begun.append((found.group(1), int(found.group(2)), int(found.group(3))))
                    elif found := DAY_STOPPED.search(line):
                        day_stopped_us = int(found.group(1))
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
    if day_stopped_us is None:
        ended = limit if limit is not None else stopped
        day_stopped_us = (ended or 0) * 1_000_000 // TICKS_PER_SECOND
    report(rows, day_stopped_us)
    return 0


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "told" and sys.argv[2].isdigit():
        return told(int(sys.argv[2]), sys.argv[3:])
    if len(sys.argv) != 3 or sys.argv[1] != "length":
        print("usage: trading_day.py length <engine config.toml>\n"
              "       trading_day.py told <final trade count> <log>...", file=sys.stderr)
        return 2
    config_path = sys.argv[2]
    try:
        with open(config_path, "rb") as f:
            config = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as error:
        print(f"trading_day.py: cannot read {config_path}: {error}", file=sys.stderr)
        return 1
    length(config)
    return 0


if __name__ == "__main__":
    sys.exit(main())
