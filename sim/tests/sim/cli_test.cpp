/*
 * Checks that the words of a qorv-sim command line become either a SimOptions to run with or a
 * CliExit holding an exit code and the text to print. Both results come back in one variant, so
 * each test first asserts which of the two it holds and then reads that one. Accepted lines are
 * compared field by field, refused ones by their code and by where their text goes, and the help
 * and version texts by what they contain. No simulation is started here.
 */
#include "sim/cli.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/command_line.hpp"

namespace qorv::sim {
namespace {

std::variant<SimOptions, CliExit> parse(const std::vector<std::string>& words) {
    return testing_support::parse_words(parse_sim_args, "qorv-sim", words);
}

using testing_support::joined;

TEST(SimCommandLine, accepted_lines_give_the_engines_file_and_the_traders_run_options) {
    struct Case {
        std::vector<std::string> words;
        // Called only once the line is known to have parsed, so a check may read the options
        // straight away.
        std::function<void(const SimOptions&)> check;
    };
    const std::vector<Case> cases = {
        {{},
         [](const SimOptions& o) {
             EXPECT_EQ(o.engine_config, "config/default.toml");
             EXPECT_EQ(o.trader.config, "config/trader.toml");
             EXPECT_EQ(o.trader.agents, 200U);
             EXPECT_EQ(o.trader.seconds, 30.0);
             // Tells the default of 30 seconds from a length the user typed, which the number
             // alone could not show.
             EXPECT_FALSE(o.trader.seconds_given);
             EXPECT_FALSE(o.trader.seed);
             // Zero stands for no length in ticks: run_sim then asks the engine for its clock only
             // when the engine runs in schedule mode.
             EXPECT_EQ(o.trader.ticks, 0U);
             EXPECT_FALSE(o.trader.monitor);
             // The tested switches leave the stop flag null; it is for a caller that wants to end
             // the run from another thread.
             EXPECT_EQ(o.stop, nullptr);
         }},
        {{"--engine-config", "config/recording.toml", "--config", "t.toml", "--seed", "42", "--ticks", "24000",
          "--agents", "10000"},
         [](const SimOptions& o) {
             // Two files are named on this line, so a mix-up of --engine-config and --config would
             // show here.
             EXPECT_EQ(o.engine_config, "config/recording.toml");
             EXPECT_EQ(o.trader.config, "t.toml");
             EXPECT_EQ(o.trader.seed, 42U);
             EXPECT_EQ(o.trader.ticks, 24000U);
             EXPECT_EQ(o.trader.agents, 10000U);
         }},
        {{"--engine-config=e.toml", "--seconds", "2.5", "--monitor"},
         [](const SimOptions& o) {
             EXPECT_EQ(o.engine_config, "e.toml");
             EXPECT_EQ(o.trader.seconds, 2.5);
             EXPECT_TRUE(o.trader.seconds_given);
             EXPECT_TRUE(o.trader.monitor);
         }},
        {{"--engine-config=-odd.toml"}, [](const SimOptions& o) { EXPECT_EQ(o.engine_config, "-odd.toml"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        const auto parsed = parse(c.words);
        // The streamed std::get is evaluated only when the assertion fails, that is, when the
        // variant does hold a CliExit; on a good line it would throw.
        ASSERT_TRUE(std::holds_alternative<SimOptions>(parsed)) << std::get<CliExit>(parsed).err;
        c.check(std::get<SimOptions>(parsed));
    }
}

TEST(SimCommandLine, malformed_lines_and_the_networked_traders_switches_exit_2_naming_qorv_sim) {
    // After the three networked switches come a missing value, a switch where a value belongs, a
    // repeated option, a value given to a flag, numbers of the wrong form and a stray word. "1e3"
    // is refused although it could be read as 1000: ticks are written as plain digits.
    const std::vector<std::vector<std::string>> cases = {
        {"--no-engine"},
        {"--no-init"},
        {"--no-stop-engine"},
        {"--engine-config"},
        {"--engine-config", "--monitor"},
        {"--engine-config", "a.toml", "--engine-config", "b.toml"},
        {"--monitor=true"},
        {"--ticks", "1e3"},
        {"--seed", "-1"},
        {"--agents", "abc"},
        {"--seconds", "ten"},
        {"extra"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(joined(words));
        const auto parsed = parse(words);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
        const CliExit& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.code, 2);
        // An error is written to err alone, so whatever reads the program's output never takes a
        // usage text for a result.
        EXPECT_TRUE(exit.out.empty());
        EXPECT_NE(exit.err.find("Usage: qorv-sim [OPTIONS]"), std::string::npos) << exit.err;
        EXPECT_NE(exit.err.find("--help"), std::string::npos) << exit.err;
    }
}

TEST(SimCommandLine, help_lists_its_options_and_version_names_qorv_sim) {
    const auto version = parse({"--version"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(version));
    EXPECT_EQ(std::get<CliExit>(version).code, 0);
    // Compared whole, with its line end, while the help below is searched for parts so that its
    // layout may change.
    EXPECT_EQ(std::get<CliExit>(version).out, "qorv-sim 0.1.0\n");

    const auto help = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(help));
    const CliExit& exit = std::get<CliExit>(help);
    EXPECT_EQ(exit.code, 0);
    for (const char* part : {"--engine-config ENGINE_CONFIG", "[default: config/default.toml]", "--config CONFIG",
                             "--agents AGENTS", "--seconds SECONDS", "--seed SEED", "--ticks TICKS", "--monitor"}) {
        EXPECT_NE(exit.out.find(part), std::string::npos) << "no '" << part << "' in\n" << exit.out;
    }
    for (const char* absent : {"--no-engine", "--no-init", "--no-stop-engine"}) {
        EXPECT_EQ(exit.out.find(absent), std::string::npos) << "'" << absent << "' in\n" << exit.out;
    }
}

}  // namespace
}  // namespace qorv::sim
