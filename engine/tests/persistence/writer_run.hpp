#pragma once
// Runs a writer thread over a list of batches and collects what it
// registers: the batches go through a real channel to a real thread, which
// ends when the channel closes.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "persistence/writer_thread.hpp"

namespace qorv::engine::testing {

template <class Batch>
std::vector<FinishedFile> run_writer(Result<std::thread> (*spawn)(Receiver<Batch>, std::filesystem::path,
                                                                  RegisterFinishedFile, WriterSettings, CountLostRows,
                                                                  Sender<Batch>),
                                     const std::filesystem::path& stream_dir, std::vector<Batch> batches,
                                     WriterSettings settings = {}) {
    auto [sender, receiver] = bounded_channel<Batch>(4);
    std::mutex mutex;
    std::vector<FinishedFile> files;
    auto thread = spawn(std::move(receiver), stream_dir,
                        [&](FinishedFile file) {
                            std::lock_guard lock(mutex);
                            files.push_back(std::move(file));
                            return true;
                        },
                        settings, {}, {});
    EXPECT_TRUE(thread) << thread.error();
    if (!thread) {
        return files;
    }
    for (auto& batch : batches) {
        EXPECT_FALSE(sender.send(std::move(batch)).has_value()) << "the writer left its channel early";
    }
    { auto closing = std::move(sender); }
    thread->join();
    return files;
}

}  // namespace qorv::engine::testing
