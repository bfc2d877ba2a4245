#pragma once
// Loopback ports for tests that bind real sockets, reserved against the
// other test processes of a parallel run. A port merely found free a moment
// ago can be taken before the program under test binds it: by another test
// that was handed the same one, or by an outgoing connection the kernel gave
// it as its local port. So a port here is
//   - drawn below the kernel's ephemeral range, where outgoing connections
//     never get their ports (where that range leaves no room below it, from
//     anywhere above 10000), and
//   - locked (flock) in a file of its own under $TMPDIR/qorv-test-ports for
//     as long as this process lives, so no other test draws it meanwhile.
// tests/e2e_support.py's free_ports follows the same scheme in the same
// directory, so the Python end-to-end tests and these suites never share a
// port either.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorv::testing_support {

namespace free_port_detail {

// The first port of the ephemeral range; the draw stays below it.
inline int ephemeral_low() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (in >> low && low > 0) return low;
    return 32768;
}

inline bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace free_port_detail

// A loopback port that is free now and reserved for this process's life.
inline std::uint16_t reserve_free_port() {
    constexpr int first = 10000;
    static std::mutex mutex;
    static std::vector<int> held;  // the lock files, open until exit
    const std::lock_guard lock(mutex);

    // Where the ephemeral range leaves no room below it, any port from
    // `first` up: the locks still keep the tests apart.
    const int below = free_port_detail::ephemeral_low() - 1;
    const int last = below - first >= 1000 ? below : 65535;
    const auto dir = std::filesystem::temp_directory_path() / "qorv-test-ports";
    if (std::filesystem::create_directories(dir)) ::chmod(dir.c_str(), 01777);

    std::mt19937 draw{std::random_device{}()};
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(draw));
        // Read-only: a lock needs no write access to a file another user made.
        const int fd = ::open((dir / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !free_port_detail::bindable(port)) {
            ::close(fd);
            continue;
        }
        held.push_back(fd);
        return port;
    }
    throw std::runtime_error("no free loopback port found");
}

}  // namespace qorv::testing_support
