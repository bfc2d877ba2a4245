#pragma once
// Structured logging: level, target (a module path such as
// "qorv_engine::engine::main_loop"), UTC time stamp, optional colour.
// A call whose level/target the filter drops never formats its arguments.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace qorv::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one formatted event (already filtered) to the sink.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qorv::log

#define QORV_LOG(level, target, ...)                                  \
    do {                                                              \
        if (::qorv::log::enabled((level), (target))) {                \
            ::qorv::log::log((level), (target), __VA_ARGS__);         \
        }                                                             \
    } while (0)

#define QORV_ERROR(target, ...) QORV_LOG(::qorv::log::Level::Error, target, __VA_ARGS__)
#define QORV_WARN(target, ...) QORV_LOG(::qorv::log::Level::Warn, target, __VA_ARGS__)
#define QORV_INFO(target, ...) QORV_LOG(::qorv::log::Level::Info, target, __VA_ARGS__)
#define QORV_DEBUG(target, ...) QORV_LOG(::qorv::log::Level::Debug, target, __VA_ARGS__)
#define QORV_TRACE(target, ...) QORV_LOG(::qorv::log::Level::Trace, target, __VA_ARGS__)
