/*
 * Wraps the system's write, fdatasync and fsync so that a call interrupted by a signal is
 * repeated, and another failure comes back as the text for errno. The helpers share no state.
 * write_all and sync_data leave the descriptor with their caller, while sync_directory opens and
 * closes its own.
 */
#include "parquet/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qorv::parquet {

std::string system_message(int error) { return std::error_code(error, std::system_category()).message(); }

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(system_message(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> sync_data(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) {
            return unexpected(system_message(errno));
        }
    }
    return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
    // A bare file name has an empty parent path, which stands for the current directory here.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return unexpected(system_message(errno));
    }
    int synced = 0;
    do {
        synced = ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    // errno is kept before close(), which may overwrite it.
    const int error = synced != 0 ? errno : 0;
    ::close(fd);
    // EINVAL: this file system does not sync directories.
    if (error != 0 && error != EINVAL) {
        return unexpected(system_message(error));
    }
    return {};
}

}  // namespace qorv::parquet
