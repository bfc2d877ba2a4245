#include "messages/feedback_message.hpp"

#include <array>
#include <cstddef>

#include "common/msgpack_writer.hpp"

namespace qorv::engine {

std::string_view removal_reason_name(RemovalReason reason) noexcept {
    switch (reason) {
        case RemovalReason::Filled: return "Filled";
        case RemovalReason::Cancelled: return "Cancelled";
        case RemovalReason::MarketFailed: return "MarketFailed";
        case RemovalReason::SessionEnd: return "SessionEnd";
    }
    return "Filled";
}

namespace {

// A map key as its finished bytes (fixstr header and text), built at compile
// time so that writing it is one append instead of a header decision and two.
template <std::size_t N>
struct Key {
    static_assert(N - 1 <= 31, "keys are fixstr");
    std::array<std::uint8_t, N> bytes{};
    constexpr Key(const char (&text)[N]) {
        bytes[0] = static_cast<std::uint8_t>(0xA0 | (N - 1));
        for (std::size_t i = 0; i + 1 < N; ++i) bytes[i + 1] = static_cast<std::uint8_t>(text[i]);
    }
};

// The output buffer with its writer; fixed texts go in whole.
struct Out {
    std::vector<std::uint8_t>& bytes;
    MsgpackWriter w{bytes};

    template <Key K>
    void str() {
        bytes.insert(bytes.end(), K.bytes.begin(), K.bytes.end());
    }
};

void write_f64_list(Out& o, const std::vector<double>& values) {
    o.w.write_array_header(static_cast<std::uint32_t>(values.size()));
    for (double v : values) o.w.write_f64(v);
}

void write_uint_list(Out& o, const std::vector<std::uint64_t>& values) {
    o.w.write_array_header(static_cast<std::uint32_t>(values.size()));
    for (std::uint64_t v : values) o.w.write_uint(v);
}

void write_snapshot(Out& o, const LobSnapshot& s) {
    o.w.write_map_header(7);
    o.str<"stock_id">();
    o.w.write_uint(s.stock_id);
    o.str<"timestamp">();
    o.w.write_uint(s.timestamp);
    o.str<"sequence">();
    o.w.write_uint(s.sequence);
    o.str<"bid_prices">();
    write_f64_list(o, s.bid_prices);
    o.str<"bid_qtys">();
    write_uint_list(o, s.bid_qtys);
    o.str<"ask_prices">();
    write_f64_list(o, s.ask_prices);
    o.str<"ask_qtys">();
    write_uint_list(o, s.ask_qtys);
}

void write_change(Out& o, const LobChange& c) {
    o.w.write_map_header(1);
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, change::Add>) {
                o.str<"Add">();
                o.w.write_map_header(4);
            } else if constexpr (std::is_same_v<V, change::Remove>) {
                o.str<"Remove">();
                o.w.write_map_header(5);
            } else {
                o.str<"Modify">();
                o.w.write_map_header(4);
            }
            o.str<"side">();
            o.w.write_str(side_name(v.side));
            o.str<"price">();
            o.w.write_f64(v.price);
            if constexpr (std::is_same_v<V, change::Modify>) {
                o.str<"quantity_delta">();
                o.w.write_int(v.quantity_delta);
            } else {
                o.str<"quantity">();
                o.w.write_uint(v.quantity);
            }
            o.str<"order_id">();
            o.w.write_uint(v.order_id);
            if constexpr (std::is_same_v<V, change::Remove>) {
                o.str<"reason">();
                o.w.write_str(removal_reason_name(v.reason));
            }
        },
        c);
}

void write_delta(Out& o, const LobDelta& d) {
    o.w.write_map_header(4);
    o.str<"stock_id">();
    o.w.write_uint(d.stock_id);
    o.str<"timestamp">();
    o.w.write_uint(d.timestamp);
    o.str<"sequence">();
    o.w.write_uint(d.sequence);
    o.str<"changes">();
    o.w.write_array_header(static_cast<std::uint32_t>(d.changes.size()));
    for (const LobChange& c : d.changes) write_change(o, c);
}

void write_trade(Out& o, const TradeRecordRow& t) {
    o.w.write_map_header(12);
    o.str<"sequence">();
    o.w.write_uint(t.sequence);
    o.str<"trade_id">();
    o.w.write_uint(t.trade_id);
    o.str<"stock_id">();
    o.w.write_uint(t.stock_id);
    o.str<"price">();
    o.w.write_f64(t.price);
    o.str<"quantity">();
    o.w.write_uint(t.quantity);
    o.str<"buyer_id">();
    o.w.write_uint(t.buyer_id);
    o.str<"seller_id">();
    o.w.write_uint(t.seller_id);
    o.str<"buyer_order_id">();
    o.w.write_uint(t.buyer_order_id);
    o.str<"seller_order_id">();
    o.w.write_uint(t.seller_order_id);
    o.str<"aggressor_side">();
    o.w.write_uint(t.aggressor_side);
    o.str<"result_code">();
    o.w.write_int(t.result_code);
    o.str<"timestamp">();
    o.w.write_uint(t.timestamp);
}

void write_stats(Out& o, const FeedbackStats& s) {
    o.w.write_map_header(11);
    o.str<"trades_limit_limit">();
    o.w.write_uint(s.trades_limit_limit);
    o.str<"trades_limit_market">();
    o.w.write_uint(s.trades_limit_market);
    o.str<"trades_market_limit">();
    o.w.write_uint(s.trades_market_limit);
    o.str<"cancels_success">();
    o.w.write_uint(s.cancels_success);
    o.str<"cancels_failed">();
    o.w.write_uint(s.cancels_failed);
    o.str<"market_orders_failed">();
    o.w.write_uint(s.market_orders_failed);
    o.str<"aggressor_buy">();
    o.w.write_uint(s.aggressor_buy);
    o.str<"aggressor_sell">();
    o.w.write_uint(s.aggressor_sell);
    o.str<"total_volume">();
    o.w.write_uint(s.total_volume);
    o.str<"total_orders_processed">();
    o.w.write_uint(s.total_orders_processed);
    o.str<"sum_price_qty">();
    o.w.write_uint(s.sum_price_qty);
}

void write_rejection(Out& o, const Rejection& r) {
    o.w.write_map_header(5);
    o.str<"order_id">();
    o.w.write_uint(r.order_id);
    o.str<"trader_id">();
    o.w.write_uint(r.trader_id);
    o.str<"reason">();
    o.w.write_uint(r.reason);
    o.str<"original_timestamp">();
    o.w.write_uint(r.original_timestamp);
    o.str<"rejected_at">();
    o.w.write_uint(r.rejected_at);
}

void write_indicative(Out& o, const Indicative& i) {
    o.w.write_map_header(5);
    o.str<"stock_id">();
    o.w.write_uint(i.stock_id);
    o.str<"timestamp">();
    o.w.write_uint(i.timestamp);
    o.str<"indicative_price">();
    if (i.indicative_price) {
        o.w.write_f64(*i.indicative_price);
    } else {
        o.w.write_nil();
    }
    o.str<"indicative_volume">();
    o.w.write_uint(i.indicative_volume);
    o.str<"pool_order_count">();
    o.w.write_uint(i.pool_order_count);
}

template <class T, class F>
void write_optional(Out& o, const std::optional<T>& value, F&& write_value) {
    if (value) {
        write_value(o, *value);
    } else {
        o.w.write_nil();
    }
}

}  // namespace

void encode_feedback_message(const FeedbackMessage& m, std::vector<std::uint8_t>& out) {
    Out o{out};
    o.w.write_map_header(11);
    o.str<"stock_id">();
    o.w.write_uint(m.stock_id);
    o.str<"timestamp">();
    o.w.write_uint(m.timestamp);
    o.str<"sequence">();
    o.w.write_uint(m.sequence);
    o.str<"lob_snapshot">();
    write_optional(o, m.lob_snapshot, write_snapshot);
    o.str<"lob_delta">();
    write_optional(o, m.lob_delta, write_delta);
    o.str<"trades">();
    write_optional(o, m.trades, [](Out& oo, const std::vector<TradeRecordRow>& trades) {
        oo.w.write_array_header(static_cast<std::uint32_t>(trades.size()));
        for (const auto& t : trades) write_trade(oo, t);
    });
    o.str<"best_bid">();
    write_optional(o, m.best_bid, [](Out& oo, double v) { oo.w.write_f64(v); });
    o.str<"best_ask">();
    write_optional(o, m.best_ask, [](Out& oo, double v) { oo.w.write_f64(v); });
    o.str<"stats">();
    write_optional(o, m.stats, write_stats);
    o.str<"rejections">();
    write_optional(o, m.rejections, [](Out& oo, const std::vector<Rejection>& rejections) {
        oo.w.write_array_header(static_cast<std::uint32_t>(rejections.size()));
        for (const auto& r : rejections) write_rejection(oo, r);
    });
    o.str<"indicative">();
    write_optional(o, m.indicative, write_indicative);
}

void encode_lob_snapshot(const LobSnapshot& snapshot, std::vector<std::uint8_t>& out) {
    Out o{out};
    write_snapshot(o, snapshot);
}

void encode_indicative(const Indicative& indicative, std::vector<std::uint8_t>& out) {
    Out o{out};
    write_indicative(o, indicative);
}

}  // namespace qorv::engine
