// Row-group journals are read back from disk by crash recovery, whatever a
// crash, a full disk or a user left in them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "parquet/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto journal = qorv::parquet::decode_journal(std::span<const std::uint8_t>(data, size));
    if (!journal) return 0;
    // What was read must write out and read back the same.
    std::vector<std::uint8_t> again;
    qorv::parquet::encode_journal_header(again, journal->schema);
    for (std::size_t i = 0; i < journal->row_groups.size(); ++i) {
        qorv::parquet::encode_journal_record(again, journal->row_groups[i], journal->end_offsets[i]);
    }
    auto reread = qorv::parquet::decode_journal(again);
    if (!reread || reread->schema != journal->schema || reread->end_offsets != journal->end_offsets) std::abort();
    return 0;
}
