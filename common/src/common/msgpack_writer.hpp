#pragma once
// MessagePack encoder that appends to a caller-owned buffer, so a hot path can
// reuse one buffer for every message. Every value takes its shortest form;
// floating-point values are always written as float 64.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qorv {

class MsgpackWriter {
public:
    explicit MsgpackWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void write_nil();
    void write_bool(bool value);
    // positive fixint, uint 8, uint 16, uint 32 or uint 64
    void write_uint(std::uint64_t value);
    // as write_uint for values >= 0; negative fixint, int 8/16/32/64 otherwise
    void write_int(std::int64_t value);
    // always float 64 (0xcb)
    void write_f64(double value);
    // fixstr, str 8, str 16 or str 32
    void write_str(std::string_view value);
    // bin 8, bin 16 or bin 32
    void write_bin(std::span<const std::uint8_t> value);
    // fixarray, array 16 or array 32
    void write_array_header(std::uint32_t n);
    // fixmap, map 16 or map 32
    void write_map_header(std::uint32_t n);

private:
    void put_byte(std::uint8_t b) { out_.push_back(b); }
    void put_be16(std::uint16_t v);
    void put_be32(std::uint32_t v);
    void put_be64(std::uint64_t v);

    std::vector<std::uint8_t>& out_;
};

}  // namespace qorv
