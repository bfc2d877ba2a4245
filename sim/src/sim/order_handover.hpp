#pragma once
// An agent's order as the engine takes it, handed over without MessagePack:
// exactly the item the engine's order intake decodes from the bytes the
// trader's bridge writes for that order (the tests compare the two for
// every kind of order), at none of the cost of writing and reading them.
#include "agents/actions.hpp"
#include "messages/order_message.hpp"

namespace qorv::sim {

engine::OrderInput engine_order(const trader::AgentOrder& order) noexcept;

}  // namespace qorv::sim
