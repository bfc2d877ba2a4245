#pragma once
// One browser's WebSocket session: a send side that writes the frames queued
// by the hub, and a receive side that puts the browser's texts on the
// command channel. Both run as handlers on the session's strand; a pending
// read never holds up a write, nor a write a read.
//
// A session that falls more than k_max_frames_behind frames, or more than
// k_max_bytes_behind bytes, behind is sent a close frame (so the page can
// reconnect) instead of staying open and silent. The byte bound is what
// keeps big frames from making one slow browser cost gigabytes; a frame of
// any size still goes to a browser that has nothing else waiting.
// When either side ends, the session leaves the hub and "WebSocket client
// disconnected" is logged once; when the browser closes, both sides end.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/channel.hpp"
#include "web_bridge/broadcast_hub.hpp"
#include "web_bridge/connection_slots.hpp"

namespace qorv::web_bridge {

inline constexpr std::size_t k_max_frames_behind = 256;
inline constexpr std::size_t k_max_bytes_behind = 32u << 20;
// Larger browser messages end the receive side; commands are small.
inline constexpr std::size_t k_max_browser_message = 1 << 20;

// What every session of a bridge shares.
struct SessionShared {
    BroadcastHub& hub;
    Sender<std::string> commands;  // bound 16; copied by each session
    std::string log_target;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    // `socket` must carry the strand executor the session runs on; the
    // connection's slot is given back when the session ends.
    WsSession(boost::asio::ip::tcp::socket&& socket, const SessionShared& shared, ConnectionSlot slot);

    // Completes the handshake for a request that passed the upgrade checks,
    // then joins the hub and starts both sides.
    void start(boost::beast::http::request<boost::beast::http::string_body> request);

    // Queues a frame; safe from any thread.
    void deliver(const Frame& frame);

private:
    void on_accept(boost::beast::error_code ec);
    void pump();
    void on_write(boost::beast::error_code ec);
    void read_next();
    void on_read(boost::beast::error_code ec);
    void offer_command(std::string text);
    void end_send();
    void clear_queue();  // with queue_mutex_ held
    void end_receive(boost::beast::error_code ec);
    void disconnect_once();

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    BroadcastHub& hub_;
    Sender<std::string> commands_;
    const std::string& log_target_;
    // Kept until the handshake has completed.
    boost::beast::http::request<boost::beast::http::string_body> upgrade_request_;
    boost::beast::flat_buffer read_buffer_;
    boost::asio::steady_timer retry_timer_;

    std::mutex queue_mutex_;
    std::deque<Frame> queue_;  // frames not yet taken by a write
    std::size_t queued_bytes_ = 0;
    Frame in_flight_;          // the frame being written (strand only)
    bool writing_ = false;     // a write or the close is under way or posted
    bool behind_ = false;      // the close frame is due
    bool send_ended_ = false;  // no more frames are taken

    std::atomic<bool> disconnected_{false};
    ConnectionSlot slot_;
};

}  // namespace qorv::web_bridge
