// A sweep's plan as its output folder holds it ("sweep.json", which the
// cluster's tasks and later invocations read), through the plan reader.
// fuzz dictionary: json
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sweep/plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!json.is_discarded()) (void)qorv::sweep::plan_from_json(json);
    return 0;
}
