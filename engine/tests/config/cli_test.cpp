/*
 * Feeds command lines to parse_cli and checks which half of its variant result comes back: a Cli
 * with the settings, or a CliExit with an exit code and the text for each output stream. The tests
 * are tables of argument lists that go through parse() and, when a check fails, through show().
 * Usage errors must give code 2 and fill err alone, while help and version must give code 0 and
 * fill out alone.
 */
#include "config/cli.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qorv::engine {
namespace {

// Puts a program name ahead of the arguments, since argv[0] is by convention not an option. An
// empty list therefore still passes argc 1.
std::variant<Cli, CliExit> parse(std::initializer_list<const char*> args) {
    std::vector<const char*> argv{"qorv-engine"};
    argv.insert(argv.end(), args.begin(), args.end());
    return parse_cli(static_cast<int>(argv.size()), argv.data());
}

// Brackets each argument, so an empty one or one with a space stays visible in a failure message:
// {"-c", "a b"} gives " [-c] [a b]".
std::string show(std::initializer_list<const char*> args) {
    std::string s;
    for (const char* a : args) s += std::string(" [") + a + "]";
    return s;
}

TEST(CliTest, accepted_command_lines) {
    struct Case {
        std::initializer_list<const char*> args;
        const char* config;
        bool headless;
        bool stdio;
    };
    // The value of -c may be attached or separate, and that of --config may follow "=" or a space.
    // With "=" it may even start with a dash. Flags may come in any order, and an empty command
    // line takes the defaults.
    const Case cases[] = {
        {{}, "config/default.toml", false, false},
        {{"-c", "a.toml"}, "a.toml", false, false},
        {{"-ca.toml"}, "a.toml", false, false},
        {{"--config", "a.toml"}, "a.toml", false, false},
        {{"--config=a.toml"}, "a.toml", false, false},
        {{"--config=-dash.toml"}, "-dash.toml", false, false},
        {{"--headless"}, "config/default.toml", true, false},
        {{"--stdio", "--headless", "-c", "x"}, "x", true, true},
        {{"--config", "../rel path/ü.toml", "--stdio"}, "../rel path/ü.toml", false, true},
    };
    for (const Case& c : cases) {
        auto parsed = parse(c.args);
        // The message is built only on failure, when the variant holds a CliExit, so the std::get
        // in it cannot throw.
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed))
            << show(c.args) << " refused: " << std::get<CliExit>(parsed).err;
        const Cli& cli = std::get<Cli>(parsed);
        EXPECT_EQ(cli.config, c.config) << show(c.args);
        EXPECT_EQ(cli.headless, c.headless) << show(c.args);
        EXPECT_EQ(cli.stdio, c.stdio) << show(c.args);
    }
}

TEST(CliTest, malformed_command_lines_exit_2_with_usage_on_standard_error) {
    struct Case {
        std::initializer_list<const char*> args;
        const char* named;  // the offending argument, as the message names it
    };
    // Repeating an option is refused even with the same value, and -c counts as a repeat of
    // --config. A separate token such as --headless is not taken as the value of -c. Flags take no
    // value, and words after "--" are still unexpected.
    const Case cases[] = {
        {{"extra"}, "extra"},
        {{"-c", "a.toml", "extra"}, "extra"},
        {{"--bogus"}, "--bogus"},
        {{"--config"}, "--config"},
        {{"-c"}, "-c"},
        {{"--config="}, "--config"},
        {{"-c", "--headless"}, "--headless"},
        {{"--config", "a", "--config", "a"}, "--config"},
        {{"-c", "a", "--config=b"}, "--config"},
        {{"--headless", "--headless"}, "--headless"},
        {{"--stdio", "--stdio"}, "--stdio"},
        {{"--headless=1"}, "headless"},
        {{"--headless=true"}, "--headless=true"},
        {{"--stdio=false"}, "stdio"},
        {{"--", "x"}, "x"},
    };
    for (const Case& c : cases) {
        auto parsed = parse(c.args);
        // Stops here on a wrong alternative, because the std::get below would throw
        // std::bad_variant_access.
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << show(c.args) << " was accepted";
        const CliExit& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.code, 2) << show(c.args);
        EXPECT_EQ(exit.out, "") << show(c.args);
        EXPECT_NE(exit.err.find(c.named), std::string::npos) << show(c.args) << ": " << exit.err;
        EXPECT_NE(exit.err.find("Usage: qorv-engine [OPTIONS]"), std::string::npos) << exit.err;
        EXPECT_NE(exit.err.find("--help"), std::string::npos) << exit.err;
    }
}

TEST(CliTest, help_lists_every_option_with_its_text_on_standard_output) {
    // The third command line shows that --help wins over other valid options given before it.
    for (auto args : {std::initializer_list<const char*>{"--help"}, {"-h"}, {"--headless", "-c", "x", "--help"}}) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << show(args);
        const CliExit& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.code, 0);
        EXPECT_EQ(exit.err, "");
        for (const char* text : {"QORV Orvelle \u2014 Exchange Engine", "Usage: qorv-engine [OPTIONS]",
                                 "-c,--config CONFIG", "Path to the TOML configuration file",
                                 "config/default.toml", "--headless", "Run in headless mode (no monitor output)",
                                 "--stdio",
                                 "Run in legacy stdio mode (stdin/stdout pipes, for backward compatibility only)",
                                 "-h,--help", "Print help", "-V,--version", "Print version"}) {
            EXPECT_NE(exit.out.find(text), std::string::npos) << "missing " << text << " in\n" << exit.out;
        }
        // Compares first positions to fix the listing order. A missing right-hand text would give
        // npos, the largest value, and still compare as greater, so the loop above has to prove
        // presence first.
        EXPECT_LT(exit.out.find("--config"), exit.out.find("--headless"));
        EXPECT_LT(exit.out.find("--stdio"), exit.out.find("--help"));
        EXPECT_LT(exit.out.find("--help"), exit.out.find("--version"));
    }
}

TEST(CliTest, version_prints_name_and_version) {
    for (auto args : {std::initializer_list<const char*>{"--version"}, {"-V"}}) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << show(args);
        const CliExit& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.code, 0);
        // Compares the whole output, so the trailing newline is part of what is fixed.
        EXPECT_EQ(exit.out, "qorv-engine 0.1.0\n");
        EXPECT_EQ(exit.err, "");
    }
}

}  // namespace
}  // namespace qorv::engine
