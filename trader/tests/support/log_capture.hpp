#pragma once
// Captures the log lines a test's code writes, whichever standard stream the
// installed sink uses; the filter goes back to "info" when they are read.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace qorv::trader::test {

class LogCapture {
public:
    explicit LogCapture(const char* filter) {
        log::install(*log::parse_filter(filter), false);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    std::vector<std::string> lines() {
        const std::string text =
            ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        log::install(*log::parse_filter("info"), false);
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

}  // namespace qorv::trader::test
