#include "persistence/persistence.hpp"

#include "engine/engine.hpp"

namespace qorv::engine {

// No writer runtime exists yet, so no run is ever open: every hook below is
// what the engine sees with persistence switched off.

bool persistence_stream_active(const Engine& engine, PersistenceStream stream) noexcept {
    if (!engine.persistence_runtime) return false;
    switch (stream) {
        case PersistenceStream::TradeIntents: return engine.persistence.trade_intents.enabled;
        case PersistenceStream::LobSnapshots: return engine.persistence.lob_snapshots.enabled;
        case PersistenceStream::TradeRecords: return engine.persistence.trade_records.enabled;
    }
    return false;
}

bool persistence_run_open(const Engine& engine) noexcept { return engine.persistence_runtime.has_value(); }

Result<void> start_persistence(Engine&) { return {}; }

void stop_persistence(Engine& engine) {
    flush_persistence_now(engine);
    engine.persistence_runtime.reset();
}

void flush_persistence_now(Engine&) {}

void flush_persistence_batches(Engine& engine, std::uint64_t) {
    if (!engine.persistence_runtime) return;
}

}  // namespace qorv::engine
