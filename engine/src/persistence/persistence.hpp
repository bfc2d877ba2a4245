#pragma once
// The engine's side of persistence: start, stop and flush of a run, and the
// batching of pending rows into the writers' channels. Until the writer
// runtime exists these are hooks that find no run open and do nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace qorv::engine {

struct Engine;

// A persistence stream's writer channel as the engine last found it.
enum class ChannelState : std::uint8_t { Normal = 0, SoftBp = 1, HardBp = 2, Overflow = 3 };

// Per stream (trade intents, book snapshots, trade records).
struct PersistenceStreamBookkeeping {
    ChannelState channel_state = ChannelState::Normal;
    std::optional<std::uint64_t> overflow_start_us;
    std::uint64_t dropped_count = 0;
};

// The open run: its identifier and the three writer channels. Exists from a
// successful start to the matching stop; the writer threads join it here.
struct PersistenceRuntime {
    std::optional<std::string> run_id;
};

enum class PersistenceStream : std::uint8_t { TradeIntents = 0, LobSnapshots = 1, TradeRecords = 2 };

// True while a run is open and the stream's switch is on: only then does
// order processing buffer rows for it.
bool persistence_stream_active(const Engine& engine, PersistenceStream stream) noexcept;

// True while a run is open (from a successful start to the next stop).
bool persistence_run_open(const Engine& engine) noexcept;

// Opens a new run when persistence is switched on (replacing any open one).
Result<void> start_persistence(Engine& engine);
// Flushes, closes the writers and finalises the run; nothing without a run.
void stop_persistence(Engine& engine);
// Hands every non-empty pending buffer to its writer, waiting if needed.
void flush_persistence_now(Engine& engine);
// Moves due pending rows into the writer channels under the overflow policy;
// returns at once while no run is open.
void flush_persistence_batches(Engine& engine, std::uint64_t now_us);

}  // namespace qorv::engine
