#include "model/zmq_loop.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "agents/actions.hpp"
#include "common/log.hpp"
#include "common/text_format.hpp"
#include "model/pass_steps.hpp"
#include "monitor/apply_commands.hpp"
#include "model/settlement.hpp"

namespace qorv::trader {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kProgressEvery = std::chrono::seconds(2);
constexpr auto kIdleCycle = std::chrono::milliseconds(100);
constexpr std::uint64_t kSpinLogEvery = 1'000'000;
constexpr unsigned kPassesPerReading = 16;
// The search for an order looks again at every event group that gave none,
// most orders once or twice: a reading at each such look was most of the
// clock's cost left in a pass.
constexpr unsigned kLooksPerReading = 8;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string rate_text(std::uint64_t orders, double elapsed) {
    return fmt::format("{:.0f} ord/s", static_cast<double>(orders) / std::max(elapsed, 0.001));
}

}  // namespace

ZmqLoopStats run_zmq_loop(BaseModel& model, OrderChannel& channel, const ZmqRun& run) {
    DecisionRng& rng = run.decisions != nullptr ? *run.decisions : thread_decision_rng();
    const double seconds = run.seconds;
    model.run_state = SimState::Running;
    QORV_INFO(kModelTarget, "Starting simulation ({}) agent_num={} share_num={} max_seconds={}", run.mode,
              model.agent_count, model.share_count, format_f64_float_name(seconds));

    const Clock::time_point start = Clock::now();
    // Bounds the monitor's slow-down; a budget beyond 10^9 s (or NaN) is as
    // good as none and must not overflow the clock.
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds < 1e9 ? seconds : 1e9));
    Clock::time_point last_progress = start;
    std::uint64_t spin_count = 0;
    bool primed = false;
    // Only an order that reached the engine is answered: after a failed send
    // the next pass goes on without waiting for feedback that cannot come.
    bool awaiting = false;
    std::uint64_t awaited_order_id = 0;
    bool awaited_withdrawal = false;
    // Orders given up on since feedback last came: only the first of a
    // stall warns, so that a paused engine, which answers nothing, does not
    // fill the log with a line a second.
    std::uint64_t unanswered = 0;
    // Answers given up on that may still come: a paused engine answers every
    // order it holds when it resumes. Left queued, each would be taken as the
    // answer to a later order, and the trader would settle stale frames for
    // the rest of its run. The loop owns the count, not the model: a Reset of
    // the model does not stop the engine's frames from coming.
    std::uint64_t owed = 0;
    std::vector<SchedulerEvent> pending_events;
    FeedbackFrame feedback;
    ZmqLoopStats stats;

    // Read a few times a pass, not at every look: in a pass of a few
    // microseconds the clock's reads were a twentieth of the time. Each
    // reading serves every look until the next piece of work. While every
    // answer is queued at the first look (the one-process run, a pass of
    // about two microseconds), a pass starts on a reading at most
    // kPassesPerReading passes old, so that the wall-clock limit is seen
    // some tens of microseconds late at most.
    Clock::time_point now = start;
    unsigned passes_on_reading = 0;
    unsigned looks_on_reading = 0;
    // Looked at where the wall-clock limit is, and by a paused loop too.
    auto stop_asked = [&] {
        if (run.stop == nullptr || !run.stop->load(std::memory_order_relaxed)) return false;
        QORV_INFO(kModelTarget, "Stop asked for: ending the run sim_time={}", model.sim_time);
        return true;
    };

    for (;;) {
        // 1. Wait for the feedback that answers the previous order.
        bool received = false;
        bool stall_ended = false;
        bool waited_on = false;
        if (++passes_on_reading >= kPassesPerReading) {
            now = Clock::now();
            passes_on_reading = 0;
        }
        const Clock::time_point wait_start = now;
        Clock::time_point patience_start = wait_start;
        // An answer already queued at the first look (every pass of the
        // one-process run) took no time worth a second reading.
        bool looked_again = false;
        for (;; now = Clock::now(), looked_again = true) {
            if (stop_asked()) goto end;
            if (model.run_state != SimState::Running) {
                const Clock::time_point idle_start = now;
                std::this_thread::sleep_for(kIdleCycle);
                apply_queued_commands(model, LoopPhase::Idle);
                patience_start += Clock::now() - idle_start;
                continue;
            }
            const double elapsed = std::chrono::duration<double>(now - start).count();
            if (elapsed >= seconds) {
                QORV_INFO(kModelTarget, "Wall-clock time limit reached wall_elapsed={}", format_f64_float_name(elapsed));
                goto end;
            }
            if (!primed) {
                QORV_DEBUG(kModelTarget, "Priming: returning empty feedback for first iteration");
                break;
            }
            if (!awaiting) break;
            if (run.await_every_answer) {
                if (!waited_on && now - patience_start >= kFeedbackPatience) {
                    waited_on = true;
                    QORV_WARN(kModelTarget,
                              "No feedback for the last order after 1 s of waiting: waiting on, as the engine "
                              "answers every order order_id={}",
                              awaited_order_id);
                }
            } else if (now - patience_start >= kFeedbackPatience) {
                ++owed;
                if (awaited_withdrawal) note_unanswered_withdrawal(model, awaited_order_id);
                if (++unanswered == 1) {
                    QORV_WARN(kModelTarget,
                              "No feedback for the last order after 1 s of waiting: going on without it order_id={}",
                              awaited_order_id);
                } else {
                    QORV_DEBUG(kModelTarget,
                               "Still no feedback for the last order after 1 s of waiting: going on without it "
                               "order_id={} unanswered={}",
                               awaited_order_id, unanswered);
                }
                break;
            }
            if (channel.recv_feedback(feedback)) {
                received = true;
                stall_ended = unanswered != 0;
                unanswered = 0;
                if (waited_on) {
                    QORV_INFO(kModelTarget, "Feedback for the last order came after {:.1f}s of waiting order_id={}",
                              std::chrono::duration<double>(Clock::now() - patience_start).count(),
                              awaited_order_id);
                }
                break;
            }
            if (++spin_count % kSpinLogEvery == 0) {
                QORV_DEBUG(kModelTarget, "Still waiting for feedback (spin) spin_count={}", spin_count);
            }
        }

        if (looked_again) {
            now = Clock::now();
            // The next wait starts after this pass's work: read again there.
            passes_on_reading = kPassesPerReading;
        }
        stats.waiting += now - wait_start;

        // 2-3. Settle and re-encode.
        if (received) {
            ++stats.feedback_received;
            settle_feedback(model, feedback);
        }
        // No order is awaited here, so a queued frame can only be an owed
        // answer. The pass that ends a stall waits up to the channel's 1 ms for
        // each: a resumed engine sends them in one burst, and a straggler
        // taken after this pass's order had gone out would pass for that
        // order's answer, leaving the trader a frame behind for as long as the
        // engine is slower than a pass. Other passes take only those already
        // queued, as an answer dropped for good stays owed for the rest of the
        // run. A frame that does not decode pays nothing and ends the taking,
        // as it answers nothing in the wait above: counting one that was no
        // answer would leave a real one queued and the trader a frame behind.
        while (owed != 0 && (stall_ended ? channel.recv_feedback(feedback) : channel.try_recv_feedback(feedback))) {
            --owed;
            ++stats.feedback_received;
            settle_feedback(model, feedback);
        }
        encode_system_state(model);

        // 4. Search for one order.
        std::optional<AgentOrder> order;
        for (bool first_look = true; !order; first_look = false) {
            if (stop_asked()) goto end;
            // The search's first look is at the reading taken as the wait
            // ended; later looks read the clock every kLooksPerReading, so
            // the wall-clock limit is seen a few looks late at most.
            if (!first_look && ++looks_on_reading >= kLooksPerReading) {
                now = Clock::now();
                looks_on_reading = 0;
            }
            const double elapsed = std::chrono::duration<double>(now - start).count();
            if (elapsed >= seconds) {
                // With two limits the log says which one ended the run.
                if (run.ticks != 0) {
                    QORV_INFO(kModelTarget, "Wall-clock time limit reached wall_elapsed={}",
                              format_f64_float_name(elapsed));
                }
                goto end;
            }
            if (now - last_progress >= kProgressEvery) {
                QORV_INFO(kModelTarget, "Progress (searching for order) wall_t={:.1f}s sim_time={} orders={} pending={} rate={}",
                          elapsed, model.sim_time, model.order_counter, pending_events.size(),
                          rate_text(model.order_counter, elapsed));
                last_progress = now;
            }
            if (pending_events.empty()) {
                next_event_and_advance(model, pending_events);
                if (run.day_end != 0 && model.sim_time >= run.day_end && (run.ticks == 0 || run.day_end <= run.ticks)) {
                    QORV_INFO(kModelTarget, "Trading day over: its last session has ended sim_time={} day_end={}",
                              model.sim_time, run.day_end);
                    goto end;
                }
                if (run.ticks != 0 && model.sim_time >= run.ticks) {
                    QORV_INFO(kModelTarget, "Simulated time limit reached sim_time={} ticks={}", model.sim_time,
                              run.ticks);
                    goto end;
                }
                if (pending_events.empty()) continue;
            }
            while (!pending_events.empty() && !order) {
                const SchedulerEvent event = pending_events.back();
                pending_events.pop_back();
                order = agent_step(model, event, rng);
            }
        }

        // 5. Dispatch.
        if (auto sent = channel.send_order(*order); sent) {
            ++stats.orders_sent;
            awaiting = true;
            awaited_order_id = order->order_id;
            awaited_withdrawal = order->order_type_code == 1;
        } else {
            ++stats.send_failures;
            awaiting = false;
            QORV_WARN(kModelTarget, "Failed to send order: {}", sent.error());
        }

        // 6-10. Monitor commands, WAD schedule, slow-down, snapshot.
        apply_queued_commands(model, LoopPhase::Running);
        wad_schedule_check(model);
        slow_down(model, deadline);
        first_reference_check(model);
        publish_pass_snapshot(model);

        // 11. Progress.
        if (now - last_progress >= kProgressEvery) {
            const double elapsed = std::chrono::duration<double>(now - start).count();
            QORV_INFO(kModelTarget, "Progress wall_t={:.1f}s sim_time={} orders={} pending={} rate={} pend_buy={} pend_sell={}",
                      elapsed, model.sim_time, model.order_counter, pending_events.size(),
                      rate_text(model.order_counter, elapsed), model.beliefs.pending_buys.size(),
                      model.beliefs.pending_sells.size());
            last_progress = now;
        }
        primed = true;
    }

end:
    if (run.drives_the_day) {
        const std::uint64_t limit = run.day_end != 0 && (run.ticks == 0 || run.day_end < run.ticks) ? run.day_end
                                                                                                   : run.ticks;
        const std::uint64_t ended_at = limit != 0 ? std::min(model.sim_time, limit) : model.sim_time;
        if (auto sent = channel.send_batch_end(ended_at); sent) {
            stats.day_moved_to = ended_at;
        } else {
            QORV_WARN(kModelTarget, "Failed to send the batch end that moves the engine's day to tick {}: {}", ended_at,
                      sent.error());
        }
    }
    stats.total = Clock::now() - start;
    const double elapsed = seconds_since(start);
    model.run_state = SimState::Stopped;
    QORV_INFO(kModelTarget, "Simulation stopped ({}) wall_elapsed={:.2f}s time_passed={} order_counter={} rate={}",
              run.mode, elapsed, model.sim_time, model.order_counter, rate_text(model.order_counter, elapsed));
    QORV_INFO(kModelTarget,
              "=== DIAGNOSTICS === events_total={} buy_orders={} sell_orders={} aggressive_sell={} cancel_buy={} "
              "cancel_sell={} buy_will_fail={} sell_will_fail={}",
              model.events_total, model.buy_orders, model.sell_orders, model.aggressive_sell, model.cancel_buy,
              model.cancel_sell, model.buy_will_fail, model.sell_will_fail);
    return stats;
}

}  // namespace qorv::trader
