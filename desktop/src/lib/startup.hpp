#pragma once
// The start-up sequence: steps 0 to 7 that bring the system up in order,
// shown on the splash page of window "main" and written to the log file.
#include "lib/config.hpp"
#include "lib/window_host.hpp"
#include "process/process.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qorv::desktop {

// What the sequence does to the world beyond its windows, replaceable so
// that tests neither wait the fixed pauses nor kill programs by name.
struct StartupHooks {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> kill_old_processes;
    // Told of the script trader once it runs, so that the shell can stop
    // it at the end.
    std::function<void(const Child&)> script_trader_started;
    // Every start goes through it; the shell closes it when it stops.
    std::shared_ptr<SpawnGate> spawn_gate = std::make_shared<SpawnGate>();
    std::string log_path = "qorv-desktop.log";
};

StartupHooks real_startup_hooks();

inline constexpr const char* main_window_label = "main";
inline constexpr const char* trader_window_label = "trader";

// Runs once on the start-up thread; reports every failure itself (splash
// status, log file, standard error) and leaves started programs running.
void startup_sequence(WindowHost& host, Config config, StartupHooks hooks = real_startup_hooks());

// The static directory of the trader monitor, derived from the engine
// monitor's.
std::string trader_static_dir(const Config& config);

// The value of PYTHONPATH for the script trader: the configured library
// path, then the shell's own value when it has a usable one.
std::string script_python_path(const std::string& sdk_path, const char* inherited);

}  // namespace qorv::desktop
