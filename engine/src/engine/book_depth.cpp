#include "engine/book_depth.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace qorv::engine {

namespace {

std::uint32_t clamped_total(const PriceLevel& level) noexcept {
    constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::min(level.total_quantity, max32));
}

// Where `price` is or would go among levels held best last: bids rise
// towards the best, asks fall.
std::size_t position(const std::vector<std::int64_t>& ticks, Side side, std::int64_t price) noexcept {
    const auto at = side == Side::Buy ? std::lower_bound(ticks.begin(), ticks.end(), price)
                                      : std::lower_bound(ticks.begin(), ticks.end(), price, std::greater<>{});
    return static_cast<std::size_t>(at - ticks.begin());
}

}  // namespace

void BookDepth::catch_up(OrderBook& book) {
    LevelTouches& touches = book.touches();
    if (caught_up_with_ != &book || !touches.kept()) {
        rebuild(book);
    } else {
        for (const LevelTouches::Touch& touch : touches.list()) apply(book, touch.side, touch.price);
    }
    touches.caught_up();
    caught_up_with_ = &book;
}

void BookDepth::append_row(Side side, LevelLists<double>& prices, LevelLists<std::uint32_t>& qtys) const {
    const Levels& levels = sides_[static_cast<std::size_t>(side)];
    prices.values.insert(prices.values.end(), levels.prices.rbegin(), levels.prices.rend());
    qtys.values.insert(qtys.values.end(), levels.qtys.rbegin(), levels.qtys.rend());
    prices.end_row();
    qtys.end_row();
}

void BookDepth::rebuild(const OrderBook& book) {
    for (const Side side : {Side::Buy, Side::Sell}) {
        Levels& levels = sides_[static_cast<std::size_t>(side)];
        levels.ticks.clear();
        levels.prices.clear();
        levels.qtys.clear();
        book.for_each_level(side, [&](std::int64_t price, const PriceLevel& level) {
            levels.ticks.push_back(price);
            levels.prices.push_back(ticks_to_price(price, book.price_scale));
            levels.qtys.push_back(clamped_total(level));
        });
        std::reverse(levels.ticks.begin(), levels.ticks.end());
        std::reverse(levels.prices.begin(), levels.prices.end());
        std::reverse(levels.qtys.begin(), levels.qtys.end());
    }
}

// A price noted more than once is looked up as often; each time the level
// is read as it is now, so the last look leaves it right.
void BookDepth::apply(const OrderBook& book, Side side, std::int64_t price) {
    Levels& levels = sides_[static_cast<std::size_t>(side)];
    const std::size_t at = position(levels.ticks, side, price);
    const bool held = at < levels.ticks.size() && levels.ticks[at] == price;
    const PriceLevel* level = book.level_at(side, price);
    const auto offset = static_cast<std::ptrdiff_t>(at);
    if (level != nullptr && held) {
        levels.qtys[at] = clamped_total(*level);
    } else if (level != nullptr) {
        levels.ticks.insert(levels.ticks.begin() + offset, price);
        levels.prices.insert(levels.prices.begin() + offset, ticks_to_price(price, book.price_scale));
        levels.qtys.insert(levels.qtys.begin() + offset, clamped_total(*level));
    } else if (held) {
        levels.ticks.erase(levels.ticks.begin() + offset);
        levels.prices.erase(levels.prices.begin() + offset);
        levels.qtys.erase(levels.qtys.begin() + offset);
    }
}

}  // namespace qorv::engine
