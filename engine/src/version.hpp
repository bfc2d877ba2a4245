/*
 * Defines the engine's version text as one constant shared across includers.
 */
#pragma once

namespace qorv::engine {
inline constexpr const char* k_engine_version = "0.1.0";
}
