#pragma once
// Reading the trader's configuration file into its records (params.hpp).
//
// The file is read by the shared TOML record rules: sections and keys in file
// order, unknown ones skipped, a section given as an array read by position,
// the first wrong value ending the read. Only kinds and the integer ranges
// of the kinds are checked here; what the program refuses to run with is
// checked after the agent count is settled (validation.hpp).
#include "common/record_shape.hpp"
#include "common/result.hpp"
#include "config/params.hpp"

#include <string>
#include <string_view>

namespace qorv::trader {

// The file at `path` (relative to the working directory, used exactly as
// given). The error is the one display text the main sequence shows:
// "No such file or directory (os error 2)", "stream did not contain valid
// UTF-8", or a located error in five lines (see format_located_error).
// Opens nothing but the file, keeps no state, logs nothing.
Result<TraderConfig, std::string> read_trader_config(const std::string& path);

// The same from text already in memory.
Result<TraderConfig, std::string> parse_trader_config(std::string_view text);

// The sections and keys the file reader knows, for tools that write the
// file (the reader itself skips a key it does not know).
const toml_reader::RecordShape& trader_config_shape() noexcept;

}  // namespace qorv::trader
