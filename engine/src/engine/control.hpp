#pragma once
// Applying control commands to the engine; every command is answered with
// exactly one response.
#include "messages/control_command.hpp"

namespace qorv::engine {

struct Engine;

// Applies the command, sends its response and returns true exactly when the
// command was Start (the start loop then enters the main loop).
bool handle_control_command(Engine& engine, ControlCommand command);

}  // namespace qorv::engine
