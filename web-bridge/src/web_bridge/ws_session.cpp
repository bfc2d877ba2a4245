#include "web_bridge/ws_session.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/log.hpp"

namespace qorv::web_bridge {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
namespace net = boost::asio;

WsSession::WsSession(net::ip::tcp::socket&& socket, const SessionShared& shared, ConnectionSlot slot)
    : ws_(std::move(socket)),
      hub_(shared.hub),
      commands_(shared.commands),
      log_target_(shared.log_target),
      retry_timer_(ws_.get_executor()),
      slot_(std::move(slot)) {}

void WsSession::start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.erase(http::field::server); }));
    ws_.read_message_max(k_max_browser_message);
    ws_.auto_fragment(false);
    // The upgrade checks have already judged the request by their own rules
    // (a Connection header that merely contains "upgrade" passes); the
    // handshake layer is given the plain form of what they accepted.
    upgrade_request_ = std::move(request);
    upgrade_request_.set(http::field::connection, "upgrade");
    upgrade_request_.set(http::field::upgrade, "websocket");
    auto self = shared_from_this();
    ws_.async_accept(upgrade_request_, [self](beast::error_code ec) { self->on_accept(ec); });
}

void WsSession::on_accept(beast::error_code ec) {
    if (ec) return;  // the hand-over failed: no session, nothing to log
    hub_.join(shared_from_this());
    QORV_INFO(log_target_, "WebSocket client connected");
    read_next();
}

void WsSession::deliver(const Frame& frame) {
    bool post_pump = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (send_ended_ || behind_) return;
        const bool over_bytes = !queue_.empty() && queued_bytes_ + frame->size() > k_max_bytes_behind;
        if (queue_.size() >= k_max_frames_behind || over_bytes) {
            // Whatever is still queued is stale for a page that reconnects.
            behind_ = true;
            clear_queue();
        } else {
            queue_.push_back(frame);
            queued_bytes_ += frame->size();
        }
        if (!writing_) {
            writing_ = true;
            post_pump = true;
        }
    }
    if (post_pump) net::post(ws_.get_executor(), [self = shared_from_this()] { self->pump(); });
}

// On the strand: starts the next write, or the close frame once behind.
void WsSession::pump() {
    bool close_now = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (send_ended_) {
            writing_ = false;
            return;
        }
        if (behind_) {
            close_now = true;
            send_ended_ = true;
        } else if (queue_.empty()) {
            writing_ = false;
            return;
        } else {
            in_flight_ = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= in_flight_->size();
        }
    }
    auto self = shared_from_this();
    if (close_now) {
        disconnect_once();
        ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later, "client too slow"),
                        [self](beast::error_code) {});
        return;
    }
    ws_.text(true);
    ws_.async_write(net::buffer(*in_flight_), [self](beast::error_code ec, std::size_t) { self->on_write(ec); });
}

void WsSession::on_write(beast::error_code ec) {
    in_flight_.reset();
    if (ec) {
        end_send();
        return;
    }
    pump();
}

void WsSession::end_send() {
    {
        std::lock_guard lock(queue_mutex_);
        send_ended_ = true;
        writing_ = false;
        clear_queue();
    }
    disconnect_once();
}

void WsSession::clear_queue() {
    queue_.clear();
    queued_bytes_ = 0;
}

void WsSession::read_next() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void WsSession::on_read(beast::error_code ec) {
    if (ec) {
        end_receive(ec);
        return;
    }
    if (!ws_.got_text()) {
        // Binary messages carry no command; pings and pongs never reach here.
        read_buffer_.consume(read_buffer_.size());
        read_next();
        return;
    }
    std::string text = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
    offer_command(std::move(text));
}

// The command queue is shared by every session; while it is full this
// session reads nothing more from its browser, which is the only pressure
// the forwarder puts on browsers.
void WsSession::offer_command(std::string text) {
    auto sent = commands_.try_send(std::move(text));
    if (sent.status == TrySendStatus::Full) {
        retry_timer_.expires_after(std::chrono::milliseconds(2));
        retry_timer_.async_wait([self = shared_from_this(), text = std::move(*sent.item)](beast::error_code ec) mutable {
            if (ec) return;
            self->offer_command(std::move(text));
        });
        return;
    }
    // Sent, or Closed: with the forwarder gone the text is dropped and the
    // session goes on relaying frames.
    read_next();
}

void WsSession::end_receive(beast::error_code ec) {
    // The browser closed or the connection broke: the send side has nobody
    // to write to any more.
    {
        std::lock_guard lock(queue_mutex_);
        send_ended_ = true;
        clear_queue();
    }
    if (ec != websocket::error::closed) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }
    disconnect_once();
}

void WsSession::disconnect_once() {
    if (disconnected_.exchange(true)) return;
    hub_.leave(this);
    QORV_INFO(log_target_, "WebSocket client disconnected");
}

}  // namespace qorv::web_bridge
