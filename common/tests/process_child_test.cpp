// A function run in a child process of the test's own: the child starts as a
// started program would (output, group, signals, descriptors), and its end
// is the function's.
#include "process/child.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qorv::process::CallSpec;
using qorv::process::spawn_call;

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int run_call(const CallSpec& spec) {
    auto pid = spawn_call(spec);
    EXPECT_TRUE(pid.has_value()) << (pid ? "" : pid.error());
    return pid ? wait_for(*pid) : -1;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SpawnCallTest : public qorv::testing_support::TempDirTest {};

TEST_F(SpawnCallTest, the_child_ends_with_what_the_function_returns_and_writes_where_it_was_told) {
    const auto log = dir_ / "out.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int status = run_call({[] {
                                     std::fputs("to standard output\n", stdout);
                                     std::fputs("to standard error\n", stderr);
                                     return 3;
                                 },
                                 fd});
    ::close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Standard output into a file is buffered, standard error is not: the
    // child's buffered line comes when the child ends, not lost to _exit.
    EXPECT_EQ(read_text(log), "to standard error\nto standard output\n");
}

// Thrown out of the child's function, the exception would go on up the
// caller's own stack in the child: the test itself would run on there.
TEST_F(SpawnCallTest, a_function_that_throws_ends_the_child_with_status_70) {
    const int status = run_call({[]() -> int { throw std::runtime_error("no"); }});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 70);
}

// The child's standard output is the caller's stream, on another
// descriptor: what the caller had not yet written would go out there too.
TEST_F(SpawnCallTest, what_the_caller_had_buffered_is_not_written_again_by_the_child) {
    const auto log = dir_ / "out.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::fputs("[the caller's, not yet written]", stdout);  // no line end: still buffered
    const int status = run_call({[] { return 0; }, fd});
    ::close(fd);
    std::fputs("\n", stdout);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(log), "");
}

// Each case checks one thing inside the child and returns 0 when it holds.
struct ChildStartCase {
    const char* name;
    std::function<void()> in_caller;  // set up before the start, undone after
    std::function<void()> undo;
    std::function<int()> check;
};

int kept_fd = -1;

TEST(SpawnCall, the_child_starts_as_a_started_program_would) {
    const std::vector<ChildStartCase> cases = {
        {"no descriptor of the caller's is open but the standard ones",
         [] { kept_fd = ::open("/dev/null", O_RDONLY); },  // not close-on-exec: no exec closes it anyway
         [] { ::close(kept_fd); },
         [] { return ::fcntl(kept_fd, F_GETFD) == -1 && errno == EBADF ? 0 : 1; }},
        {"no signal blocked",
         [] {
             sigset_t term;
             sigemptyset(&term);
             sigaddset(&term, SIGTERM);
             ::sigprocmask(SIG_BLOCK, &term, nullptr);
         },
         [] {
             sigset_t term;
             sigemptyset(&term);
             sigaddset(&term, SIGTERM);
             ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
         },
         [] {
             sigset_t now;
             ::sigprocmask(SIG_SETMASK, nullptr, &now);
             return sigismember(&now, SIGTERM) ? 1 : 0;
         }},
        {"no signal ignored or handled", [] { ::signal(SIGUSR1, SIG_IGN); }, [] { ::signal(SIGUSR1, SIG_DFL); },
         [] {
             struct sigaction now {};
             ::sigaction(SIGUSR1, nullptr, &now);
             return now.sa_handler == SIG_DFL ? 0 : 1;
         }},
        {"a process group of its own", [] {}, [] {}, [] { return ::getpgid(0) == ::getpid() ? 0 : 1; }},
        {"standard input on the null device", [] {}, [] {},
         [] {
             char byte = 0;
             return ::read(STDIN_FILENO, &byte, 1) == 0 ? 0 : 1;
         }},
    };
    for (const ChildStartCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.in_caller();
        const int status = run_call({c.check});
        c.undo();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(SpawnCall, the_child_gets_the_death_signal_when_its_parent_ends) {
    // The test takes the orphans of its descendants, so that it can wait for
    // the child once the process in the middle, which starts it, has ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Given back however the test ends, so that no later test adopts orphans
    // it never waits for.
    struct GiveBackOrphans {
        ~GiveBackOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } give_back;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
        auto child = spawn_call({[] {
                                     ::pause();
                                     return 0;
                                 },
                                 -1, true, SIGTERM});
        const pid_t pid = child ? *child : 0;
        (void)!::write(ends[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(ends[1]);
    pid_t child = 0;
    ASSERT_EQ(::read(ends[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(ends[0]);
    wait_for(middle);
    ASSERT_GT(child, 0);
    const int status = wait_for(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(SpawnCall, a_call_without_a_function_is_refused) {
    auto pid = spawn_call({});
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error(), std::strerror(EINVAL));
}

}  // namespace
