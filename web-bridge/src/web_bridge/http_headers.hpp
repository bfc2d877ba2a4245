#pragma once
// The request header values the static-file service reads: HTTP dates of
// the conditional requests and the Range header. Both come from any client,
// so both read every text without trusting it.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::web_bridge {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::time_t when);

// The time of a date in the form above; nothing for any other text.
std::optional<std::time_t> parse_http_date(std::string_view text);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

enum class RangeOutcome { Whole, One, Unsatisfiable, Several };

// "bytes=a-b", "bytes=a-", "bytes=-n" against a file of `size` bytes; on
// One, `range` lies inside the file. A header that is no byte range at all
// is ignored, as if absent (Whole); more than one range is Several.
RangeOutcome read_range(std::string_view text, std::uint64_t size, ByteRange& range);

}  // namespace qorv::web_bridge
