// The text of a run's ".lock", as crash recovery reads its owner from a
// file that an earlier engine, a crash or a user left there.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persistence/crash_recovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qorv::engine::lock_owner(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
