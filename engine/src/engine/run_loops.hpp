#pragma once
// The engine's heartbeat: the start loop that runs until the first Start,
// then the main loop. In ZeroMQ mode they run for the rest of the program; in
// stdio mode they run until a stop request. Each repeats one step that tests
// can drive on a virtual platform.
#include <stop_token>

#include "engine/engine.hpp"

namespace qorv::engine {

// ZeroMQ mode: the start loop on the caller's thread, then the main loop.
[[noreturn]] void engine_run_blocking(Engine& engine);
// Body of the stdio-mode engine thread, which owns the engine: the start
// loop, then the main loop, until `stop` is requested. Each loop checks the
// request once per pass, so the thread ends within one pass of it: a 10 ms
// sleep at most while the engine is stopped, paused or not yet started, but
// a running engine with nothing to do sleeps until input or its next
// deadline, so stop it first. The engine is destroyed on this thread.
void engine_thread_main(Engine engine, std::stop_token stop);
[[noreturn]] void engine_main_loop(Engine& engine);

// One round of the start loop: at most one command, the monitor due check
// with time 0, a 10 ms sleep. True when a command asked the engine to run
// (the sleep is then skipped and the caller enters the main loop).
bool start_loop_step(Engine& engine);

// One pass of the main loop, as far as it goes before starting again:
// a command (then return), the idle sleep of a stopped or paused engine, the
// schedule step, one intake item, housekeeping; a pass that finds no item
// ends with the wait of an idle engine.
void main_loop_pass(Engine& engine);

}  // namespace qorv::engine
