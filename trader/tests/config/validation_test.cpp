/*
 * Runs check_runnable over two tables of configurations: one where each entry must be refused with
 * an exact message, one where each must be accepted. An entry holds a function that edits a config
 * in place, and both loops hand it a fresh baseline from runnable(), so no edit carries over to
 * the next entry. The two tables belong together: the first mostly steps just past a limit, the
 * second stands on it, so moving a limit means changing both.
 */
#include "config/validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace qorv::trader {
namespace {

// The baseline must itself pass check_runnable, or a refusal could come from something other than
// the entry's own edit. Sections not assigned here keep what TraderConfig's default construction
// gives them.
TraderConfig runnable() {
    TraderConfig config;
    // The values are positional, so a change to the order of GeneralConfig's members has to be
    // carried over here.
    config.general = GeneralConfig{200, 30.0, 100000.0, 1, 5000.0, std::nullopt, 0};
    config.engine = EngineConfig{"127.0.0.1", 5555, 5556, 5558};
    return config;
}

struct Case {
    const char* name;
    // Edits the config through the reference; an empty lambda leaves the baseline as it is.
    std::function<void(TraderConfig&)> change;
    std::string refusal;  // empty: runs
};

TEST(StartupChecks, each_refusal_names_its_key) {
    const std::vector<Case> cases = {
        {"too many agents", [](TraderConfig& c) { c.general.agents = 32769; },
         "Invalid config: general.agents = 32769: at most 32768 agents"},
        {"far too many agents", [](TraderConfig& c) { c.general.agents = std::numeric_limits<std::uint64_t>::max(); },
         "Invalid config: general.agents = 18446744073709551615: at most 32768 agents"},
        {"shares of 65536",
         [](TraderConfig& c) {
             // 256 x 256 = 65536 is one share over the limit, and also the first product that
             // would wrap to 0 in 16 bits.
             c.general.agents = 256;
             c.general.initial_stock_amount = 256;
         },
         "Invalid config: general.initial_stock_amount = 256: 256 agents x 256 shares = 65536 shares; at most 65535 "
         "shares are supported"},
        {"stock above 65535 with no agents",
         [](TraderConfig& c) {
             // With no agents the product is 0 and could not exceed the limit, so the amount is
             // also held to 65535 by itself, and the message has no multiplication.
             c.general.agents = 0;
             c.general.initial_stock_amount = 65536;
         },
         "Invalid config: general.initial_stock_amount = 65536: at most 65535 shares are supported"},
        {"largest stock with many agents is a share refusal",
         [](TraderConfig& c) {
             // 32768 is the highest agent count allowed, so the refusal falls to the shares. The
             // product in the message needs more than 32 bits.
             c.general.agents = 32768;
             c.general.initial_stock_amount = std::numeric_limits<std::uint32_t>::max();
         },
         "Invalid config: general.initial_stock_amount = 4294967295: 32768 agents x 4294967295 shares = "
         "140737488322560 shares; at most 65535 shares are supported"},
        {"ten shares each for the desktop's 10000 agents",
         [](TraderConfig& c) {
             c.general.agents = 10000;
             c.general.initial_stock_amount = 10;
         },
         "Invalid config: general.initial_stock_amount = 10: 10000 agents x 10 shares = 100000 shares; at most 65535 "
         "shares are supported"},
        {"holding_time_min of 0", [](TraderConfig& c) { c.agent_params.holding_time_min = 0; },
         "Invalid config: agent_params.holding_time_min = 0: at least 1"},
        {"negative holding_time_min", [](TraderConfig& c) { c.agent_params.holding_time_min = -5; },
         "Invalid config: agent_params.holding_time_min = -5: at least 1"},
        {"tick_N above 32767", [](TraderConfig& c) { c.strategy_params.tick_N = 32768; },
         "Invalid config: strategy_params.tick_N = 32768: from 0 to 32767"},
        {"tick of 0", [](TraderConfig& c) { c.strategy_params.tick = 0.0F; },
         "Invalid config: strategy_params.tick = 0: a finite number above 0"},
        {"negative tick", [](TraderConfig& c) { c.strategy_params.tick = -0.5F; },
         "Invalid config: strategy_params.tick = -0.5: a finite number above 0"},
        {"infinite tick", [](TraderConfig& c) { c.strategy_params.tick = std::numeric_limits<float>::infinity(); },
         "Invalid config: strategy_params.tick = inf: a finite number above 0"},
        {"NaN tick", [](TraderConfig& c) { c.strategy_params.tick = std::numeric_limits<float>::quiet_NaN(); },
         "Invalid config: strategy_params.tick = NaN: a finite number above 0"},
        {"infinite init_Vt",
         [](TraderConfig& c) { c.data_interface.init_Vt = -std::numeric_limits<double>::infinity(); },
         "Invalid config: data_interface.init_Vt = -inf: a finite number"},
        {"NaN init_Vt", [](TraderConfig& c) { c.data_interface.init_Vt = std::numeric_limits<double>::quiet_NaN(); },
         "Invalid config: data_interface.init_Vt = NaN: a finite number"},
        {"lambda_b of 0", [](TraderConfig& c) { c.agent_params.lambda_b = 0; },
         "Invalid config: agent_params.lambda_b = 0: above 0"},
        {"negative lambda_rs", [](TraderConfig& c) { c.agent_params.lambda_rs = -1; },
         "Invalid config: agent_params.lambda_rs = -1: above 0"},
        {"lambda_Vt of 0", [](TraderConfig& c) { c.data_interface.lambda_Vt = 0; },
         "Invalid config: data_interface.lambda_Vt = 0: above 0"},
        {"the first refusal in the checking order wins",
         [](TraderConfig& c) {
             // Two keys are bad here, yet the message names just the agents: one refusal is
             // reported, not a list.
             c.general.agents = 40000;
             c.agent_params.lambda_b = 0;
         },
         "Invalid config: general.agents = 40000: at most 32768 agents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraderConfig config = runnable();
        c.change(config);
        const Result<void, std::string> checked = check_runnable(config);
        // Stops the test when a config is accepted, since the next line reads an error that would
        // not exist.
        ASSERT_FALSE(checked);
        // Compares the whole text, so rewording a message or formatting its number differently
        // fails here too.
        EXPECT_EQ(checked.error(), c.refusal);
    }
}

TEST(StartupChecks, limits_themselves_are_runnable) {
    const std::vector<Case> cases = {
        {"the shipped defaults", [](TraderConfig&) {}, ""},
        {"32768 agents with one share each",
         [](TraderConfig& c) {
             // 32768 x 1 = 32768 stays well under 65535 shares, so only the agent limit is
             // reached.
             c.general.agents = 32768;
             c.general.initial_stock_amount = 1;
         },
         ""},
        {"the desktop's 10000 agents with one share each",
         [](TraderConfig& c) {
             c.general.agents = 10000;
             c.general.initial_stock_amount = 1;
         },
         ""},
        {"65535 shares",
         [](TraderConfig& c) {
             // 5 x 13107 = 65535, exactly the share limit.
             c.general.agents = 5;
             c.general.initial_stock_amount = 13107;
         },
         ""},
        {"one agent with 65535 shares",
         [](TraderConfig& c) {
             // Reaches the limit on the amount and the limit on the product at once.
             c.general.agents = 1;
             c.general.initial_stock_amount = 65535;
         },
         ""},
        {"no agents: holding_time_min is not consulted",
         [](TraderConfig& c) {
             // The same 0 is refused in the other table, where the baseline's agents are kept.
             c.general.agents = 0;
             c.agent_params.holding_time_min = 0;
         },
         ""},
        {"holding_time_min of 1", [](TraderConfig& c) { c.agent_params.holding_time_min = 1; }, ""},
        {"tick_N of 32767 and 0", [](TraderConfig& c) { c.strategy_params.tick_N = 32767; }, ""},
        {"the smallest positive tick",
         [](TraderConfig& c) { c.strategy_params.tick = std::numeric_limits<float>::denorm_min(); }, ""},
        {"rates of 1 and a negative Vt start",
         [](TraderConfig& c) {
             c.agent_params.lambda_b = 1;
             c.agent_params.lambda_rs = 1;
             c.data_interface.lambda_Vt = 1;
             // The starting value has to be finite but, unlike the rates, not above 0.
             c.data_interface.init_Vt = -5.0;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraderConfig config = runnable();
        c.change(config);
        const Result<void, std::string> checked = check_runnable(config);
        // The error is read only when the expectation fails, which is when there is one; the
        // remaining entries still run.
        EXPECT_TRUE(checked) << checked.error();
    }
}

}  // namespace
}  // namespace qorv::trader
