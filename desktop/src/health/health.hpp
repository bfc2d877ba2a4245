#pragma once
// Whether a program is up, seen from outside: a TCP connection to a port of
// 127.0.0.1, and for the engine monitor a minimal HTTP request.
#include "lib/config.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qorv::desktop {

// True when no connection to 127.0.0.1:port could be made within 500 ms
// (nothing listens, or the attempt failed otherwise).
bool port_is_free(std::uint16_t port);

// True when the port answers "GET / HTTP/1.0" with a first reply that holds
// "200" or "HTTP/1".
bool http_ready(std::uint16_t port);

// Whether the first bytes a port answered with, read as UTF-8 with invalid
// sequences replaced, hold "200" or "HTTP/1".
bool http_reply_ready(std::string_view reply);

// now + seconds, held at the clock's end when that cannot be represented.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds);

// Sleeps exactly `ms` milliseconds.
void pause_ms(std::uint64_t ms);

// Ready (true) or timed out (false); the deadline is compared at the start
// of each pass only, so a time-out of 0 probes nothing.
bool wait_monitor_http(std::uint16_t port, std::uint64_t timeout_s, std::uint64_t poll_ms);
bool wait_trader_pub_port(std::uint16_t port, std::uint64_t timeout_s, std::uint64_t poll_ms);
bool wait_trader_monitor_port(const Config& config);

}  // namespace qorv::desktop
