# Sourced by the scripts of `make run` and `make sim`: the options that set a
# run's length and seed, and that length in words. A run with a length in
# ticks has no wall-clock limit unless RUN_SECONDS sets one.
# In: seconds (the wall-clock length), length_note (what it means, or empty),
# ticks and seed (TICKS and SEED, or empty). Out: run_options, length.
run_options=()
length="${seconds}s${length_note:+: $length_note}"
if [ -n "$ticks" ]; then
    run_options+=(--ticks "$ticks")
    length="$ticks ticks of simulated time"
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
