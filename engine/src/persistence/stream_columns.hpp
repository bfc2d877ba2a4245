#pragma once
// Helpers the three streams share to turn a batch of rows into the columns
// the Parquet writer takes. Every unsigned row value goes into the signed
// column of the same width with its bits unchanged, so large values read
// back negative, as the file schema promises.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/result.hpp"
#include "parquet/schema.hpp"

namespace qorv::engine {

template <class T>
using SignedOf = std::make_signed_t<T>;

template <class T>
constexpr SignedOf<T> same_bits(T value) noexcept {
    return static_cast<SignedOf<T>>(value);
}

inline std::string list_overflow_error(std::string_view column) {
    return fmt::format("list column '{}' would hold more than 2147483647 values in one batch", column);
}

}  // namespace qorv::engine
