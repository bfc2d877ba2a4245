#pragma once
// The life of the desktop program: configuration, windows, the start-up
// thread, and the stop of every child when the main window closes, a stop
// signal arrives or the display goes away.
#include "lib/config.hpp"

#include <string>

namespace qorv::desktop {

// Finds and loads the configuration, builds the windows, runs the event
// loop; the shell reads no command-line arguments. Ends the process itself:
// 1 on a configuration error or when no display can be opened, 0 when the
// main window closes, the event loop ends or SIGINT, SIGTERM or SIGHUP
// arrives, after stopping the programs; 1 when the display goes away, also
// after stopping them; 128 + the signal's number when a second signal cuts
// that stop short. Should the shell die without its stop, its programs end
// on their own (SpawnGate).
void run();

// Found, loaded and resolved; or the two error lines' texts.
struct LoadedConfig {
    std::string path;
    Config config;
};
Result<LoadedConfig, std::pair<std::string, std::string>> locate_and_load_config(const std::string& program_path);

// The path of the running program, or empty when the platform cannot tell.
std::string own_program_path();

// Asks a running engine to stop, so that an open recording run is closed
// before the engine is killed; nothing when the control port is free.
void stop_engine_gracefully(const Config& config);

}  // namespace qorv::desktop
