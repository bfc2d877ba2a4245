#include "engine/book_depth.hpp"

#include <algorithm>
#include <limits>

namespace qorv::engine {

namespace {

BookLevelChange level_change(Side side, std::int64_t price, const PriceLevel* level, std::uint32_t scale) noexcept {
    const auto side_index = static_cast<std::uint8_t>(side);
    if (level == nullptr) return {.ticks = price, .side = side_index, .kind = BookLevelChange::Kind::Remove};
    constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
    return {.ticks = price,
            .price = ticks_to_price(price, scale),
            .quantity = static_cast<std::uint32_t>(std::min(level->total_quantity, max32)),
            .side = side_index,
            .kind = BookLevelChange::Kind::Set};
}

}  // namespace

void BookDepth::record(const BookLevelChange& change) {
    levels_.apply(change);
    changes_.push_back(change);
}

void BookDepth::catch_up(OrderBook& book) {
    changes_.clear();
    LevelTouches& touches = book.touches();
    if (caught_up_with_ == &book && touches.kept()) {
        // A price noted more than once is read as often; each time the level
        // is read as it is now, so the last change leaves it right.
        for (const LevelTouches::Touch& touch : touches.list()) {
            record(level_change(touch.side, touch.price, book.level_at(touch.side, touch.price), book.price_scale));
        }
    } else {
        for (const Side side : {Side::Buy, Side::Sell}) {
            record(BookLevelChange{.side = static_cast<std::uint8_t>(side), .kind = BookLevelChange::Kind::ClearSide});
            walked_.clear();
            book.for_each_level(side, [&](std::int64_t price, const PriceLevel& level) {
                walked_.push_back(level_change(side, price, &level, book.price_scale));
            });
            // Best last, as the levels are held: each lands at the end.
            std::for_each(walked_.rbegin(), walked_.rend(), [&](const BookLevelChange& change) { record(change); });
        }
    }
    touches.caught_up();
    caught_up_with_ = &book;
}

const BookLevels* BookDepth::current_for(const OrderBook& book) const noexcept {
    const LevelTouches& touches = book.touches();
    return caught_up_with_ == &book && touches.kept() && touches.list().empty() ? &levels_ : nullptr;
}

}  // namespace qorv::engine
