# Sourced by the scripts of `make run` and `make sim`: the options that set a
# run's length and seed, and that length in words. A run with a length in
# ticks has no wall-clock limit unless RUN_SECONDS sets one. A schedule-mode
# file's day sets the length nobody gave: on the wall clock the run lasts,
# unless RUN_SECONDS says, into the day's continuous trading; on the
# simulation's clock, unless TICKS says, the whole day.
# In: here, engine_config, seconds (the wall-clock length), length_note (what
# it means, or empty), ticks and seed (TICKS and SEED, or empty).
# Out: run_options, length, and day_unit: "seconds" for a day on the wall
# clock, "ticks" for one on the simulation's clock, else empty.
day_unit=""
whole_day=""
day_plan=$(/usr/bin/python3 "$here/trading_day.py" length "$engine_config" || true)
if [ -n "$day_plan" ]; then
    IFS=$'\t' read -r day_unit day_length day_note <<<"$day_plan"
    if [ "$day_unit" = seconds ] && [ -z "${RUN_SECONDS:-}" ]; then
        seconds=$day_length length_note=$day_note
    elif [ "$day_unit" = ticks ] && [ -z "$ticks" ]; then
        ticks=$day_length whole_day=$day_note
    fi
fi
run_options=()
length="${seconds}s${length_note:+: $length_note}"
if [ -n "$ticks" ]; then
    run_options+=(--ticks "$ticks")
    length="$ticks ticks of simulated time${whole_day:+: $whole_day}"
    if [ -n "${RUN_SECONDS:-}" ]; then
        run_options+=(--seconds "$seconds")
        length="$length or ${seconds}s, whichever comes first"
    fi
else
    run_options+=(--seconds "$seconds")
fi
if [ -n "$seed" ]; then
    run_options+=(--seed "$seed")
fi
