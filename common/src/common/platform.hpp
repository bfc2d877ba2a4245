#pragma once
// The clock and sleeps the engine loops run on, behind an interface so a test
// can drive a loop on virtual time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qorv {

class Platform {
public:
    virtual ~Platform();
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Wall-clock time in microseconds since the Unix epoch.
    virtual std::uint64_t wall_unix_micros() = 0;
    virtual void sleep_10ms() = 0;
    virtual void sleep_1ms() = 0;
    virtual void yield_now() = 0;
};

class SystemPlatform final : public Platform {
public:
    SystemPlatform();
    ~SystemPlatform() override;
    SystemPlatform(const SystemPlatform&) = delete;
    SystemPlatform& operator=(const SystemPlatform&) = delete;

    std::chrono::steady_clock::time_point now() override;
    std::uint64_t wall_unix_micros() override;
    void sleep_10ms() override;
    void sleep_1ms() override;
    void yield_now() override;
};

// The process-wide real platform.
SystemPlatform& system_platform();

// Virtual time for tests: the clock moves only by advance() and by the sleeps,
// which return at once after moving it by their length. Safe to share between
// threads.
class VirtualPlatform final : public Platform {
public:
    VirtualPlatform();

    std::chrono::steady_clock::time_point now() override;
    // The virtual start plus the virtual time elapsed since.
    std::uint64_t wall_unix_micros() override;
    void sleep_10ms() override;
    void sleep_1ms() override;
    void yield_now() override;

    void advance(std::chrono::nanoseconds d);

    std::uint64_t sleeps_10ms() const;
    std::uint64_t sleeps_1ms() const;
    std::uint64_t yields() const;

    // Called after each sleep (outside the platform's lock), so a test can
    // inject work or stop the loop under test. Set it before the loop runs.
    std::function<void()> on_sleep;

    // Where virtual time starts.
    static constexpr std::uint64_t start_unix_micros = 1'700'000'000'000'000;

private:
    void sleep_for(std::chrono::nanoseconds d, std::uint64_t& counter);

    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::nanoseconds elapsed_{0};
    std::uint64_t sleeps_10ms_ = 0;
    std::uint64_t sleeps_1ms_ = 0;
    std::uint64_t yields_ = 0;
};

}  // namespace qorv
