#include "common/log.hpp"

#include <cstdio>

namespace qorv::log {

// Placeholder sink until the filter and formatter land: everything at info
// and above, plain, to standard error.
bool enabled(Level level, std::string_view) noexcept { return level <= Level::Info; }

void write(Level, std::string_view target, std::string_view message) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
}

}  // namespace qorv::log
