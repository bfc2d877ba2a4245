#include "process/process.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace qorv::desktop {
namespace {

class ChildProcess : public testing_support::TempDirTest {
protected:
    std::string script(const std::string& name, const std::string& body) {
        const auto path = write(name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    std::string wait_read(const std::filesystem::path& path) {
        for (int i = 0; i < 300; ++i) {
            if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool alive(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto paren = text.rfind(')');
        return !text.empty() && paren + 2 < text.size() && text[paren + 2] != 'Z';
    }
};

TEST_F(ChildProcess, runs_in_its_directory_with_its_variable_in_a_session_of_its_own) {
    std::filesystem::create_directory(dir_ / "work");
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // A relative program path means the shell's directory, not the child's.
    script("show.sh", "{ pwd; echo \"$QORV_X\"; echo \"$1|$2\"; cut -d' ' -f6 /proc/$$/stat; echo out; } > report.tmp; mv report.tmp report\necho noise\necho noise >&2\n");
    auto child = spawn_child("./show.sh", {"a b", ""}, "work", EnvVar{"QORV_X", "set"});
    std::filesystem::current_path(old_cwd);
    ASSERT_TRUE(child) << child.error();
    const std::string report = wait_read(dir_ / "work" / "report");
    EXPECT_EQ(report, (dir_ / "work").string() + "\nset\na b|\n" + std::to_string(child->pid) + "\nout\n");
    EXPECT_EQ(std::getenv("QORV_X"), nullptr);
}

TEST_F(ChildProcess, start_failures_give_the_system_text) {
    EXPECT_EQ(spawn_child((dir_ / "missing").string(), {}, ".").error(), "No such file or directory");
    EXPECT_EQ(spawn_child("qorv-no-such-program-anywhere", {}, ".").error(), "No such file or directory");
    const auto not_executable = write("plain", "x");
    EXPECT_EQ(spawn_child(not_executable, {}, ".").error(), "Permission denied");
    const auto ok = script("ok.sh", "exit 0\n");
    EXPECT_EQ(spawn_child(ok, {}, (dir_ / "no-dir").string()).error(), "No such file or directory");
}

TEST_F(ChildProcess, a_bare_name_is_found_on_the_path) {
    auto child = spawn_child("sh", {"-c", "echo found > '" + (dir_ / "found").string() + "'"}, ".");
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(wait_read(dir_ / "found"), "found\n");
}

TEST_F(ChildProcess, a_child_blocks_no_signal_even_when_the_shell_blocks_its_stop_signals) {
    sigset_t stop, old;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
    auto child = spawn_child("sh", {"-c", "grep SigBlk /proc/$$/status > '" + (dir_ / "mask").string() + "'"}, ".");
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(wait_read(dir_ / "mask"), "SigBlk:\t0000000000000000\n");
}

TEST_F(ChildProcess, a_closed_spawn_gate_starts_nothing) {
    SpawnGate gate;
    auto first = gate.spawn("sh", {"-c", "echo first > '" + (dir_ / "first").string() + "'"}, ".");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(wait_read(dir_ / "first"), "first\n");

    gate.close();
    auto second = gate.spawn("sh", {"-c", "echo second > '" + (dir_ / "second").string() + "'"}, ".");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "the desktop is stopping");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "second"));
}

TEST_F(ChildProcess, kill_by_image_name_ends_every_process_of_that_exact_name_only) {
    // Unique names, so that no other process on the machine is touched.
    const std::string name = "qorv-sleeper-" + std::to_string(::getpid());
    const auto image = dir_ / name;
    const auto longer = dir_ / (name + "-x");
    std::filesystem::copy_file("/bin/sleep", image);
    std::filesystem::copy_file("/bin/sleep", longer);
    auto a = spawn_child(image.string(), {"30"}, ".");
    auto b = spawn_child(image.string(), {"30"}, ".");
    auto other = spawn_child(longer.string(), {"30"}, ".");
    ASSERT_TRUE(a && b && other);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    EXPECT_EQ(kill_image(name), 2u);
    EXPECT_FALSE(alive(a->pid));
    EXPECT_FALSE(alive(b->pid));
    EXPECT_TRUE(alive(other->pid));
    EXPECT_EQ(kill_image(name), 0u);
    kill_child(*other);
}

}  // namespace
}  // namespace qorv::desktop
