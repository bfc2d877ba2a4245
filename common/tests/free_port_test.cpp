#include "support/free_port.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <set>

namespace qorv::testing_support {
namespace {

using free_port_detail::ephemeral_low;

// Each port is distinct, below the ephemeral range, bindable by its taker,
// and locked against every other taker while this process lives.
TEST(ReserveFreePort, hands_out_distinct_ports_below_the_ephemeral_range_each_locked_for_this_process) {
    std::set<std::uint16_t> ports;
    for (int i = 0; i < 50; ++i) {
        const std::uint16_t port = reserve_free_port();
        EXPECT_GE(port, 10000);
        if (ephemeral_low() > 11000) {
            EXPECT_LT(port, ephemeral_low());
        }
        EXPECT_TRUE(ports.insert(port).second) << port << " handed out twice";
    }
    const auto dir = std::filesystem::temp_directory_path() / "qorv-test-ports";
    for (const std::uint16_t port : ports) {
        // Another open of the file is another taker: its lock must fail.
        const int fd = ::open((dir / std::to_string(port)).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << port << " is not locked";
        ::close(fd);
        EXPECT_TRUE(free_port_detail::bindable(port));
    }
}

}  // namespace
}  // namespace qorv::testing_support
