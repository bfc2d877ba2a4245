#include "agents/actions.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace qorv::trader {

namespace {

constexpr std::string_view kDefaultType = "M";
constexpr float kMissingTypeTvalue = 100.0F;

std::uint32_t next_sequence(BeliefStore& beliefs) noexcept { return beliefs.order_seq++; }

std::uint16_t share_owner(const BaseModel& model, std::uint32_t share) noexcept {
    return share < model.shares.owner.size() ? model.shares.owner[share] : 0;
}

bool owns_share(const BaseModel& model, std::uint32_t agent, std::uint32_t share) noexcept {
    return share_owner(model, share) == static_cast<std::uint16_t>(agent);
}

// Whether the share's newest sell order may still be live at the engine. A
// share is offered once at a time: while the engine may still fill an
// earlier order (its withdrawal refused, as a call auction collecting takes
// no cancels, or not answered yet), a second one could sell the share twice.
// The scheduler withdraws a share's order before each review, so the
// withdrawal's answer has come, and the order is gone, by the time the
// review is taken whenever the engine takes cancels.
bool on_offer(const BeliefStore& beliefs, std::uint32_t share) noexcept {
    const SellRecord* rec = beliefs.sell_records.find(share);
    return rec != nullptr && beliefs.pending_sells.contains(rec->order_id);
}

// Notes that the order's withdrawal goes out; false when one already has and
// is not answered yet: an order is withdrawn once at a time.
bool start_withdrawal(BeliefStore& beliefs, std::uint64_t id) {
    return beliefs.withdrawing.try_emplace(id, {}).second;
}

void mark_action(BaseModel& model, std::uint32_t agent) noexcept {
    if (agent < model.last_action_time.size()) model.last_action_time[agent] = model.sim_time;
}

AgentOrder new_order(const BaseModel& model, std::uint64_t id, std::uint64_t trader, Side side, double price,
                     MarketLimit market_limit, std::uint64_t type_code) {
    AgentOrder o;
    o.order_id = id;
    o.trader_id = trader;
    o.side = side;
    o.price = price;
    o.market_limit = market_limit;
    o.timestamp = model.sim_time;
    o.order_type_code = type_code;
    return o;
}

// The ladder a consideration prices against: the live one, or, before any
// book has been seen, one level either side of Vt.
const PriceLadder& working_ladder(BaseModel& model) {
    if (!model.ladder.empty()) return model.ladder;
    // One ask at vt + 1 and one bid at vt - 1, 100 each, laid out as
    // ladder_from_lob lays them out; written in place to reuse the storage.
    PriceLadder& made_up = model.scratch.made_up;
    made_up.prices.assign({model.vt + 1.0, model.vt - 1.0});
    made_up.quantities.assign({-100, 100});
    return made_up;
}

// Builds the candidate grid around `reference` on the ladder's prices
// narrowed to single precision, into the reused scratch storage.
const ActionSpace& build_grid_on(BaseModel& model, const PriceLadder& ladder, double reference, bool buy_side) {
    DecisionScratch& s = model.scratch;
    s.ladder_prices.resize(ladder.prices.size());
    for (std::size_t i = 0; i < ladder.prices.size(); ++i) s.ladder_prices[i] = static_cast<float>(ladder.prices[i]);
    build_price_action_space(s.ladder_prices, ladder.quantities, reference,
                             static_cast<float>(model.beliefs.tick_size), model.beliefs.tick_n, buy_side, s.grid);
    return s.grid;
}

// The grid of a consideration, around the working ladder's mid price
// (`live_mid`, the live ladder's, as the caller worked it out); false when
// there is no reference price or no candidate.
bool build_grid(BaseModel& model, bool buy_side, std::optional<double> live_mid) {
    const PriceLadder& ladder = working_ladder(model);
    const std::optional<double> reference = &ladder == &model.ladder ? live_mid : ladder_mid(ladder);
    return reference && build_grid_on(model, ladder, *reference, buy_side).size() != 0;
}

float belief_value(const BeliefTable& table, std::uint64_t key, float fallback) {
    const BeliefEntry* e = table.find(key);
    return e == nullptr ? fallback : e->value;
}

std::optional<AgentOrder> buy_consideration(BaseModel& model, const SchedulerEvent& event, DecisionRng& rng) {
    const std::uint32_t agent = event.agent;
    const std::string_view type =
        agent < model.agent_type_of.size() ? std::string_view(model.agent_type_of[agent]) : kDefaultType;
    const std::optional<double> mid = ladder_mid(model.ladder);
    const double p = mid.value_or(model.vt);
    const BuyWillingness will = buy_willingness(model.willingness, p, model.vt);

    try_write_monitored(model.snapshot, [&](MonitorSnapshot& s) {
        s.bw_current = will.bw;
        s.mispricing = model.vt > 0.0 ? will.m : 0.0;
        if (model.buy_orders % 1000 == 0) push_phase_point(s, {s.mispricing, will.bw});
    });

    if (!(will.bw >= uniform01(rng))) {
        ++model.buy_will_fail;
        return std::nullopt;
    }
    ++model.buy_orders;
    mark_action(model, agent);
    try_write_monitored(model.snapshot, [&](MonitorSnapshot& s) {
        push_recent_event(s, RecentEvent{model.sim_time, "buy", agent, p, will.bw});
    });

    if (!build_grid(model, true, mid)) return std::nullopt;

    BeliefStore& beliefs = model.beliefs;
    DecisionScratch& s = model.scratch;
    const std::size_t n = s.grid.size();
    const std::uint32_t state = beliefs.state_ids.intern(model.sys_state);
    const auto type_table = beliefs.tvalue.find(std::string(type));
    const auto type_init = beliefs.tvalue_init.find(std::string(type));
    const float missing_value = type_init != beliefs.tvalue_init.end() ? type_init->second : kMissingTypeTvalue;
    s.action_ids.resize(n);
    s.tvalue_ids.resize(n);
    s.weights.resize(n);
    s.values.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int16_t k = s.grid.offsets[i];
        s.action_ids[i] = beliefs.action_keys.intern({k, s.grid.queue_codes[i]});
        s.tvalue_ids[i] = beliefs.tvalue_keys.intern({k, 0});
        s.weights[i] = belief_value(beliefs.miu_b, belief_key(state, s.action_ids[i]), beliefs.miu_b_default);
        float v = missing_value;
        if (type_table != beliefs.tvalue.end()) {
            if (const TvalueEntry* e = type_table->second.find(belief_key(state, s.tvalue_ids[i]))) v = e->value;
        }
        s.values[i] = v;
    }

    try_write_monitored(model.snapshot, [&](MonitorSnapshot& snap) {
        s.samples.assign(s.weights.begin(), s.weights.end());
        record_belief_sample(snap.miu_b_per_price, s.samples, agent, model.sys_state, !beliefs.practice);
        s.samples.assign(s.values.begin(), s.values.end());
        record_belief_sample(snap.tvalue_per_price, s.samples, agent, model.sys_state, !beliefs.practice);
    });

    const std::size_t j = choose_candidate(s.weights, s.values, will.bw, uniform01(rng), s.probabilities);
    const auto state_key = static_cast<std::int32_t>(state);
    const std::uint64_t id = make_order_id(agent, model.sim_time, 0, next_sequence(beliefs));
    beliefs.buy_records.insert_or_assign(id, BuyRecord{state_key, static_cast<std::int32_t>(s.action_ids[j]), state_key,
                                                       static_cast<std::int32_t>(s.tvalue_ids[j])});
    const auto price = static_cast<double>(s.grid.prices[j]);
    beliefs.pending_buys.insert_or_assign(id, PendingOrder{MarketLimit::Limit, price});
    ++model.order_counter;
    model.scheduler.alloc_buy_slot(id, model.config.agent_params.buy_order_stay_time);
    return new_order(model, id, agent, Side::Buy, price, MarketLimit::Limit, 0);
}

// Forgets the share's earlier sell order, which is no longer on offer (a
// market sell the book could not fill leaves its entry until it expires).
void drop_earlier_sell(BeliefStore& beliefs, std::uint32_t share) {
    if (const SellRecord* rec = beliefs.sell_records.find(share)) beliefs.pending_sells.erase(rec->order_id);
}

std::optional<AgentOrder> sell_consideration(BaseModel& model, const SchedulerEvent& event, DecisionRng& rng) {
    if (!event.share) return std::nullopt;
    const std::uint32_t agent = event.agent;
    const std::uint32_t share = *event.share;
    if (!owns_share(model, agent, share) || on_offer(model.beliefs, share)) return std::nullopt;
    const double b = share < model.shares.buy_price.size() ? static_cast<double>(model.shares.buy_price[share]) : 0.0;
    const auto held = event.held_for ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*event.held_for)) : 0;
    const std::optional<double> mid = ladder_mid(model.ladder);
    const double x = mid.value_or(model.vt);
    const double sw = sell_willingness(model.willingness, x, model.vt, b, held);

    if (!(sw >= uniform01(rng))) {
        ++model.sell_will_fail;
        return std::nullopt;
    }
    ++model.sell_orders;
    mark_action(model, agent);
    try_write_monitored(model.snapshot, [&](MonitorSnapshot& s) {
        s.sw_current = sw;
        push_recent_event(s, RecentEvent{model.sim_time, "sell", agent, x, sw});
    });

    if (!build_grid(model, false, mid)) return std::nullopt;

    BeliefStore& beliefs = model.beliefs;
    DecisionScratch& s = model.scratch;
    const std::size_t n = s.grid.size();
    const std::uint32_t state = beliefs.state_ids.intern(model.sys_state);
    const auto paid = static_cast<float>(b);
    s.action_ids.resize(n);
    s.weights.resize(n);
    s.values.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        s.action_ids[i] = beliefs.action_keys.intern({s.grid.offsets[i], s.grid.queue_codes[i]});
        s.weights[i] = belief_value(beliefs.miu_s, belief_key(state, s.action_ids[i]), beliefs.miu_s_default);
        s.values[i] = s.grid.prices[i] - paid;
    }

    try_write_monitored(model.snapshot, [&](MonitorSnapshot& snap) {
        s.samples.assign(s.weights.begin(), s.weights.end());
        record_belief_sample(snap.miu_s_per_price, s.samples, agent, model.sys_state, !beliefs.practice);
    });

    const std::size_t j = choose_candidate(s.weights, s.values, sw, uniform01(rng), s.probabilities);
    const std::uint64_t id = make_order_id(agent, model.sim_time, share, next_sequence(beliefs));
    drop_earlier_sell(beliefs, share);
    beliefs.sell_records.insert_or_assign(
        share, SellRecord{static_cast<std::int32_t>(state), static_cast<std::int32_t>(s.action_ids[j]), id});
    const auto price = static_cast<double>(s.grid.prices[j]);
    beliefs.pending_sells.insert_or_assign(id, PendingOrder{MarketLimit::Limit, price});
    ++model.order_counter;
    model.scheduler.alloc_sell_slot(id, share, model.config.agent_params.buy_order_stay_time);
    return new_order(model, id, agent, Side::Sell, price, MarketLimit::Limit, 0);
}

std::optional<AgentOrder> aggressive_sell(BaseModel& model, const SchedulerEvent& event) {
    if (!event.share) return std::nullopt;
    const std::uint32_t agent = event.agent;
    const std::uint32_t share = *event.share;
    if (!owns_share(model, agent, share) || on_offer(model.beliefs, share)) return std::nullopt;

    std::int64_t depth = 0;
    for (const std::int32_t q : model.ladder.quantities) {
        if (q > 0) depth += q;
    }
    BeliefStore& beliefs = model.beliefs;
    drop_earlier_sell(beliefs, share);
    // Numbered like every other order: a fixed low byte would repeat the id
    // of a sell of the same share earlier in the tick.
    const std::uint64_t id = make_order_id(agent, model.sim_time, share, next_sequence(beliefs));

    PendingOrder pending{MarketLimit::Market, 0.0};
    if (depth < 1) {
        const double reference = ladder_mid(model.ladder).value_or(5000.0);
        // The sell candidates of the live ladder, as sell_candidates gives
        // them, without building the record list.
        const ActionSpace& grid = build_grid_on(model, model.ladder, reference, false);
        double price = reference + beliefs.tick_size;
        for (std::size_t i = 0; i < grid.size(); ++i) {
            if (grid.offsets[i] >= 0) {
                price = static_cast<double>(grid.prices[i]);
                break;
            }
        }
        pending = PendingOrder{MarketLimit::Limit, price};
    }
    beliefs.pending_sells.insert_or_assign(id, pending);
    beliefs.sell_records.insert_or_assign(share, SellRecord{0, 0, id});
    ++model.order_counter;
    ++model.aggressive_sell;
    model.scheduler.alloc_sell_slot(id, share, model.config.agent_params.buy_order_stay_time);
    return new_order(model, id, agent, Side::Sell, pending.price, pending.market_limit, 0);
}

std::optional<AgentOrder> cancel_buy(BaseModel& model, const SchedulerEvent& event) {
    if (!event.order_id) return std::nullopt;
    const std::uint64_t id = *event.order_id;
    BeliefStore& beliefs = model.beliefs;
    if (!beliefs.buy_records.contains(id)) return std::nullopt;
    const PendingOrder* pending = beliefs.pending_buys.find(id);
    if (pending == nullptr) {
        beliefs.buy_records.erase(id);
        return std::nullopt;
    }
    // Record and pending entry stay until the engine reports how the order
    // ended.
    if (!start_withdrawal(beliefs, id)) return std::nullopt;
    const AgentOrder order =
        new_order(model, id, order_id_agent(id), Side::Buy, pending->price, pending->market_limit, 1);
    ++model.order_counter;
    ++model.cancel_buy;
    try_write_monitored(model.snapshot, [&](MonitorSnapshot& s) {
        push_recent_event(s, RecentEvent{model.sim_time, "cancel", event.agent, 0.0, 0.0});
    });
    return order;
}

std::optional<AgentOrder> cancel_sell(BaseModel& model, const SchedulerEvent& event) {
    BeliefStore& beliefs = model.beliefs;
    if (event.order_id) {
        // The resting time ran out. The order stays known until the engine
        // reports how it ended; its record only learns nothing from an
        // unfilled end.
        const std::uint64_t id = *event.order_id;
        const PendingOrder* pending = beliefs.pending_sells.find(id);
        if (pending == nullptr || !start_withdrawal(beliefs, id)) return std::nullopt;
        ++model.order_counter;
        ++model.cancel_sell;
        SellRecord* rec = beliefs.sell_records.find(order_id_share(id));
        if (rec != nullptr && rec->order_id == id) rec->withdrawn = true;
        return new_order(model, id, order_id_agent(id), Side::Sell, pending->price, pending->market_limit, 1);
    }
    if (!event.share) return std::nullopt;
    const SellRecord* rec = beliefs.sell_records.find(*event.share);
    if (rec == nullptr) return std::nullopt;
    const std::uint64_t id = rec->order_id;
    const PendingOrder* pending = beliefs.pending_sells.find(id);
    if (pending == nullptr) {
        beliefs.sell_records.erase(*event.share);
        return std::nullopt;
    }
    if (!start_withdrawal(beliefs, id)) return std::nullopt;
    ++model.order_counter;
    ++model.cancel_sell;
    return new_order(model, id, event.agent, Side::Sell, pending->price, pending->market_limit, 1);
}

}  // namespace

std::string_view to_text(Side side) noexcept { return side == Side::Sell ? "s" : "b"; }

std::uint64_t make_order_id(std::uint32_t agent, std::uint64_t sim_time, std::uint32_t share,
                            std::uint32_t sequence) noexcept {
    return (static_cast<std::uint64_t>(agent & 0x7FFF) << 48) | ((sim_time & 0xFFFFFF) << 24) |
           (static_cast<std::uint64_t>(share & 0xFFFF) << 8) | (sequence & 0xFF);
}

std::size_t choose_candidate(std::span<const float> w, std::span<const float> v, double willingness, double r,
                             std::vector<double>& p) {
    const std::size_t n = w.size();
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    // NaN is passed over: every comparison with it is false.
    for (const float x : v) {
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    const float range = hi - lo;
    const bool flat = std::fabs(range) < 1e-10F;

    // An eager agent (willingness near 1) follows its fill beliefs; a
    // reluctant one concentrates on the best-valued candidates.
    double beta = std::numeric_limits<double>::infinity();
    if (willingness >= 1.0) {
        beta = 0.0;
    } else if (willingness > 0.0) {
        beta = std::log(willingness) / -std::numbers::ln2;
    }

    p.resize(n);
    double sum = 0.0;
    // Candidates often share a value (all of them on a flat grid, runs of
    // unlearned T values), and the same u gives the same factor.
    double last_u = std::numeric_limits<double>::quiet_NaN();
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = flat ? 1.0 : static_cast<double>(v[i] - lo) / static_cast<double>(range) - 1.0;
        if (!(u == last_u)) {
            e = std::exp(beta * u);
            if (e == std::numeric_limits<double>::infinity()) e = 1e300;
            last_u = u;
        }
        p[i] = static_cast<double>(w[i]) * e;
        sum += p[i];
    }
    if (sum == 0.0) {
        for (double& x : p) x = 1.0 / static_cast<double>(n);
    } else {
        for (double& x : p) x /= sum;
    }
    double running = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        running += p[i];
        if (running > r) return i;
    }
    return n - 1;
}

std::optional<AgentOrder> agent_step(BaseModel& model, const SchedulerEvent& event, DecisionRng& rng) {
    ++model.events_total;
    switch (event.kind) {
    case EventKind::BuyWake: return buy_consideration(model, event, rng);
    case EventKind::SellWake: return sell_consideration(model, event, rng);
    case EventKind::AggressiveSell: return aggressive_sell(model, event);
    case EventKind::CancelBuy: return cancel_buy(model, event);
    case EventKind::CancelSell: return cancel_sell(model, event);
    case EventKind::VtChange: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qorv::trader
