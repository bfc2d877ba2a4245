#include "lib/app.hpp"

#include "health/health.hpp"
#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "lib/utf8.hpp"
#include "process/process.hpp"
#include "process/stop_signals.hpp"
#include "webview/display_loss.hpp"
#include "webview/gtk_shell.hpp"
#include "zmq_cmd/zmq_cmd.hpp"

#include "common/msgpack_writer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <unistd.h>

namespace qorv::desktop {

namespace {

void say(std::string_view text) { std::cerr << "[qorv-desktop] " << text << '\n' << std::flush; }

}  // namespace

std::string own_program_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

Result<LoadedConfig, std::pair<std::string, std::string>> locate_and_load_config(const std::string& program_path) {
    const std::string path = find_config_path(program_path);
    auto config = load_config(path);
    if (!config) return unexpected(std::pair{config.error(), path});
    resolve_config_paths(*config, config_directory(path));
    return LoadedConfig{path, std::move(*config)};
}

void stop_engine_gracefully(const Config& config) {
    const std::uint16_t port = config.network.control_port;
    if (port_is_free(port)) return;
    Bytes payload;
    MsgpackWriter(payload).write_str("Stop");
    auto reply = zmq_request(fmt::format("tcp://127.0.0.1:{}", port), payload, std::chrono::seconds(2));
    if (reply) {
        say(fmt::format("Engine Stop -> {}", reply_display(*reply)));
    } else {
        say(fmt::format("Engine Stop failed: {}", reply.error()));
    }
}

void run() {
    // First of all, before the toolkit starts its threads and helper
    // processes (see StopSignals). A stop signal runs the stop on the event
    // loop's thread, like the window close: one that comes before the loop
    // runs waits for it, and until the programs may be started the stop has
    // nothing to do but exit with the status it is given.
    auto stop_everything = std::make_shared<std::function<void(int status)>>([](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
    });
    auto signals = StopSignals::install([stop_everything](int signal) {
        say(fmt::format("{} received \u2014 killing all child processes", stop_signal_name(signal)));
        post_to_main_loop([stop_everything] { (*stop_everything)(0); });
    });
    if (!signals) say(fmt::format("Ctrl-C will not stop the programs: {}", signals.error()));

    auto loaded = locate_and_load_config(own_program_path());
    if (!loaded) {
        say(fmt::format("Config error: {}", loaded.error().first));
        say(fmt::format("Searched: {}", loaded.error().second));
        std::exit(1);
    }
    say(fmt::format("Config loaded from: {}", loaded->path));
    Config config = std::move(loaded->config);
    // Its spawner is a copy of the shell as it is now, before the toolkit
    // and the web engine have grown it.
    StartupHooks hooks = real_startup_hooks();

    auto context = build_app_context_on_thread(FrontendFiles{});
    if (!context) {
        std::cerr << "unable to create thread with 8MiB stack: " << context.error() << '\n';
        std::abort();
    }

    if (!init_toolkit()) {
        say("running the application failed: cannot open display");
        std::exit(1);
    }
    // Without a display the shell cannot go on, but its programs are still
    // stopped as at a close; the status says that it did not end by request.
    on_display_lost([stop_everything] {
        say("Display lost \u2014 killing all child processes");
        (*stop_everything)(1);
    });
    GtkShell shell(*context);

    // The script trader is the one child the shell stops by its id: it has
    // no program name of its own to be killed by.
    auto script_trader = std::make_shared<std::atomic<pid_t>>(0);
    hooks.script_trader_started = [script_trader](const Child& child) { script_trader->store(child.pid); };

    // No start may slip in behind the kills, and the engine is asked to
    // stop first so that its recorded run is closed. The display can be
    // lost on a thread other than the loop's while a stop runs there: the
    // later caller waits for the first stop, which ends the process.
    *stop_everything = [config, script_trader, gate = hooks.spawn_gate,
                        begun = std::make_shared<std::atomic<bool>>(false)](int status) {
        if (begun->exchange(true)) {
            for (;;) ::pause();
        }
        gate->close();
        stop_engine_gracefully(config);
        if (const pid_t pid = script_trader->load(); pid > 0) kill_child(Child{pid});
        kill_all_children();
        std::fflush(nullptr);
        std::_Exit(status);
    };

    // Set-up: the close of "main" stops everything and ends the process.
    shell.on_close_requested("main", [stop_everything] {
        say("Main window closed \u2014 killing all child processes");
        (*stop_everything)(0);
    });

    std::thread([&shell, config, hooks = std::move(hooks)]() mutable {
        startup_sequence(shell, std::move(config), std::move(hooks));
    }).detach();

    shell.run();
    (*stop_everything)(0);
}

}  // namespace qorv::desktop
