# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build/release
ASAN_DIR  ?= build/asan
JOBS      ?= $(shell nproc)
CONFIG    ?= config/recording.toml
FUZZ_DIR  ?= build/fuzz
FUZZ_SECONDS ?= 180

.PHONY: setup build build-asan run sim engine desktop test test-release test-asan bench fuzz clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Built with clang, whose libFuzzer links the fuzz targets of this build: the
# test command then notices at once when `make fuzz` would stop building. A
# tree configured with another compiler loses its cache first (CMake would
# otherwise drop the options below along with it).
build-asan: setup
	@grep -qs '^CMAKE_CXX_COMPILER:.*clang++$$' $(ASAN_DIR)/CMakeCache.txt || rm -rf $(ASAN_DIR)/CMakeCache.txt $(ASAN_DIR)/CMakeFiles
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON \
	  -DQORV_FUZZ=ON -DQORV_BENCHMARKS=OFF >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

# A short simulation: the engine and the trader against it (RUN_SECONDS,
# default 20, or in schedule mode until 20 s into the day's continuous
# trading; TICKS, a length in simulated ticks, instead; SEED, the seed of the
# trader's random draws), then what happened, the seed and the command that
# repeats the run, and where the logs and the recorded run are.
run: build
	@SEED="$(SEED)" TICKS="$(TICKS)" bash scripts/run_simulation.sh $(BUILD_DIR) $(CONFIG) config/trader.toml

# The same simulation in one process (qorv-sim): the engine and the trader on
# one thread, recording the rows that `make run` records for the same SEED
# and TICKS, many times faster; RUN_SECONDS (default 20) is its wall-clock
# limit without TICKS. Then what happened, the seed and the command that
# repeats the run, and what the market did. Tick-mode files, or a trading day
# on the simulation's clock (the whole day unless TICKS says).
sim: build
	@SEED="$(SEED)" TICKS="$(TICKS)" bash scripts/run_sim.sh $(BUILD_DIR) $(CONFIG) config/trader.toml

# The engine alone, in the foreground; then the runs it recorded.
engine: build
	@bash scripts/run_engine.sh $(BUILD_DIR)/engine/qorv-engine $(CONFIG)

# The desktop shell with qorv-config.toml; its splash page is served from
# frontend/splash on 127.0.0.1:1420 for as long as the shell runs.
desktop: build
	@bash scripts/run_desktop.sh $(BUILD_DIR)

test-release: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE slow

# Every test, once in the optimised build and once under ASan + UBSan.
test: test-release test-asan

bench: build
	@for b in $(BUILD_DIR)/bench/*; do [ -x "$$b" ] && "$$b"; done

# Every fuzz target for FUZZ_SECONDS each (clang, libFuzzer, ASan + UBSan),
# with the dictionary its source names. New inputs collect under
# $(FUZZ_DIR)/corpus/<name>, beside the seeds in fuzz/corpus/<name>; each
# run's output is kept in $(FUZZ_DIR)/logs/<name>.log and its last line shown;
# a finding lands in $(FUZZ_DIR)/findings/. Add the finding to
# fuzz/corpus/<name>/ once fixed: the test command replays it.
fuzz: setup
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON \
	  -DQORV_FUZZ=ON -DQORV_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@mkdir -p $(FUZZ_DIR)/findings $(FUZZ_DIR)/logs
	@for t in $(FUZZ_DIR)/fuzz/*_fuzz; do \
	  name=$$(basename $$t _fuzz); mkdir -p $(FUZZ_DIR)/corpus/$$name; \
	  dict=$$(sed -n 's|^// fuzz dictionary: ||p' fuzz/$${name}_fuzz.cpp); \
	  echo "fuzzing $$name for $(FUZZ_SECONDS) s$${dict:+ with the $$dict dictionary}"; \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    $$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/findings/$$name- \
	    $${dict:+-dict=fuzz/dict/$$dict.dict} $(FUZZ_DIR)/corpus/$$name fuzz/corpus/$$name \
	    >$(FUZZ_DIR)/logs/$$name.log 2>&1 || { tail -n 60 $(FUZZ_DIR)/logs/$$name.log; exit 1; }; \
	  grep -a "DONE" $(FUZZ_DIR)/logs/$$name.log | tail -n 1; \
	done

clean:
	rm -rf build
