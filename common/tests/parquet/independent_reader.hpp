#pragma once
// Reads a Parquet file with readers that share no code with ours: DuckDB
// (rows, column types, Parquet schema, row-group and column-chunk metadata),
// hyparquet (the row groups' ordinals) and apache-arrow (the "ARROW:schema"
// entry), through tests/js/read_parquet.mjs run by node. The script's
// node_modules come from scripts/setup.sh.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

namespace qorv::testing_support {

struct ReadBack {
    bool ok = false;
    std::string error;  // what went wrong when not ok
    nlohmann::json json;
};

inline std::filesystem::path reader_script() {
    const char* source = std::getenv("QORV_SOURCE_DIR");
    return std::filesystem::path(source != nullptr ? source : ".") / "tests" / "js" / "read_parquet.mjs";
}

// Runs the script on `file` and parses what it prints. With `columns` (a
// comma-separated list) the rows hold only those columns, and only the
// rows, the row groups and their ordinals are read: enough to check a file of
// thousands of row groups, which takes seconds to read whole. With
// `hyparquet_rows` the rows are read a second time by hyparquet, as
// "hyparquetRows" (see column_values).
inline ReadBack read_back(const std::filesystem::path& file, const std::string& columns = "",
                          bool hyparquet_rows = false) {
    ReadBack result;
    const auto script = reader_script();
    if (!std::filesystem::exists(script.parent_path() / "node_modules")) {
        result.error = "tests/js/node_modules is missing: run scripts/setup.sh";
        return result;
    }
    int out[2];
    if (pipe(out) != 0) {
        result.error = "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script_text = script.string();
    const std::string file_text = file.string();
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script_text.c_str())};
    if (hyparquet_rows) {
        argv.push_back(const_cast<char*>("--hyparquet-rows"));
    }
    if (!columns.empty()) {
        argv.push_back(const_cast<char*>("--columns"));
        argv.push_back(const_cast<char*>(columns.c_str()));
    }
    argv.push_back(const_cast<char*>(file_text.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (spawned != 0) {
        result.error = "cannot start node";
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.error = "the reader failed on " + file_text + " (see its message above)";
        return result;
    }
    result.json = nlohmann::json::parse(text, nullptr, false);
    if (result.json.is_discarded()) {
        result.error = "the reader printed no JSON: " + text;
        return result;
    }
    result.ok = true;
    return result;
}

// The values of one column over all rows, as the reader printed them
// (64-bit integers as decimal strings): DuckDB's, or with `rows` =
// "hyparquetRows" hyparquet's.
inline nlohmann::json column_values(const nlohmann::json& read, const std::string& column,
                                    const std::string& rows = "rows") {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& row : read[rows]) {
        values.push_back(row[column]);
    }
    return values;
}

// "name TYPE" for every column, in order, as DuckDB typed them.
inline std::vector<std::string> column_types(const nlohmann::json& read) {
    std::vector<std::string> out;
    for (const auto& c : read["columns"]) {
        out.push_back(c["name"].get<std::string>() + " " + c["type"].get<std::string>());
    }
    return out;
}

// "name type nullable=false" per Arrow field, children in brackets.
inline std::string arrow_field_text(const nlohmann::json& field) {
    std::string text = field["name"].get<std::string>() + " " + field["type"].get<std::string>() +
                       (field["nullable"].get<bool>() ? " nullable" : " not-null");
    if (!field["children"].empty()) {
        text += " [";
        for (const auto& child : field["children"]) {
            text += arrow_field_text(child);
        }
        text += "]";
    }
    return text;
}

inline std::vector<std::string> arrow_fields(const nlohmann::json& read) {
    std::vector<std::string> out;
    if (read["arrowSchema"].is_null()) {
        return out;
    }
    for (const auto& field : read["arrowSchema"]["fields"]) {
        out.push_back(arrow_field_text(field));
    }
    return out;
}

// Row counts of the row groups, in file order.
inline std::vector<long long> row_group_rows(const nlohmann::json& read) {
    std::vector<long long> out;
    for (const auto& group : read["rowGroups"]) {
        out.push_back(std::stoll(group["num_rows"].get<std::string>()));
    }
    return out;
}

// The ordinal each row group's metadata gives, in file order; -1 where the
// footer has none.
inline std::vector<long long> row_group_ordinals(const nlohmann::json& read) {
    std::vector<long long> out;
    for (const auto& ordinal : read["ordinals"]) {
        out.push_back(ordinal.is_null() ? -1 : ordinal.get<long long>());
    }
    return out;
}

// Whether the file holds `row_groups` row groups whose ordinals run 0, 1,
// 2, ...; the message names the first that does not.
inline ::testing::AssertionResult ordinals_are_indexes(const nlohmann::json& read, std::size_t row_groups) {
    const auto ordinals = row_group_ordinals(read);
    if (ordinals.size() != row_groups) {
        return ::testing::AssertionFailure() << ordinals.size() << " row groups, not " << row_groups;
    }
    for (std::size_t g = 0; g < ordinals.size(); ++g) {
        if (ordinals[g] != static_cast<long long>(g)) {
            return ::testing::AssertionFailure() << "row group " << g << " has the ordinal " << ordinals[g];
        }
    }
    return ::testing::AssertionSuccess();
}

// Whether the column holds `count` integers counting up from `first`; the
// message names the first row that does not.
inline ::testing::AssertionResult counts_up(const nlohmann::json& read, const std::string& column, long long first,
                                            std::size_t count) {
    const auto values = column_values(read, column);
    if (values.size() != count) {
        return ::testing::AssertionFailure() << values.size() << " rows, not " << count;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // 64-bit integers come as decimal strings.
        const std::string text = values[i].is_string() ? values[i].get<std::string>() : values[i].dump();
        if (text != std::to_string(first + static_cast<long long>(i))) {
            return ::testing::AssertionFailure() << "row " << i << " holds " << text << ", not " << first + static_cast<long long>(i);
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qorv::testing_support
