// A sweep file's text, through the sweep file reader (its keys, the kinds
// and values, and the varied keys looked up in the engine's and the
// trader's file shapes).
// fuzz dictionary: toml
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sweep/sweep_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qorv::sweep::parse_sweep_file(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.toml");
    return 0;
}
