#include "common/msgpack_writer.hpp"

#include <bit>
#include <stdexcept>

namespace qorv {

void MsgpackWriter::put_be16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 2);
}

void MsgpackWriter::put_be32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 4);
}

void MsgpackWriter::put_be64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    }
    out_.insert(out_.end(), b, b + 8);
}

void MsgpackWriter::write_nil() { put_byte(0xc0); }

void MsgpackWriter::write_bool(bool value) { put_byte(value ? 0xc3 : 0xc2); }

void MsgpackWriter::write_uint(std::uint64_t value) {
    if (value <= 0x7f) {
        put_byte(static_cast<std::uint8_t>(value));
    } else if (value <= 0xff) {
        put_byte(0xcc);
        put_byte(static_cast<std::uint8_t>(value));
    } else if (value <= 0xffff) {
        put_byte(0xcd);
        put_be16(static_cast<std::uint16_t>(value));
    } else if (value <= 0xffffffffu) {
        put_byte(0xce);
        put_be32(static_cast<std::uint32_t>(value));
    } else {
        put_byte(0xcf);
        put_be64(value);
    }
}

void MsgpackWriter::write_int(std::int64_t value) {
    // Readers take a non-negative signed value in its unsigned form, so the
    // shortest encoding of 200 is uint 8 whichever type it was held in.
    if (value >= 0) {
        write_uint(static_cast<std::uint64_t>(value));
    } else if (value >= -32) {
        put_byte(static_cast<std::uint8_t>(value));
    } else if (value >= -128) {
        put_byte(0xd0);
        put_byte(static_cast<std::uint8_t>(value));
    } else if (value >= -32768) {
        put_byte(0xd1);
        put_be16(static_cast<std::uint16_t>(value));
    } else if (value >= -2147483648LL) {
        put_byte(0xd2);
        put_be32(static_cast<std::uint32_t>(value));
    } else {
        put_byte(0xd3);
        put_be64(static_cast<std::uint64_t>(value));
    }
}

void MsgpackWriter::write_f64(double value) {
    // Always 64 bits, even when float 32 would hold the value exactly: peers
    // read prices as f64 and must see the same bits that were sent.
    put_byte(0xcb);
    put_be64(std::bit_cast<std::uint64_t>(value));
}

namespace {

std::uint32_t checked_length(std::size_t n) {
    // MessagePack cannot describe more than 2^32 - 1 bytes or elements.
    if (n > 0xffffffffu) {
        throw std::length_error("MessagePack length exceeds 4294967295");
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace

void MsgpackWriter::write_str(std::string_view value) {
    const std::uint32_t n = checked_length(value.size());
    if (n <= 31) {
        put_byte(static_cast<std::uint8_t>(0xa0 + n));
    } else if (n <= 0xff) {
        put_byte(0xd9);
        put_byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
        put_byte(0xda);
        put_be16(static_cast<std::uint16_t>(n));
    } else {
        put_byte(0xdb);
        put_be32(n);
    }
    out_.insert(out_.end(), value.begin(), value.end());
}

void MsgpackWriter::write_bin(std::span<const std::uint8_t> value) {
    const std::uint32_t n = checked_length(value.size());
    if (n <= 0xff) {
        put_byte(0xc4);
        put_byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
        put_byte(0xc5);
        put_be16(static_cast<std::uint16_t>(n));
    } else {
        put_byte(0xc6);
        put_be32(n);
    }
    out_.insert(out_.end(), value.begin(), value.end());
}

void MsgpackWriter::write_array_header(std::uint32_t n) {
    if (n <= 15) {
        put_byte(static_cast<std::uint8_t>(0x90 + n));
    } else if (n <= 0xffff) {
        put_byte(0xdc);
        put_be16(static_cast<std::uint16_t>(n));
    } else {
        put_byte(0xdd);
        put_be32(n);
    }
}

void MsgpackWriter::write_map_header(std::uint32_t n) {
    if (n <= 15) {
        put_byte(static_cast<std::uint8_t>(0x80 + n));
    } else if (n <= 0xffff) {
        put_byte(0xde);
        put_be16(static_cast<std::uint16_t>(n));
    } else {
        put_byte(0xdf);
        put_be32(n);
    }
}

}  // namespace qorv
