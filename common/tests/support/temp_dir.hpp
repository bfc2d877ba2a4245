#pragma once
// A fresh directory per test, removed afterwards, for tests that need real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qorv::testing_support {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("qorv_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Moves the (still empty) directory into memory, /dev/shm where there is
    // one, for tests that write thousands of row groups, each synced to
    // stable storage: a sync costs nothing there, and such a test pins what
    // the files hold, not that they reach the disk.
    void move_to_memory() {
        const std::filesystem::path memory = "/dev/shm";
        std::error_code ec;
        if (!std::filesystem::is_directory(memory, ec)) {
            return;
        }
        std::filesystem::remove_all(dir_);
        dir_ = memory / dir_.filename();
        std::filesystem::create_directories(dir_);
    }

    // Writes the bytes to a file of that name in the directory; returns its path.
    std::string write(const std::string& name, std::string_view bytes) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    std::filesystem::path dir_;
};

}  // namespace qorv::testing_support
