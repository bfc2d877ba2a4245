#pragma once
// Child programs of the shell: started detached from any terminal with their
// output on the null device, and stopped only by executable name.
#include "common/result.hpp"

#include <sys/types.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::desktop {

struct EnvVar {
    std::string name;
    std::string value;
};

struct Child {
    pid_t pid = 0;
};

// The door every start of the shell goes through. Starts each program
// through a spawner: a process of the gate's own with a single thread,
// forked when the gate is made, whose child every program is.
//
// A program gets SIGTERM when its spawner ends, and the spawner ends with
// the gate or with the shell, however the shell ends (a SIGKILL or a crash
// included): nothing the shell started outlives it. The signal that Linux
// sends a child when its parent dies follows the parent's thread and comes
// again each time the thread it passed to ends; from the shell itself, with
// the toolkit's and the web engine's threads, a program would get one
// SIGTERM per thread, and the engine takes a second one as "exit at once",
// leaving its recorded run open. The spawner has one thread: one SIGTERM.
//
// Closed when the shell stops: a start under way finishes first and none
// begins afterwards, so the kill lists that follow the close meet every
// child there will be.
class SpawnGate {
public:
    // Make it early, while the shell is small: the spawner is a copy of the
    // shell as it is then, and every start forks the spawner.
    SpawnGate();
    // Ends the spawner; the programs it started get SIGTERM.
    ~SpawnGate();
    SpawnGate(const SpawnGate&) = delete;
    SpawnGate& operator=(const SpawnGate&) = delete;

    // Starts `executable` with `args` in `cwd` and returns at once. A path
    // with a slash is taken against the shell's own directory, never the
    // child's, and so is a relative `cwd`; a bare name is looked up on
    // PATH. The program runs in a session of its own (no controlling
    // terminal), stdin inherited, stdout and stderr on /dev/null, with the
    // shell's environment plus `extra`, no signal blocked or ignored. Fails
    // with the system's error text, also when the program cannot be
    // executed, or with "the desktop is stopping" once the gate is closed.
    Result<Child> spawn(const std::string& executable, const std::vector<std::string>& args, const std::string& cwd,
                        const std::optional<EnvVar>& extra = std::nullopt);
    void close();

private:
    std::mutex mutex_;
    bool closed_ = false;
    int socket_ = -1;  // to the spawner; -1 when it could not be made
    pid_t spawner_ = 0;
    std::string broken_;  // why the spawner could not be made
};

// The started children, one slot each; the shell never waits for them.
struct ChildProcesses {
    std::optional<Child> engine;
    std::optional<Child> monitor;
    std::optional<Child> script_trader;
    std::optional<Child> native_trader;
    std::optional<Child> trader_monitor;
};

// The executable names of the four programs as the kill lists use them.
inline constexpr std::array<std::string_view, 4> program_image_names{"qorv-engine", "qorv-monitor", "qorv-trader",
                                                                     "qorv-trader-monitor"};

// Kills (SIGKILL) every process of this user whose executable file is named
// exactly `image_name`, and waits up to `settle_ms` for them to be gone.
// Failures are silent. Returns how many were signalled.
std::size_t kill_image(std::string_view image_name, int settle_ms = 2000);

// Leftovers before a start: engine, monitor, trader, trader monitor.
void kill_old_processes();
// At the end, in the reverse order.
void kill_all_children();

// Kills one child that the shell started and still holds (never waited
// for, so its id cannot have been reused).
void kill_child(const Child& child);

}  // namespace qorv::desktop
