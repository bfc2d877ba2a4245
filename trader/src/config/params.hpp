#pragma once
// The trader's configuration as loaded from its TOML file: one plain record
// per section, members in the order the file's positional (array) form uses,
// names exactly as the file spells its keys (mixed case included).
//
// Members with a default carry it as their initialiser; required members get
// a neutral value that the reader always overwrites. Nothing writes to a
// record after it has been read, apart from the agent count that the main
// sequence settles before the model is built.
//
// This header stays free of the TOML library; the reader lives in
// trader_config.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace qorv::trader {

// Only the iteration order of `agent_type_list` ever reaches behaviour (every
// agent takes its first key), and nothing fixes that order.
using TextMap = std::unordered_map<std::string, std::string>;
using SingleMap = std::unordered_map<std::string, float>;

// ---- run and connection sections (every key required but the run's seed and
// length) ------------------------------------------------------------------

struct GeneralConfig {
    std::uint64_t agents = 0;
    // The file's duration; the one in force is passed to the run loop.
    double seconds = 0.0;
    double initial_currency = 0.0;
    std::uint32_t initial_stock_amount = 0;
    double market_price = 0.0;
    // Optional, and read by key only (the array form keeps its five
    // positions). The seed of every random draw of the run; absent, the run
    // draws one from the operating system's entropy and logs it.
    std::optional<std::uint64_t> seed;
    // The run's length in simulated ticks; 0 sets none. Used only when the
    // command line gives none.
    std::uint64_t ticks = 0;
    bool operator==(const GeneralConfig&) const = default;
};

// Each socket connects to "tcp://{host}:{port}".
struct EngineConfig {
    std::string host;
    std::uint16_t order_port = 0;
    std::uint16_t feedback_port = 0;
    std::uint16_t control_port = 0;
    bool operator==(const EngineConfig&) const = default;
};

// ---- model parameter sections (every key has a default) ---------------------

struct AgentParamsConfig {
    std::string agent_type = "M";  // kept; nothing reads it
    // Its keys are the agent type names. An empty map (written as {}) stays
    // empty; the default applies only when the key is absent.
    TextMap agent_type_list = {{"M", "M"}};
    std::int32_t lambda_rs = 240;
    std::int32_t lambda_b = 240;
    std::int32_t holding_time_min = 2400;
    std::int32_t holding_time_max = 4800;
    std::uint16_t buy_order_stay_time = 240;
    bool operator==(const AgentParamsConfig&) const = default;
};

struct BwParamsConfig {
    double BW_K = 0.01;
    double BW_OPP_K1 = 600.0;
    double BW_OPP_K2 = 600.0;
    bool operator==(const BwParamsConfig&) const = default;
};

// The satisfaction curve assumes SAT_d < SAT_c < SAT_b < SAT_a; the reader
// does not check it.
struct SwParamsConfig {
    double SW_K = 0.01;
    double HUR_K = 100.0;
    double SAT_a = -0.05;
    double SAT_b = -0.3;
    double SAT_c = -0.4;
    double SAT_d = -0.8;
    double SAT_B1 = -20.0;
    double SAT_B2 = 100.0;
    double SAT_B3 = -100.0;
    double SAT_K = 50.0;
    double SAT_L = 20.0;
    double OPP_K1 = 600.0;
    double OPP_K2 = 600.0;
    bool operator==(const SwParamsConfig&) const = default;
};

struct StrategyParamsConfig {
    float tick = 1.0F;
    std::uint64_t tick_N = 5;  // kept; nothing reads it (tick_n is the grid's)
    std::int32_t tick_n = 5;
    std::int32_t max_q = 101;  // kept; nothing reads it
    float miu_b_init = 1.0F;   // kept; nothing reads it
    float miu_s_init = 1.0F;   // kept; nothing reads it
    // Per agent type, the T value of a cell the type has not learned yet; a
    // type missing here uses 100.0.
    SingleMap Tvalue_init = {{"M", 100.0F}};
    bool tremble = false;                  // kept; nothing reads it
    double Action_Prob_Factor_Buy = 0.5;   // kept; nothing reads it
    double Action_Prob_Factor_Sell = 0.5;  // kept; nothing reads it
    bool operator==(const StrategyParamsConfig&) const = default;
};

// ---- remaining sections (every key has a default) -----------------------------

struct DataInterfaceConfig {
    std::uint64_t L_his_len = 2000;   // kept; nothing reads it
    std::uint64_t TR_his_len = 2000;  // kept; nothing reads it
    double init_Vt = 5000.0;
    double Vt_k = 0.01;
    std::int32_t lambda_Vt = 30;
    std::uint64_t length_of_sysstate = 6;  // kept; the state has six codes
    std::uint64_t recent_trade_max_len = 300;
    std::uint64_t recent_trade_max_tolerate_len = 500;
    std::string Vt_generation = "on_fly";  // kept; nothing reads it
    bool operator==(const DataInterfaceConfig&) const = default;
};

struct BeliefConfig {
    std::uint64_t initial_chunk_size = 1000000;  // kept; nothing reads it
    // Practice mode is on exactly when this is "practice".
    std::string write_belief_mode = "learn";
    float miu_b_init_value = 1.0F;
    float miu_s_init_value = 1.0F;
    bool operator==(const BeliefConfig&) const = default;
};

// The log filter is fixed before the file is read; `level` never changes it.
struct LoggingConfig {
    std::string level = "info";
    bool operator==(const LoggingConfig&) const = default;
};

// ---- the whole file ----------------------------------------------------------

// Sections in declaration order: when several required ones are missing,
// the first in this order is the one reported. All but `logging` are
// required.
struct TraderConfig {
    GeneralConfig general;
    EngineConfig engine;
    AgentParamsConfig agent_params;
    BwParamsConfig bw_params;
    SwParamsConfig sw_params;
    StrategyParamsConfig strategy_params;
    DataInterfaceConfig data_interface;
    BeliefConfig belief;
    LoggingConfig logging;
    bool operator==(const TraderConfig&) const = default;
};

}  // namespace qorv::trader
