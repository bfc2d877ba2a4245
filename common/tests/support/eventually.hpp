#pragma once
// For a test that waits for another thread or process to do something: the
// thing itself is looked at until it holds, never a fixed sleep, with a
// generous limit only as a backstop for a machine that is busy.
#include <chrono>
#include <thread>

namespace qorv::testing_support {

// True as soon as `predicate` holds, false when it still does not after
// `limit`.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return predicate();
}

}  // namespace qorv::testing_support
