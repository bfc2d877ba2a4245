// An engine feedback frame, through the trader's decoder and into the
// settlement of a small population; the decoder must also agree with the
// one it replaced (which checked each frame whole before reading it) on the
// verdict, the error and every value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "../trader/tests/data_interface/feedback_decoder_reference.hpp"
#include "data_interface/feedback_decoder.hpp"
#include "model/base_model.hpp"
#include "model/settlement.hpp"

namespace {

qorv::trader::BaseModel& population() {
    static qorv::trader::BaseModel model = [] {
        qorv::trader::TraderConfig c;
        c.general.agents = 4;
        c.general.initial_currency = 10000.0;
        c.general.initial_stock_amount = 2;
        c.general.market_price = 100.0;
        return qorv::trader::new_base_model(c);
    }();
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    qorv::trader::FeedbackFrame frame;
    const auto decoded = qorv::trader::decode_feedback(bytes, frame);
    qorv::trader::FeedbackFrame reference_frame;
    const auto reference = qorv::trader::reference::decode_feedback_checked_then_read(bytes, reference_frame);
    const std::string differs = qorv::trader::reference::first_difference(decoded, frame, reference, reference_frame);
    if (!differs.empty()) {
        std::fprintf(stderr, "the decoder and its reference differ: %s\n", differs.c_str());
        __builtin_trap();
    }
    if (decoded) qorv::trader::settle_feedback(population(), frame);
    return 0;
}
