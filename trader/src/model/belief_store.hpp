#pragma once
// The agents' learned state: the fill beliefs of buy and sell candidates,
// the T values per agent type, the interners that turn states and actions
// into small ids, what each live order was chosen on, and the orders that
// may still rest in the book.
//
// Tables are keyed by pairs of 32-bit ids packed into one 64-bit key, so a
// lookup hashes 8 bytes, and live in flat hash maps. The pair interners keep a dense cache in front of
// their map for the offsets a price grid actually uses: the decision step
// interns two pairs per candidate and per decision.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "data_interface/state_encoder.hpp"
#include "utility/id_map.hpp"

namespace qorv::trader {

template <class Sum>
struct BeliefEntryOf {
    float value = 0.0F;   // running mean, starting from the table's default
    Sum outcome_sum = 0;  // fills (0/1) for fill beliefs, profits for T values
    std::uint32_t visits = 0;
    std::uint32_t weight = 0;  // 1 for the starting value plus one per outcome learned
    bool operator==(const BeliefEntryOf&) const = default;
};
using BeliefEntry = BeliefEntryOf<std::int32_t>;
using TvalueEntry = BeliefEntryOf<float>;

constexpr std::uint64_t belief_key(std::uint32_t state_id, std::uint32_t action_id) noexcept {
    return (static_cast<std::uint64_t>(state_id) << 32) | action_id;
}

using BeliefTable = IdMap<BeliefEntry>;
using TvalueTable = IdMap<TvalueEntry>;

// Hands out ids 1, 2, 3, ... in order of first use; never reuses one.
class StateInterner {
public:
    std::uint32_t intern(const SysState& state);
    std::uint32_t next_id() const noexcept { return next_id_; }
    const SysState& state_of(std::uint32_t id) const { return reverse_[id - 1]; }

private:
    // Open addressing with linear probing, each slot holding its state, so a
    // lookup reads one slot where a node map divided by a prime and chased a
    // pointer; at most half full. Id 0 marks an empty slot.
    struct Slot {
        SysState state{};
        std::uint32_t id = 0;
    };
    static std::size_t hash(const SysState& s) noexcept;
    void grow();

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::vector<SysState> reverse_;
    std::uint32_t next_id_ = 1;
    // The state rarely changes between two decisions.
    SysState last_state_{};
    std::uint32_t last_id_ = 0;
};

using ActionPair = std::pair<std::int16_t, std::int16_t>;

class PairInterner {
public:
    // A pair already met in the dense range is one load away; anything else
    // goes through the map.
    std::uint32_t intern(ActionPair key) {
        const std::size_t slot = dense_slot(key);
        if (slot < dense_.size() && dense_[slot] != 0) return dense_[slot];
        return intern_new(key, slot);
    }
    std::uint32_t next_id() const noexcept { return next_id_; }
    ActionPair pair_of(std::uint32_t id) const { return reverse_[id - 1]; }

private:
    static constexpr int kDenseOffset = 64;   // offsets -64 ..= 64
    static constexpr int kDenseCodes = 128;   // codes 0 ..= 127
    static constexpr std::size_t kDenseSlots = static_cast<std::size_t>(2 * kDenseOffset + 1) * kDenseCodes;
    static constexpr std::size_t kNotDense = kDenseSlots;

    // The pair's place in the dense cache, kNotDense outside its range.
    static std::size_t dense_slot(ActionPair key) noexcept {
        if (key.first < -kDenseOffset || key.first > kDenseOffset || key.second < 0 || key.second >= kDenseCodes) {
            return kNotDense;
        }
        return static_cast<std::size_t>(key.first + kDenseOffset) * kDenseCodes + static_cast<std::size_t>(key.second);
    }
    std::uint32_t intern_new(ActionPair key, std::size_t slot);

    std::unordered_map<std::uint32_t, std::uint32_t> forward_;
    std::vector<ActionPair> reverse_;
    std::vector<std::uint32_t> dense_;  // 0 = not interned yet
    std::uint32_t next_id_ = 1;
};

// The keys a buy was chosen on: its state and miu_b action, and its state
// and T-value action.
struct BuyRecord {
    std::int32_t state = 0;
    std::int32_t action = 0;
    std::int32_t tvalue_state = 0;
    std::int32_t tvalue_action = 0;
    bool operator==(const BuyRecord&) const = default;
};

// A share's newest sell order and what it was chosen on. `withdrawn`: the
// order's resting time ran out and its withdrawal went out; should it end
// unfilled, that end teaches nothing (the agent did not wait for it).
struct SellRecord {
    std::int32_t state = 0;
    std::int32_t action = 0;
    std::uint64_t order_id = 0;
    bool withdrawn = false;
    bool operator==(const SellRecord&) const = default;
};

// The buy that brought a share to its owner.
struct Purchase {
    BuyRecord keys;
    double price = 0.0;
};

enum class MarketLimit : std::uint8_t { Limit, Market };
std::string_view to_text(MarketLimit v) noexcept;  // "l", "m"

struct PendingOrder {
    MarketLimit market_limit = MarketLimit::Limit;
    double price = 0.0;
    bool operator==(const PendingOrder&) const = default;
};

struct BeliefStore {
    std::vector<std::string> agent_types;
    BeliefTable miu_b;
    BeliefTable miu_s;
    std::unordered_map<std::string, TvalueTable> tvalue;
    std::unordered_map<std::string, float> tvalue_init;
    float miu_b_default = 1.0F;
    float miu_s_default = 1.0F;
    StateInterner state_ids;
    PairInterner action_keys;
    PairInterner tvalue_keys;
    IdMap<BuyRecord> buy_records;     // by buy order id
    IdMap<SellRecord> sell_records;   // by share index
    IdMap<Purchase> purchases;        // by share index
    // Every order the engine may still hold, from the moment it is sent
    // until the engine reports how it ended: a fill, an unfilled end, a
    // failed cancel, a failed market order or a refusal.
    IdMap<PendingOrder> pending_buys;
    IdMap<PendingOrder> pending_sells;
    // Orders whose withdrawal went out unanswered. The engine may refuse
    // it (no cancels while a call auction collects), and the order is then
    // still live; a refusal naming one of these refuses the withdrawal, not
    // the order.
    IdMap<std::monostate> withdrawing;
    // Live orders whose withdrawal was refused, or never answered, in the
    // order that happened: withdrawn again once the engine is seen taking
    // cancels.
    std::vector<std::uint64_t> withdraw_again;
    std::uint32_t order_seq = 1;
    bool practice = false;
    double tick_size = 1.0;
    std::int32_t tick_n = 5;
    // Handed over with the rest; no model rule reads them.
    std::int32_t max_q = 0;
    double action_prob_factor_buy = 0.0;
    double action_prob_factor_sell = 0.0;
};

BeliefStore belief_store_new(float miu_b_init_value, float miu_s_init_value,
                             const std::unordered_map<std::string, float>& tvalue_init,
                             const std::vector<std::string>& agent_types, float tick, std::int32_t tick_n,
                             std::int32_t max_q, double action_prob_factor_buy, double action_prob_factor_sell,
                             bool practice);

// Learn-mode update of one fill belief with outcome 1 (filled) or 0.
void update_miu_b(BeliefStore& beliefs, std::uint32_t state_id, std::uint32_t action_id, std::int32_t outcome);
void update_miu_s(BeliefStore& beliefs, std::uint32_t state_id, std::uint32_t action_id, std::int32_t outcome);

}  // namespace qorv::trader
