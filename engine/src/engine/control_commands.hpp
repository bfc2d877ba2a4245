#pragma once
// The bodies of the control commands other than the lifecycle four (which
// stay beside the dispatch in control.cpp) and the two whose documents are
// read elsewhere (SetSchedule, SetSubscription). Each applies its command
// and sends exactly one response through the engine's EngineIo; whatever a
// command does after answering (a forced monitoring update, bringing a set
// subscription into line) happens after the response has gone.
#include <string>
#include <string_view>

#include "messages/control_command.hpp"

namespace qorv::engine {

struct Engine;

void apply_command(Engine& engine, const cmd::Reset& command);
void apply_command(Engine& engine, const cmd::ClearLobImmediate& command);
void apply_command(Engine& engine, const cmd::ClearLobAfterDrain& command);
void apply_command(Engine& engine, const cmd::SetSpeed& command);
void apply_command(Engine& engine, const cmd::SetFeedbackFreq& command);
void apply_command(Engine& engine, const cmd::SetFeedbackContent& command);
void apply_command(Engine& engine, const cmd::SetLobDepth& command);
void apply_command(Engine& engine, const cmd::SetMonitorInterval& command);
void apply_command(Engine& engine, const cmd::SetMonitorEnabled& command);
void apply_command(Engine& engine, const cmd::SetPersistence& command);
void apply_command(Engine& engine, const cmd::SetPriceMode& command);
void apply_command(Engine& engine, const cmd::SetIntakeMode& command);
void apply_command(Engine& engine, const cmd::SetFeedbackNOrders& command);
void apply_command(Engine& engine, const cmd::SetFeedbackIntervalMs& command);
void apply_command(Engine& engine, const cmd::SetPersistenceFlushPolicy& command);
void apply_command(Engine& engine, const cmd::SetPersistenceOverflowPolicy& command);
void apply_command(Engine& engine, const cmd::FlushPersistence& command);
void apply_command(Engine& engine, const cmd::GetStatus& command);
void apply_command(Engine& engine, const cmd::GetConfig& command);

// The lower-case form under which SetPriceMode and SetFeedbackFreq compare
// a name. Only A-Z change: every name they accept is ASCII without a `k`,
// and the only other characters whose lower case is pure ASCII (the Kelvin
// sign, to `k`) could never complete one of them, so full Unicode
// lower-casing would accept and refuse exactly the same texts.
std::string lowercase_name(std::string_view text);

}  // namespace qorv::engine
