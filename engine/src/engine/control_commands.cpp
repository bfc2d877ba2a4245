/*
 * Applies the control commands that reset the engine, clear its book, change settings or report
 * its state. Each apply_command overload is chosen by command type, writes straight into the
 * Engine and answers through its io. A refused value leaves the engine's own setting as it was and
 * is answered with an error. The feedback setters then pass the same value to the subscription
 * through the follow_* calls, so the older settings and the subscription are both told of a
 * change.
 */
#include "engine/control_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "common/text_format.hpp"
#include "engine/engine.hpp"
#include "engine/feedback.hpp"
#include "engine/monitoring.hpp"
#include "engine/order_processing.hpp"
#include "engine/status_documents.hpp"
#include "messages/command_response.hpp"
#include "persistence/persistence.hpp"
#include "subscription/commands.hpp"

namespace qorv::engine {

namespace {

constexpr const char* log_target = "qorv_engine::engine::control";

// Engine::create applies the same floor of 10 as a literal, so a change here must be made there
// too.
constexpr std::uint64_t min_monitor_interval_ms = 10;

void reply_ok(Engine& engine, std::string message) {
    engine.io->send_response(response::Ok{std::move(message)});
}

void reply_error(Engine& engine, std::string message) {
    engine.io->send_response(response::Error{std::move(message)});
}

const char* enabled_text(bool enabled) { return enabled ? "enabled" : "disabled"; }

// What both book-clearing commands do before they answer: the book goes, and
// so does the feedback that still describes it. Counters, the last trade,
// the monitor's price updates, the call-auction pool and recorded
// persistence rows stay.
void clear_book_and_pending_feedback(Engine& engine) {
    engine.book.clear();
    clear_pending_feedback(engine);
}

}  // namespace

// Works byte by byte without the C locale, so bytes outside A-Z, including those of multi-byte
// characters, pass through unchanged: "Per_Order" becomes "per_order".
std::string lowercase_name(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lowered;
}

// Closes the current persistence run before any state is wiped and opens a new one only after the
// wipe, so the two runs are split at the reset. The life state is not assigned here. A client that
// sends Reset and then Start gets one run, because Start opens another only when none is open.
void apply_command(Engine& engine, const cmd::Reset&) {
    stop_persistence(engine);
    engine.book.clear();

    engine.stats = FeedbackStats{};
    engine.total_trades = 0;
    engine.last_trade_price.reset();
    engine.last_trade_quantity = 0;
    engine.last_trade_side.reset();
    engine.price_updates.clear();
    clear_pending_feedback(engine);
    reset_subscription_content(engine.subscription);

    // A failed start is logged and the reset still answers Ok, since the book and counters have
    // already been cleared.
    if (auto started = start_persistence(engine); !started) {
        QORV_ERROR(log_target, "start_persistence after reset failed: {}", started.error());
    }
    reply_ok(engine, "Engine reset (LOB cleared, counters zeroed)");
    force_monitor_update(engine);
}

void apply_command(Engine& engine, const cmd::ClearLobImmediate&) {
    clear_book_and_pending_feedback(engine);
    reply_ok(engine, "LOB cleared immediately");
    force_monitor_update(engine);
}

void apply_command(Engine& engine, const cmd::ClearLobAfterDrain&) {
    // Only what is queued now is drained: a producer that keeps the channel
    // full must not hold the engine inside this one command. Later arrivals
    // are processed afterwards by the run loop under the rule of the day.
    const std::size_t queued = engine.io->order_queue_len();
    for (std::size_t taken = 0; taken < queued; ++taken) {
        std::optional<OrderInput> item = engine.io->try_recv_order();
        // The queue may yield fewer items than its length promised; the drain then ends early
        // instead of waiting.
        if (!item) break;
        const auto* order = std::get_if<SubmitOrder>(&*item);
        if (order == nullptr) continue;  // a batch end has nothing to drain
        // The counter is raised before use, so each drained order gets a fresh number: with the
        // counter at 41, the next order is 42. Batch ends were skipped above and use up no number.
        const std::uint64_t sequence = ++engine.book.sequence;
        // Stamped with the passive time whatever the mode: the drain is not
        // a pass of the clock.
        process_order_continuous(engine,
                                 incoming_from_submit(*order, engine.price_scale, engine.passive_time_us, sequence));
    }
    // Runs after the loop so that orders the drain left resting are removed too, along with
    // feedback still pending from it. What the drain added to the counters remains.
    clear_book_and_pending_feedback(engine);
    reply_ok(engine, "LOB cleared after draining queue");
}

void apply_command(Engine& engine, const cmd::SetSpeed& command) {
    // On the ticks clock the command is refused and the stored speed stays as it was. An engine in
    // tick mode keeps the default Wall clock, because create() copies the clock only in schedule
    // mode, so there the speed is accepted and stored.
    if (engine.clock == ScheduleClock::Ticks) {
        reply_error(engine, "SetSpeed has no meaning on the simulation's clock: the day follows the orders' "
                            "timestamps");
        return;
    }
    engine.speed = command.speed;
    reply_ok(engine, fmt::format("Speed set to {}", format_f64_plain(command.speed)));
}

void apply_command(Engine& engine, const cmd::SetFeedbackFreq& command) {
    // The name is matched in lower case, but the replies and the subscription get the text exactly
    // as the client sent it.
    if (const auto frequency = parse_legacy_frequency(lowercase_name(command.frequency))) {
        engine.feedback.frequency = *frequency;
        reply_ok(engine, fmt::format("Feedback frequency set to {}", command.frequency));
    } else {
        reply_error(engine, fmt::format("Invalid feedback frequency '{}': {}", command.frequency,
                                        fmt::format("Unknown frequency: {}", command.frequency)));
    }
    // Also after a refusal: the subscription reads the text as sent, and
    // knows names ("per_time_interval") that the legacy setting does not.
    follow_set_feedback_freq(engine, command.frequency);
}

void apply_command(Engine& engine, const cmd::SetFeedbackContent& command) {
    FeedbackSettings& feedback = engine.feedback;
    // All five flags are cleared first, so the list replaces the previous content instead of
    // adding to it. An empty list turns all five off.
    feedback.full_lob = feedback.lob_delta = feedback.trades = feedback.best_prices = feedback.stats = false;
    // A name outside these five sets no flag and causes no error. It still appears in the reply
    // and is still passed to the subscription. Names are compared exactly, so "Trades" does not
    // match.
    for (const std::string_view name : command.content) {
        if (name == "full_lob") {
            feedback.full_lob = true;
        } else if (name == "lob_delta") {
            feedback.lob_delta = true;
        } else if (name == "trades") {
            feedback.trades = true;
        } else if (name == "best_prices") {
            feedback.best_prices = true;
        } else if (name == "stats") {
            feedback.stats = true;
        }
    }

    std::string message = "Feedback content set to [";
    for (std::size_t i = 0; i < command.content.size(); ++i) {
        if (i != 0) message += ", ";
        message += escape_debug_string(command.content[i]);
    }
    message += ']';
    reply_ok(engine, std::move(message));
    follow_set_feedback_content(engine, command.content);
}

void apply_command(Engine& engine, const cmd::SetLobDepth& command) {
    engine.feedback.lob_depth = command.depth;
    reply_ok(engine, fmt::format("LOB depth set to {}", command.depth));
    follow_set_lob_depth(engine, command.depth);
}

void apply_command(Engine& engine, const cmd::SetMonitorInterval& command) {
    // The raised value is what gets stored and reported: a request for 3 ms sets 10 and the reply
    // says 10ms.
    engine.monitor_interval_ms = std::max(command.ms, min_monitor_interval_ms);
    reply_ok(engine, fmt::format("Monitor publish interval set to {}ms", engine.monitor_interval_ms));
}

void apply_command(Engine& engine, const cmd::SetMonitorEnabled& command) {
    engine.monitor_enabled = command.enabled;
    reply_ok(engine, fmt::format("Monitor {}", enabled_text(command.enabled)));
}

void apply_command(Engine& engine, const cmd::SetPersistence& command) {
    // Only the stream switch moves: no run is opened or closed here, and the
    // master switch is left alone.
    PersistenceConfig& persistence = engine.persistence;
    const char* state = enabled_text(command.enabled);
    // Each branch sets one stream's own switch. An unknown type changes nothing and is answered
    // with an error.
    if (command.data_type == "trade_records") {
        persistence.trade_records.enabled = command.enabled;
        reply_ok(engine, fmt::format("Trade records persistence {}", state));
    } else if (command.data_type == "trade_intents" || command.data_type == "order_history") {
        persistence.trade_intents.enabled = command.enabled;
        reply_ok(engine, fmt::format("Trade intents persistence {}", state));
    } else if (command.data_type == "lob_snapshots") {
        persistence.lob_snapshots.enabled = command.enabled;
        reply_ok(engine, fmt::format("LOB snapshots persistence {}", state));
    } else {
        reply_error(engine, fmt::format("Unknown data type: {}", command.data_type));
    }
}

void apply_command(Engine& engine, const cmd::SetPriceMode& command) {
    const std::string lowered = lowercase_name(command.mode);
    const auto mode = parse_price_mode(lowered);
    // Checked before anything is written, so an unknown mode leaves both the price mode and the
    // trade id counter alone.
    if (!mode) {
        reply_error(engine, fmt::format("Unknown price mode: {}", command.mode));
        return;
    }
    engine.matching.price_mode = *mode;
    // Trade ids count within one price mode: the next fill is trade 1.
    engine.matching.trade_id_counter = 0;
    // Reports the parsed mode's own text, not the client's spelling.
    reply_ok(engine, fmt::format("Price mode set to {}", price_mode_text(*mode)));
}

// Still answered with Ok, so clients that send this command keep working; the only effect is a
// warning in the log.
void apply_command(Engine& engine, const cmd::SetIntakeMode&) {
    QORV_WARN(log_target, "SetIntakeMode is deprecated and ignored");
    reply_ok(engine, "intake mode is deprecated and ignored");
}

void apply_command(Engine& engine, const cmd::SetFeedbackNOrders& command) {
    engine.feedback.n_orders = command.n;
    reply_ok(engine, fmt::format("Feedback n_orders threshold set to {}", command.n));
    follow_set_feedback_n_orders(engine, command.n);
}

void apply_command(Engine& engine, const cmd::SetFeedbackIntervalMs& command) {
    engine.feedback.interval_ms = command.ms;
    reply_ok(engine, fmt::format("Feedback interval set to {}ms", command.ms));
    follow_set_feedback_interval_ms(engine, command.ms);
}

void apply_command(Engine& engine, const cmd::SetPersistenceFlushPolicy& command) {
    // Each field is optional and an absent one keeps its current value: a command with only
    // interval_ms leaves the batch threshold as it was. With neither field present nothing changes
    // and the answer is still Ok.
    if (command.batch_threshold) engine.persistence.flush_batch_threshold = *command.batch_threshold;
    if (command.interval_ms) engine.persistence.flush_interval_ms = *command.interval_ms;
    reply_ok(engine, "persistence flush policy updated");
}

void apply_command(Engine& engine, const cmd::SetPersistenceOverflowPolicy& command) {
    // Unlike the price mode, the policy text goes to its parser as sent, without lower-casing.
    const auto policy = parse_overflow_policy(command.policy);
    if (!policy) {
        reply_error(engine, fmt::format("unknown overflow policy: '{}' (expected block|crash|drop)", command.policy));
        return;
    }
    engine.persistence.overflow_policy = *policy;
    reply_ok(engine, fmt::format("overflow policy = {}", command.policy));
}

void apply_command(Engine& engine, const cmd::FlushPersistence&) {
    // The flush call returns before the answer is sent, so the Ok follows the flush call rather
    // than announcing it.
    flush_persistence_now(engine);
    reply_ok(engine, "persistence flushed");
}

void apply_command(Engine& engine, const cmd::GetStatus&) {
    engine.io->send_response(response::Status{status_document(engine)});
}

void apply_command(Engine& engine, const cmd::GetConfig&) {
    engine.io->send_response(response::Config{config_document(engine)});
}

}  // namespace qorv::engine
