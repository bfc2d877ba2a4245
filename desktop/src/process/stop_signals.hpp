#pragma once
// Ctrl-C, SIGTERM and SIGHUP stop the desktop the way closing its main
// window does. The children run in sessions of their own, so a terminal's
// Ctrl-C reaches the shell alone: unless the shell stops them, they keep
// running and hold their ports. A second signal, while that stop is still
// under way, ends the process at once with status 128 + its number.
//
// The signals are caught by a handler: the web engine's libraries start
// threads of their own before main, which a mask set in main never reaches,
// and such a thread may take a signal. The handler only writes the signal's
// number to a pipe; a watcher thread reads it and hands the stop over.
//
// They are also blocked in the thread that installs the handler and in
// every thread it starts afterwards (the watcher excepted). A blocked mask
// outlives fork and exec, so the web engine's own helper processes, which
// share the shell's process group, ignore the terminal's Ctrl-C: killed by
// it, they would make the web engine abort the shell before its stop ran.
// The shell's children start with an empty mask (SpawnGate).
#include "common/result.hpp"

#include <functional>
#include <string_view>
#include <thread>

namespace qorv::desktop {

class StopSignals {
public:
    // Blocks the signals in the calling thread, starts the watcher and
    // installs the handlers; or the system's error when the pipe cannot be
    // made. Call it before the toolkit starts threads or helpers. `on_first`
    // runs on the watcher thread with the first signal's number and must
    // only pass the stop on. One instance per process.
    static Result<StopSignals> install(std::function<void(int signal)> on_first);

    StopSignals(StopSignals&& other) noexcept;
    StopSignals& operator=(StopSignals&&) = delete;
    // Puts the default actions back and ends the watcher.
    ~StopSignals();

private:
    StopSignals() = default;

    int wake_fd_ = -1;
    std::jthread watcher_;
};

// "SIGINT", "SIGTERM" or "SIGHUP".
std::string_view stop_signal_name(int signal);

}  // namespace qorv::desktop
