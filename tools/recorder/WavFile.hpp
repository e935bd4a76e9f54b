// A WAV file written as the recording goes, through libsndfile: interleaved
// 32-bit float frames (IEEE float WAV, so the samples are kept bit for bit),
// appended block by block. libsndfile brings the header up to date after
// every write (SFC_SET_UPDATE_HEADER_AUTO), so the file is a valid WAV of
// everything appended at any moment: a recorder that is killed leaves a
// file that ends at its last write, not one whose header says it is empty.
//
// Used from one thread at a time. Throws std::runtime_error with
// libsndfile's reason.
#pragma once

#include <cstdint>
#include <string>

struct sf_private_tag;

namespace ostrel::tools {

class WavFile {
public:
    // Creates (or truncates) the file and writes its header.
    WavFile(const std::string& path, std::uint32_t channels, double sampleRate);
    // Closes the file if `close` did not; an error then is not reported.
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    void append(const float* frames, std::uint64_t count);
    // Writes the final header and closes the file.
    void close();

    std::uint64_t frames() const { return frames_; }
    std::uint32_t channels() const { return channels_; }

private:
    std::string path_;
    std::uint32_t channels_ = 0;
    sf_private_tag* file_ = nullptr;
    std::uint64_t frames_ = 0;
};

} // namespace ostrel::tools
