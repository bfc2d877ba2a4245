#include "web_bridge/http_server.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/log.hpp"
#include "common/rate_gate.hpp"
#include "web_bridge/request_path.hpp"
#include "web_bridge/static_files.hpp"
#include "web_bridge/upgrade_check.hpp"

namespace qorv::web_bridge {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

constexpr std::string_view k_log_target = "qorv_web_bridge::http_server";
// What the wait between two requests reads at most: the start of the next.
constexpr std::size_t k_first_read_bytes = 4096;
// A refused connection is told why; the text goes in one write that the
// empty send buffer of a fresh socket always takes whole.
constexpr std::string_view k_busy_response =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many connections";
// Named rather than literal where they meet co_await: GCC 12 cannot keep a
// string literal's array alive across a suspension point.
constexpr std::string_view k_allowed_methods = "GET,HEAD";
constexpr std::string_view k_refusal_type = "text/plain; charset=utf-8";

}  // namespace

net::awaitable<void> serve_connection(net::ip::tcp::socket socket, const HttpShared& shared, ConnectionSlot slot) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bool first_request = true;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(k_request_header_limit);
        parser.body_limit(k_request_body_limit);
        beast::error_code ec;
        if (!first_request && buffer.size() == 0) {
            stream.expires_after(k_idle_timeout);
            const std::size_t n = co_await stream.async_read_some(buffer.prepare(k_first_read_bytes),
                                                                  net::redirect_error(net::use_awaitable, ec));
            if (ec) break;
            buffer.commit(n);
        }
        first_request = false;
        stream.expires_after(k_request_timeout);
        co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
        // A browser that never takes its response must not keep the
        // connection's slot for good either.
        stream.expires_after(k_idle_timeout);
        http::request<http::string_body> request = parser.release();

        const std::string_view target(request.target().data(), request.target().size());
        bool keep_going = false;
        if (split_target(target).path == "/ws") {
            const http::verb method = request.method();
            if (method != http::verb::get && method != http::verb::head) {
                keep_going = co_await write_plain_response(stream, request, 405, {}, {},
                                                           std::pair{http::field::allow, std::string_view(k_allowed_methods)});
            } else if (auto refusal = check_upgrade(request, shared.port)) {
                keep_going = co_await write_plain_response(stream, request, refusal->status,
                                                           k_refusal_type, refusal->body);
            } else {
                stream.expires_never();
                auto session = std::make_shared<WsSession>(stream.release_socket(), shared.session, std::move(slot));
                session->start(std::move(request));
                co_return;
            }
        } else {
            keep_going = co_await serve_static(stream, request, shared.static_root);
        }
        if (!keep_going) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> accept_loop(net::ip::tcp::acceptor& acceptor, const HttpShared& shared) {
    auto executor = co_await net::this_coro::executor;
    RateGate refusal_warnings(std::chrono::seconds(1));
    while (true) {
        beast::error_code ec;
        // Each connection gets its own strand: a WebSocket session's send
        // and receive sides then never run at the same time.
        net::ip::tcp::socket socket = co_await acceptor.async_accept(
            net::make_strand(acceptor.get_executor()), net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            if (ec == net::error::connection_refused || ec == net::error::connection_reset ||
                ec == net::error::connection_aborted || ec == net::error::interrupted) {
                continue;
            }
            QORV_ERROR(k_log_target, "accept error: {}", ec.message());
            net::steady_timer pause(executor, std::chrono::seconds(1));
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
        }
        std::optional<ConnectionSlot> slot = shared.slots.try_take();
        if (!slot) {
            if (const std::optional<std::uint64_t> held_back = refusal_warnings.pass()) {
                QORV_WARN(k_log_target, "connection limit of {} reached; refusing new connections{}",
                          shared.slots.capacity(), held_back_note(*held_back));
            }
            socket.non_blocking(true, ec);
            (void)socket.write_some(net::buffer(k_busy_response), ec);
            // What the peer has already sent is taken first, so that closing
            // ends the connection in order rather than resetting it, which
            // could lose the answer before the peer reads it.
            std::array<char, 16 * 1024> discard{};
            (void)socket.read_some(net::buffer(discard), ec);
            socket.shutdown(net::ip::tcp::socket::shutdown_send, ec);
            socket.close(ec);
            continue;
        }
        // Frames are small and written one by one; waiting to coalesce them
        // only adds latency.
        socket.set_option(net::ip::tcp::no_delay(true), ec);
        auto connection_executor = socket.get_executor();
        net::co_spawn(connection_executor, serve_connection(std::move(socket), shared, std::move(*slot)),
                      net::detached);
    }
}

}  // namespace qorv::web_bridge
