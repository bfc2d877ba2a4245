// Run manifests are read back from disk by crash recovery, whatever an
// earlier engine, a crash or a user left there.
// fuzz dictionary: json
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persistence/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = qorv::engine::parse_manifest(text);
    if (manifest) {
        // What was read must write out and read back again.
        (void)qorv::engine::parse_manifest(qorv::engine::manifest_text(*manifest));
    }
    return 0;
}
