#pragma once
// Standard error caught while a test runs, readable at any moment. A line
// that another thread writes when it gets round to it is waited for itself,
// while that thread and the others go on; a capture that can only be read
// once it has ended would have to guess when the line is in.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/eventually.hpp"

namespace qorv::testing_support {

class StderrCapture {
public:
    StderrCapture() : file_(::memfd_create("captured-stderr", MFD_CLOEXEC)) {
        std::fflush(stderr);
        saved_ = file_ < 0 ? -1 : ::dup(STDERR_FILENO);
        if (saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) throw std::runtime_error("cannot capture stderr");
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::pread(file_, buffer, sizeof buffer, static_cast<off_t>(out.size()));
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // True once `wanted` has been written; false when it still is not
    // after `limit`.
    bool shows(std::string_view wanted, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return eventually([&] { return text().find(wanted) != std::string::npos; }, limit);
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

}  // namespace qorv::testing_support
