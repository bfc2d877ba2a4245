// What a bridge reads of a client's HTTP request, chosen by the first byte:
// 0 the request itself, through the parser with the server's limits, then
// the WebSocket upgrade check and the path of a static file; 1 a Range
// header against a file size; 2 the date of a conditional request.
// fuzz dictionary: http
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web_bridge/http_headers.hpp"
#include "web_bridge/http_server.hpp"
#include "web_bridge/request_path.hpp"
#include "web_bridge/upgrade_check.hpp"

namespace {

namespace http = boost::beast::http;
using namespace qorv::web_bridge;

void request(std::string_view bytes) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(k_request_header_limit);
    parser.body_limit(k_request_body_limit);
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < bytes.size() && !parser.is_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        if (ec == http::error::need_more) break;
        if (ec || n == 0) return;
        used += n;
    }
    if (!parser.is_header_done()) return;
    const auto& header = parser.get();
    if (auto refusal = check_upgrade(header, 8080)) {
        if (refusal->status < 400 || refusal->body.empty()) __builtin_trap();
    }
    const std::string_view target(header.target().data(), header.target().size());
    (void)decode_request_path(split_target(target).path);
}

void range(std::string_view bytes) {
    std::uint64_t size = 0;
    if (bytes.size() < sizeof size) return;
    std::memcpy(&size, bytes.data(), sizeof size);
    bytes.remove_prefix(sizeof size);
    // Small sizes are where the edge cases are.
    size %= 1u << 20;
    ByteRange r;
    if (read_range(bytes, size, r) == RangeOutcome::One && (r.first > r.last || r.last >= size)) __builtin_trap();
}

void date(std::string_view text) {
    const auto when = parse_http_date(text);
    // Whatever date is accepted writes out and reads back as the same time.
    if (when && parse_http_date(http_date(*when)) != when) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: request(rest); break;
        case 1: range(rest); break;
        default: date(rest); break;
    }
    return 0;
}
