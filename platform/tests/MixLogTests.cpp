// The audio server's mix log with a real I/O thread recording as fast as it
// can: every record kept is whole and in order, records are lost only when
// the writer is behind by all its slots (and then counted), and what is
// still waiting is written when the log goes.
#include <OstrelAudioServer/AudioServerError.hpp>
#include <OstrelAudioServer/MixLog.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

namespace ostrel::platform::audioserver {
namespace {

struct Kept {
    double sampleTime = 0;
    std::uint32_t frames = 0, channels = 0;
    std::vector<float> written, sent;
};

std::vector<Kept> readLog(const std::filesystem::path& path) {
    std::vector<Kept> records;
    std::ifstream file(path, std::ios::binary);
    for (Kept record; file.read(reinterpret_cast<char*>(&record.sampleTime), sizeof record.sampleTime);) {
        file.read(reinterpret_cast<char*>(&record.frames), sizeof record.frames);
        file.read(reinterpret_cast<char*>(&record.channels), sizeof record.channels);
        record.written.resize(std::size_t{record.frames} * record.channels);
        record.sent.resize(record.written.size());
        if (!file.read(reinterpret_cast<char*>(record.written.data()),
                       std::streamsize(record.written.size() * sizeof(float))) ||
            !file.read(reinterpret_cast<char*>(record.sent.data()),
                       std::streamsize(record.sent.size() * sizeof(float))))
            break;
        records.push_back(record);
    }
    return records;
}

TEST(MixLog, KeepsWholeRecordsInOrderAndCountsWhatItCouldNotKeep) {
    const auto path =
        std::filesystem::temp_directory_path() / ("mixlog-" + std::to_string(::getpid()) + ".f32");
    constexpr std::uint64_t cycles = 2000;
    std::uint64_t lost = 0;
    {
        MixLog log(path);
        // The device's I/O thread: each cycle's samples carry the cycle's
        // number, so a torn or misplaced record shows.
        std::thread io([&] {
            std::vector<float> mix(512 * 2), sent(512 * 2);
            for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
                for (std::size_t i = 0; i < mix.size(); ++i) {
                    mix[i] = static_cast<float>(cycle) + static_cast<float>(i) / 4096.0f;
                    sent[i] = -mix[i];
                }
                log.record(static_cast<double>(cycle * 512), mix.data(), sent.data(), 512, 2);
            }
        });
        io.join();
        lost = log.lost();
    }
    const std::vector<Kept> records = readLog(path);
    std::filesystem::remove(path);
    EXPECT_EQ(records.size() + lost, cycles);
    double previous = -1;
    for (const Kept& record : records) {
        ASSERT_EQ(record.frames, 512u);
        ASSERT_EQ(record.channels, 2u);
        ASSERT_GT(record.sampleTime, previous);
        previous = record.sampleTime;
        const auto cycle = static_cast<std::uint64_t>(record.sampleTime) / 512;
        for (std::size_t i = 0; i < record.written.size(); ++i) {
            ASSERT_EQ(record.written[i], static_cast<float>(cycle) + static_cast<float>(i) / 4096.0f)
                << "cycle " << cycle << " sample " << i;
            ASSERT_EQ(record.sent[i], -record.written[i]) << "cycle " << cycle << " sample " << i;
        }
    }
}

TEST(MixLog, AFileThatCannotBeMadeIsAnError) {
    EXPECT_THROW(MixLog("/nonexistent-folder/mix.f32"), AudioServerError);
}

} // namespace
} // namespace ostrel::platform::audioserver
