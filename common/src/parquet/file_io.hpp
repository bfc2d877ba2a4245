#pragma once
// The few POSIX file operations the Parquet writer and its journal share:
// whole writes, syncs to stable storage and the system's error texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"

namespace qorv::parquet {

std::string system_message(int error);

// Writes everything (retrying short writes and interrupted calls) or gives
// the system's message.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// The file's data on stable storage, or the system's message.
Result<void> sync_data(int fd);

// Makes the names created, renamed or removed in `dir` survive a power cut,
// or gives the system's message. A file system that cannot sync a directory
// at all is not an error here.
Result<void> sync_directory(const std::filesystem::path& dir);

}  // namespace qorv::parquet
