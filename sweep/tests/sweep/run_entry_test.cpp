/*
 * Exercises single runs and the job pool with real processes, signals and folders. The fixture
 * builds a small plan in a temporary directory. run_entry takes the plan, a run's index and a body
 * to execute, and the tests then inspect both the returned outcome and the folders left on disk:
 * results in place, failed tries kept aside, work folders gone. The pool tests feed run_pool a mix
 * of shell commands and functions and follow them through its started and ended callbacks. Two
 * tests send a stop signal to their own thread while children are still busy.
 */
#include "sweep/layout.hpp"
#include "sweep/pool.hpp"
#include "sweep/run_entry.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qorv::sweep {
namespace {

namespace fs = std::filesystem;

// The plan is a grid of four runs, agents 200 and 300 with seeds 1 and 2, so index 3 is
// agents=300, seed=2. A fatal failure in SetUp keeps the test body from running on a half-built
// plan.
class RunEntryTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        const fs::path config = fs::path(QORV_TEST_SOURCE_DIR) / "config";
        const std::string path = write(
            "sweep.toml", "[sweep]\nengine = \"" + (config / "recording.toml").string() + "\"\ntrader = \"" +
                              (config / "trader.toml").string() + "\"\nticks = 2400\nseeds = 2\noutput = \"out\"\n" +
                              "[vary]\nagents = [200, 300]\n");
        auto sweep = read_sweep_file(path);
        ASSERT_TRUE(sweep) << sweep.error();
        auto plan = make_plan(*sweep);
        ASSERT_TRUE(plan) << plan.error();
        plan_ = *plan;
        ASSERT_TRUE(prepare_output(plan_));
    }

    // Stands in for a run that succeeds. It writes the seed and agent count it was handed, so a
    // test can tell whether the right context arrived: run 3 must leave "2 300".
    static Result<RunOutcome> measured(const RunContext& context) {
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // the body returns.
        std::ofstream(context.folder / "trades.txt") << context.run.seed << " " << context.agents;
        SummaryAccumulator summary;
        summary.add_order();
        summary.add_trade(100.0);
        return RunOutcome{summary.finish(0.5), summary.price_path(10)};
    }

    Plan plan_;
};

TEST_F(RunEntryTest, a_run_is_moved_into_place_complete_and_is_done_once) {
    auto outcome = run_entry(plan_, 3, measured);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, EntryStatus::Done);
    const fs::path run = dir_ / "out" / "agents=300" / "seed=2";
    // Only trades.txt is written by the body; the other five files have to come from run_entry.
    for (const char* file : {"summary.parquet", "run.json", "engine.toml", "trader.toml", "run.log", "trades.txt"}) {
        EXPECT_TRUE(fs::exists(run / file)) << file;
    }
    std::ifstream trades(run / "trades.txt");
    std::string seen;
    std::getline(trades, seen);
    EXPECT_EQ(seen, "2 300");
    // An empty work folder shows that the run was moved out of it and not copied.
    EXPECT_TRUE(fs::is_empty(dir_ / "out" / ".sweep" / "work"));

    int calls = 0;
    auto again = run_entry(plan_, 3, [&](const RunContext& c) {
        ++calls;
        return measured(c);
    });
    ASSERT_TRUE(again);
    // A repeated index is answered with a status of its own, not with an error.
    EXPECT_EQ(again->status, EntryStatus::AlreadyDone);
    EXPECT_EQ(calls, 0);
}

TEST_F(RunEntryTest, a_failed_run_is_kept_aside_with_its_reason_and_its_logs_place) {
    struct Case {
        const char* name;
        RunBody body;
        std::string expected;
    };
    // Each fails after its recording has begun: the try's Parquet files go,
    // its log stays.
    auto recorded = [](const RunContext& c) {
        fs::create_directories(c.folder / "runs" / "r" / "trade_records");
        std::ofstream(c.folder / "runs" / "r" / "trade_records" / "trade_records_00001.parquet") << "PAR1";
    };
    const std::vector<Case> cases = {
        {"an error",
         [&](const RunContext& c) -> Result<RunOutcome> {
             // The returned error becomes exit status 1 and a place in the kept log. The path in
             // the expected text is that of the failed folder, not of the work folder where the
             // run began.
             recorded(c);
             return unexpected(std::string("no market"));
         },
         "exit status 1; " + (dir_ / "out/.sweep/failed/0/run.log").string() + ":2: "},
        {"a crash",
         [&](const RunContext& c) -> Result<RunOutcome> {
             recorded(c);
             // The test itself survives this abort because the body runs in another process, whose
             // end is reported by signal name.
             std::abort();
         },
         "killed by SIGABRT; its log: "},
    };
    for (const Case& c : cases) {
        auto outcome = run_entry(plan_, 0, c.body);
        // A failed run is still a successful call: the outcome holds a value, and the failure is
        // in its status and message.
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
        EXPECT_EQ(outcome->status, EntryStatus::Failed) << c.name;
        EXPECT_TRUE(outcome->message.starts_with(c.expected)) << c.name << ": " << outcome->message;
        EXPECT_FALSE(run_done(plan_, plan_.runs[0])) << c.name;
        const std::vector<Failure> failures = recorded_failures(plan_);
        // Both cases use run 0, so the second pass also checks that a new failure replaces the
        // earlier record instead of adding to it.
        ASSERT_EQ(failures.size(), 1u) << c.name;
        EXPECT_EQ(failures[0].reason, outcome->message);
        EXPECT_TRUE(fs::exists(failures[0].log)) << c.name;
        const fs::path kept = dir_ / "out" / ".sweep" / "failed" / "0";
        EXPECT_TRUE(fs::is_directory(kept / "runs" / "r" / "trade_records")) << c.name;
        EXPECT_FALSE(fs::exists(kept / "runs" / "r" / "trade_records" / "trade_records_00001.parquet")) << c.name;
    }
    EXPECT_NE(recorded_failures(plan_)[0].reason.find("killed by SIGABRT"), std::string::npos);
    // Done at last, the run has no failure on record any more.
    ASSERT_TRUE(run_entry(plan_, 0, measured));
    EXPECT_TRUE(recorded_failures(plan_).empty());
}

TEST_F(RunEntryTest, a_stop_signal_ends_the_run_and_leaves_nothing_that_looks_done) {
    // Taken here because pthread_self inside the lambda would name the stopper thread. The signal
    // has to reach the thread that waits in run_entry.
    const pthread_t self = ::pthread_self();
    std::jthread stopper([&] {
        // Once the run's body has begun: its log is there.
        const fs::path work = dir_ / "out" / ".sweep" / "work";
        // Bounds the wait: if no log appears within 20 seconds the signal is sent anyway, and the
        // loop cannot hang the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            bool started = false;
            // With the error code, a work folder that cannot be opened gives an empty iteration
            // instead of an exception, which would end the program if it left this thread.
            for (const auto& e : fs::directory_iterator(work, ec)) started = started || fs::exists(e.path() / "run.log");
            if (started) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::pthread_kill(self, SIGTERM);
    });
    auto outcome = run_entry(plan_, 1, [](const RunContext&) -> Result<RunOutcome> {
        // Outlasts the stopper's 20 second limit, so the body is still asleep when the signal
        // comes.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return unexpected(std::string("not stopped"));
    });
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, EntryStatus::Stopped);
    EXPECT_EQ(outcome->message, "stopped by SIGTERM");
    EXPECT_FALSE(run_done(plan_, plan_.runs[1]));
    // A stopped run counts as neither done nor failed.
    EXPECT_TRUE(recorded_failures(plan_).empty());
    EXPECT_TRUE(fs::is_empty(dir_ / "out" / ".sweep" / "work"));
}

TEST_F(RunEntryTest, a_work_folder_whose_process_died_is_removed_and_one_whose_process_lives_is_kept) {
    {
        // This scope closes the real folder of run 0 before the stale ones are counted, leaving
        // its copy as the one folder without a live owner.
        auto dead = WorkFolder::create(plan_.output, 0);
        ASSERT_TRUE(dead);
        // Left behind as a killed process leaves it: the folder without its lock.
        std::error_code ec;
        fs::copy(dead->path(), dir_ / "out/.sweep/work/0.elsewhere.1", fs::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    auto alive = WorkFolder::create(plan_.output, 1);
    ASSERT_TRUE(alive);
    // The count is 1 because the copy goes while the folder held by `alive` stays; `alive` must
    // therefore remain in scope until the last check.
    EXPECT_EQ(remove_stale_work(plan_.output), 1u);
    EXPECT_TRUE(fs::exists(alive->path()));
    EXPECT_TRUE(run_under_way(plan_.output, 1));
    EXPECT_FALSE(run_under_way(plan_.output, 0));
}

// Programs and functions of this one's, as `run` hands over its runs.
TEST(Pool, runs_every_job_so_many_at_once_and_reports_how_each_ended) {
    std::vector<PoolJob> jobs;
    for (int status : {0, 3, 0, 4, 0}) {
        // The short sleep makes neighbouring jobs overlap, without which two at once might not be
        // seen.
        jobs.push_back({{"/bin/sh", "-c", "sleep 0.1; exit " + std::to_string(status)}, {}});
    }
    jobs.push_back({{"/nonexistent/program"}, {}});
    for (int status : {0, 5}) {
        jobs.push_back({{}, [status] {
                            ::usleep(100'000);
                            return status;
                        }});
    }
    // -1 does not read as a normal exit, so a job whose end goes unreported fails the WIFEXITED
    // check below.
    std::vector<int> statuses(jobs.size(), -1);
    std::size_t running = 0, most = 0;
    PoolEvents events;
    // The counters are plain variables without a lock, which relies on the callbacks coming one at
    // a time.
    events.started = [&](std::size_t) { most = std::max(most, ++running); };
    events.ended = [&](std::size_t job, int status) {
        --running;
        statuses[job] = status;
    };
    auto result = run_pool(jobs, 2, -1, events);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stop_signal, 0);
    // Three would break the limit passed to run_pool, and one would mean that nothing ran side by
    // side.
    EXPECT_EQ(most, 2u);
    // In job order: the program that does not exist, at index 5, ends with 127, as a shell reports
    // a command it cannot find.
    const std::vector<int> exits = {0, 3, 0, 4, 0, 127, 0, 5};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ASSERT_TRUE(WIFEXITED(statuses[i])) << i;
        EXPECT_EQ(WEXITSTATUS(statuses[i]), exits[i]) << i;
    }
}

TEST(Pool, a_stop_signal_ends_the_jobs_under_way_and_starts_no_more) {
    // A program and a function under way when the stop comes.
    std::vector<PoolJob> jobs(5, PoolJob{{"/bin/sh", "-c", "sleep 60"}, {}});
    // If a handler caught SIGTERM in this child, pause would return and the job would exit with 0;
    // the check for a signalled end would then fail.
    jobs[1] = PoolJob{{}, [] {
                          ::pause();
                          return 0;
                      }};
    const pthread_t self = ::pthread_self();
    std::size_t started = 0;
    std::vector<int> statuses;
    PoolEvents events;
    events.started = [&](std::size_t) {
        if (++started == 2) {
            // Sent once both places are taken. The thread is detached and may outlive this
            // callback, so it holds its own copy of `self`.
            std::thread([self] { ::pthread_kill(self, SIGINT); }).detach();
        }
    };
    events.ended = [&](std::size_t, int status) { statuses.push_back(status); };
    const auto began = std::chrono::steady_clock::now();
    auto result = run_pool(jobs, 2, -1, events);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stop_signal, SIGINT);
    EXPECT_EQ(result->not_started, 3u);
    ASSERT_EQ(statuses.size(), 2u);
    for (const int status : statuses) {
        ASSERT_TRUE(WIFSIGNALED(status));
        // The stop arrived as SIGINT, yet the jobs end by SIGTERM.
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
    // Well below the 60 second sleep, so the jobs were ended and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qorv::sweep
