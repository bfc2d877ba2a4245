// What a Parquet file's row-group count costs, to choose where a writer
// rotates by row groups (file_rotation_row_groups in
// engine/src/persistence/writer_thread.hpp). For files of 1024 up to 32767
// row groups (the format's limit) of the trade_intents stream, each row
// group of a few rows as a slow recording or row_group_target_rows = 1
// gives, it prints:
//   - the file's size, its footer's size and the footer bytes per row group;
//   - the heap the file writer holds just before close (the metadata of
//     every row group, kept until the footer is written), in all and per
//     row group;
//   - how long writing and closing took;
//   - how long DuckDB takes to open and count the file, to list its
//     metadata and to scan one column (bench/duckdb_parquet_open.mjs, run
//     with node when tests/js/node_modules is there).
// The files are written without the row-group journal: its two syncs per
// row group cost the same at every file size and are not what is measured.
//
// usage: parquet_row_groups_proc [--rows-per-group R] [--repeats N] [row groups...]
//        (default: 1 row per row group, 7 repeats, 1024 4096 8192 16384 32767)
// The source tree is $QORV_SOURCE_DIR, else the folder three levels above
// this program (build/<kind>/bench/).
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parquet/file_writer.hpp"
#include "persistence/trade_intent_stream.hpp"
#include "persistence/writer_thread.hpp"
#include "persistence_rows.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qorv::engine::TradeIntentRow;
using qorv::engine::TradeIntentStream;

struct Options {
    std::uint64_t rows_per_group = 1;
    int repeats = 7;
    std::vector<std::size_t> sizes;
};

struct Written {
    fs::path path;
    std::size_t row_groups = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t footer_bytes = 0;
    std::uint64_t heap_bytes = 0;
    double write_ms = 0;
    double close_ms = 0;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--rows-per-group" || arg == "--repeats") && i + 1 < argc) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value < 1) fail(arg + " takes a number from 1 on");
            if (arg == "--repeats") {
                options.repeats = static_cast<int>(value);
            } else {
                options.rows_per_group = static_cast<std::uint64_t>(value);
            }
        } else {
            const long value = std::strtol(arg.c_str(), nullptr, 10);
            if (value < 1 || static_cast<std::size_t>(value) > qorv::parquet::kMaxRowGroups) {
                fail(fmt::format("usage: {} [--rows-per-group R] [--repeats N] [row groups (1..{})...]", argv[0],
                                 qorv::parquet::kMaxRowGroups));
            }
            options.sizes.push_back(static_cast<std::size_t>(value));
        }
    }
    if (options.sizes.empty()) options.sizes = {1024, 4096, 8192, 16384, qorv::parquet::kMaxRowGroups};
    return options;
}

fs::path source_dir() {
    if (const char* env = std::getenv("QORV_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
}

// Bytes the allocator has handed out and not had back.
std::uint64_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The footer's length, from the 4 bytes before the closing magic.
std::uint64_t footer_length(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(-8, std::ios::end);
    unsigned char bytes[4] = {};
    in.read(reinterpret_cast<char*>(bytes), 4);
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint64_t>(bytes[3]) << 24;
}

Written write_file(const fs::path& path, std::size_t row_groups, std::uint64_t rows_per_group) {
    auto properties = qorv::engine::parquet_writer_properties(3);
    properties.journal = false;
    TradeIntentStream::Columns columns;
    std::vector<TradeIntentRow> batch(rows_per_group);
    Written written{path, row_groups};
    const std::uint64_t heap_before = heap_in_use();
    {
        auto writer = qorv::parquet::FileWriter::create(path, TradeIntentStream::schema(), properties);
        if (!writer) fail("cannot create " + path.string() + ": " + writer.error());
        const auto started = Clock::now();
        std::uint64_t next = 0;
        for (std::size_t g = 0; g < row_groups; ++g) {
            for (auto& row : batch) row = qorv::bench::intent_row(next++);
            auto converted = columns.convert(batch);
            if (!converted) fail(converted.error());
            if (auto ok = writer->write(**converted); !ok) fail(ok.error());
            if (auto ok = writer->flush(); !ok) fail(ok.error());
        }
        written.write_ms = ms_since(started);
        written.heap_bytes = heap_in_use() - heap_before;
        const auto closing = Clock::now();
        if (auto ok = writer->close(); !ok) fail(ok.error());
        written.close_ms = ms_since(closing);
    }
    written.file_bytes = fs::file_size(path);
    written.footer_bytes = footer_length(path);
    return written;
}

// DuckDB's figures per file, from bench/duckdb_parquet_open.mjs; none when
// node or the readers are missing.
std::map<std::string, nlohmann::json> duckdb_times(const std::vector<Written>& files, int repeats) {
    std::map<std::string, nlohmann::json> times;
    const fs::path script = source_dir() / "bench" / "duckdb_parquet_open.mjs";
    if (!fs::exists(source_dir() / "tests" / "js" / "node_modules")) {
        std::fprintf(stderr, "tests/js/node_modules is missing (scripts/setup.sh): no DuckDB figures\n");
        return times;
    }
    const fs::path out = fs::temp_directory_path() / fmt::format("qorv_row_groups_{}.jsonl", ::getpid());
    std::vector<std::string> args{"node", script.string(), "--repeats", std::to_string(repeats)};
    for (const Written& w : files) args.push_back(w.path.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "node %s failed: no DuckDB figures\n", script.c_str());
    } else {
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_object()) times[json["file"].get<std::string>()] = json;
        }
    }
    fs::remove(out);
    return times;
}

std::string figure(const std::map<std::string, nlohmann::json>& times, const Written& w, const char* key) {
    const auto it = times.find(w.path.string());
    return it == times.end() ? "-" : fmt::format("{:.1f}", it->second[key].get<double>());
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const fs::path dir = fs::temp_directory_path() / fmt::format("qorv_row_groups_{}", ::getpid());
    fs::create_directories(dir);
    std::vector<Written> files;
    for (const std::size_t size : options.sizes) {
        files.push_back(write_file(dir / fmt::format("trade_intents_{}.parquet", size), size, options.rows_per_group));
    }
    const auto times = duckdb_times(files, options.repeats);

    std::printf("trade_intents files, %llu row(s) per row group, ZSTD level 3; DuckDB: median of %d runs\n",
                static_cast<unsigned long long>(options.rows_per_group), options.repeats);
    std::printf("%10s %10s %10s %9s %11s %9s %9s %9s %10s %12s %9s\n", "row groups", "file KB", "footer KB",
                "B/group", "writer heap", "B/group", "write ms", "close ms", "count ms", "metadata ms", "scan ms");
    for (const Written& w : files) {
        std::printf("%10zu %10.0f %10.0f %9.0f %9.0f KB %9.0f %9.0f %9.1f %10s %12s %9s\n", w.row_groups,
                    static_cast<double>(w.file_bytes) / 1024, static_cast<double>(w.footer_bytes) / 1024,
                    static_cast<double>(w.footer_bytes) / static_cast<double>(w.row_groups),
                    static_cast<double>(w.heap_bytes) / 1024,
                    static_cast<double>(w.heap_bytes) / static_cast<double>(w.row_groups), w.write_ms, w.close_ms,
                    figure(times, w, "count_ms").c_str(), figure(times, w, "metadata_ms").c_str(),
                    figure(times, w, "scan_ms").c_str());
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
