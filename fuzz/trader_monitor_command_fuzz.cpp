// One monitor request through the decoder and, when it decodes, through the
// responder's handling against a fresh snapshot and queue.
// fuzz dictionary: json
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitor/monitor_responder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qorv::trader::SharedSnapshotCell snapshot;
    snapshot.snapshot = qorv::trader::monitor_snapshot_new(4);
    qorv::trader::CommandQueueCell queue;
    (void)qorv::trader::answer_monitor_request(std::string_view(reinterpret_cast<const char*>(data), size), snapshot,
                                               queue);
    return 0;
}
