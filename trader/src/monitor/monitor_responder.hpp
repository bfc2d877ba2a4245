#pragma once
// The monitor's two threads: the publisher of the snapshot text every
// 200 ms, and the responder that answers one JSON request with one JSON
// reply, changing view settings at once and queueing model commands.
//
// Both sockets bind 127.0.0.1 only: the responder takes unauthenticated
// commands (reset, stop) and every peer of the trader runs on this machine.
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "monitor/monitor_snapshot.hpp"

namespace qorv::trader {

inline constexpr std::uint16_t kMonitorPubPort = 6555;
inline constexpr std::uint16_t kMonitorRepPort = 6558;

// A larger request is answered with a parse error and a warning (at most
// one a second) instead of being decoded. A frame over the cut-off the
// socket itself refuses, dropping the peer's connection without a reply: the
// library must hold a whole frame before anyone can look at it, so the
// cut-off is what bounds the memory one request can take.
inline constexpr std::size_t kMaxMonitorRequestBytes = 1 << 20;
inline constexpr std::int64_t kMonitorRequestCutoffBytes = 8 << 20;

// More agents than a page can show are refused: each one is a record in
// every snapshot text, five times a second.
inline constexpr std::size_t kMaxTrackedAgents = 1000;

// Decodes one request, applies it and gives the reply text. Takes the
// snapshot's and the queue's locks blocking, never both at once.
std::string answer_monitor_request(std::string_view request, SharedSnapshotCell& snapshot, CommandQueueCell& queue);

// Thread bodies. They run until `stop` is requested (the program never asks:
// the threads live as long as the process) or a fatal socket error, which
// ends only that thread with "PUB socket: ...", "PUB bind: ...", "REP
// socket: ..." or "REP bind: ..." on standard error.
void publisher_thread(std::stop_token stop, SharedSnapshot snapshot, std::uint16_t port);
void commander_thread(std::stop_token stop, SharedSnapshot snapshot, CommandQueue queue, std::uint16_t port);

// Starts "monitor-pub" on 6555 and "monitor-rep" on 6558, detached.
void start_monitor_threads(const SharedSnapshot& snapshot, const CommandQueue& queue);

}  // namespace qorv::trader
