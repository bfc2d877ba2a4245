// The JSON document of SetSchedule.
// fuzz dictionary: json
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/schedule_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qorv::engine::deserialize_schedule(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
