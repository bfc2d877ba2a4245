#pragma once
// The HTTP side of a bridge: one task per connection, "/ws" to the upgrade
// checks and a WebSocket session, every other path to the static files.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web_bridge/connection_slots.hpp"
#include "web_bridge/ws_session.hpp"

namespace qorv::web_bridge {

struct HttpShared {
    SessionShared session;
    std::filesystem::path static_root;
    std::uint16_t port = 0;  // the bound port, which browser Origins must name
    ConnectionSlots slots{k_max_connections};
};

// A request must arrive whole (head and body) within this time of its
// first byte, and a new connection's first request within this time of the
// accept: a peer that trickles its bytes cannot hold a connection for long.
inline constexpr std::chrono::seconds k_request_timeout{10};
// A kept-alive connection may idle this long between requests.
inline constexpr std::chrono::seconds k_idle_timeout{60};
// The most a request's head and body may hold; the pages' requests need far less.
inline constexpr std::uint32_t k_request_header_limit = 16 * 1024;
inline constexpr std::uint64_t k_request_body_limit = 64 * 1024;

// Accepts until the process ends. Transient accept failures are passed over;
// others are logged and accepting resumes after a second. While every
// connection slot is taken a new connection is answered 503 and closed at
// once, with a warning at most once a second.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, const HttpShared& shared);

// Serves the requests of one connection until it closes or is upgraded; the
// slot goes with the connection, to its WebSocket session when upgraded.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const HttpShared& shared,
                                              ConnectionSlot slot);

}  // namespace qorv::web_bridge
