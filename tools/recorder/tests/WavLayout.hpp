// What a WAV file's own header says of its size, read from its bytes, so a
// test sees whether the header is true to the file without a reader that
// forgives a wrong one (libsndfile reads a data chunk to the file's end).
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace ostrel::tools::testing {

struct WavLayout {
    std::uint64_t fileBytes = 0;
    std::uint32_t riffBytes = 0; // the RIFF chunk's size: the file less 8
    std::uint64_t dataOffset = 0;
    std::uint32_t dataBytes = 0; // the data chunk's size
};

inline std::optional<WavLayout> wavLayout(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char id[4];
    std::uint32_t size = 0;
    const auto chunk = [&] {
        return bool(in.read(id, 4)) && bool(in.read(reinterpret_cast<char*>(&size), 4));
    };
    WavLayout layout;
    layout.fileBytes = std::filesystem::file_size(path);
    char wave[4];
    if (!chunk() || std::memcmp(id, "RIFF", 4) != 0 || !in.read(wave, 4) || std::memcmp(wave, "WAVE", 4) != 0)
        return std::nullopt;
    layout.riffBytes = size;
    while (chunk()) {
        if (std::memcmp(id, "data", 4) == 0) {
            layout.dataOffset = std::uint64_t(in.tellg());
            layout.dataBytes = size;
            return layout;
        }
        in.seekg(size + (size & 1), std::ios::cur);
    }
    return std::nullopt;
}

} // namespace ostrel::tools::testing
