#pragma once
// Child programs that a tool starts and waits for (the sweep's runs, the
// cluster's commands): fork and exec with the output where the caller says,
// in a process group of the child's own when asked, with no signal blocked
// or ignored and a signal when the parent ends. Unlike the desktop's
// programs, which outlive nothing and are stopped by name, these are
// waited for by their process id.
#include "common/result.hpp"

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace qorv::process {

struct ChildSpec {
    // argv[0] is the program: a path, or a name looked up on PATH.
    std::vector<std::string> argv;
    // Standard output and standard error go to this descriptor (which the
    // child does not otherwise keep); -1 for the null device. Standard input
    // is the null device.
    int output_fd = -1;
    // A group of its own keeps the terminal's Ctrl-C, which reaches the
    // whole foreground group, from the child: the caller decides when it
    // stops.
    bool own_process_group = true;
    // Sent to the child when the thread that started it ends (so when the
    // caller dies, however it dies).
    int parent_death_signal = SIGTERM;
};

// Starts the child and returns its process id; fails with the system's
// error text, also when the program cannot be executed.
Result<pid_t> spawn(const ChildSpec& spec);

// A function of the caller's own, run in a child process as `spawn` starts a
// program (output, process group, death signal, no signal blocked or
// ignored) but without a new program: the child is a copy of the caller
// that runs `body` and ends with its result as the exit status (70 if it
// throws), with no descriptor of the caller's open but the three standard
// ones. Saves a program's start (loading it and its libraries) where the
// child would run this same program. The caller must have one thread only:
// a copy of a process keeps the thread that forked it alone.
struct CallSpec {
    std::function<int()> body;
    int output_fd = -1;
    bool own_process_group = true;
    int parent_death_signal = SIGTERM;
};
Result<pid_t> spawn_call(const CallSpec& spec);

struct Captured {
    int wait_status = 0;
    std::string out;
    std::string err;
};

// Runs a program to its end with its output captured.
Result<Captured> run_captured(const std::vector<std::string>& argv);

// "exit status 1" or "killed by SIGSEGV".
std::string describe_wait_status(int wait_status);

}  // namespace qorv::process
