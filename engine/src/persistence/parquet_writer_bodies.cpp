/*
 * Builds the three thread bodies that write trade intents, book snapshots and trade records to
 * Parquet files. Each body fixes its batch type, writer function and manifest stream, then goes
 * through run_writer, which unpacks WriterInputs into the argument list the writer functions
 * share. On the way the manifest becomes a callback, so a writer function gets a means to report a
 * finished file and not the manifest itself.
 */
#include "persistence/persistence.hpp"

namespace qorv::engine {

namespace {

// A writer reports each finished file; the run manifest registers it under
// the writer's stream (and logs a rewrite that fails).
RegisterFinishedFile registration(const RunManifest& manifest, PersistenceStream stream) {
    // The closure keeps its own copy of the handle, because the reference passed in need not
    // outlive this call.
    return [manifest, stream](FinishedFile file) {
        return manifest.add_file(stream, StreamFile{std::move(file.name), file.rows, file.bytes}).has_value();
    };
}

template <auto Run, class Batch>
void run_writer(Receiver<Batch> receiver, Sender<Batch> spares, WriterInputs inputs, PersistenceStream stream,
                bool row_group_journal) {
    // Each move takes a different member of inputs, so the unspecified order of argument
    // evaluation does no harm.
    Run(std::move(receiver), std::move(inputs.stream_dir), registration(inputs.manifest, stream),
        inputs.row_group_target_rows, inputs.file_rotation_rows, inputs.compression_level,
        std::move(inputs.count_lost), default_max_row_group_age, std::move(spares), row_group_journal);
}

}  // namespace

WriterBodies parquet_writer_bodies(bool row_group_journal) {
    return {
        [row_group_journal](Receiver<TradeIntentBatch> r, Sender<TradeIntentBatch> spares, WriterInputs in) {
            run_writer<run_trade_intents_writer>(std::move(r), std::move(spares), std::move(in),
                                                 PersistenceStream::TradeIntents, row_group_journal);
        },
        [row_group_journal](Receiver<LobSnapshotBatch> r, Sender<LobSnapshotBatch> spares, WriterInputs in) {
            run_writer<run_lob_snapshots_writer>(std::move(r), std::move(spares), std::move(in),
                                                 PersistenceStream::LobSnapshots, row_group_journal);
        },
        [row_group_journal](Receiver<TradeRecordBatch> r, Sender<TradeRecordBatch> spares, WriterInputs in) {
            run_writer<run_trade_records_writer>(std::move(r), std::move(spares), std::move(in),
                                                 PersistenceStream::TradeRecords, row_group_journal);
        },
    };
}

}  // namespace qorv::engine
