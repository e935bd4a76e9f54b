#include "WavFile.hpp"

#include <sndfile.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::tools {

WavFile::WavFile(const std::string& path, std::uint32_t channels, double sampleRate)
    : path_(path), channels_(channels) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(sampleRate));
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr)
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    // After every write rather than on a timer: a header write is two small
    // system calls on the writer's thread per block, and a killed recorder
    // then loses no block it wrote, where a timer would lose up to its period.
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

WavFile::~WavFile() {
    if (file_ != nullptr)
        sf_close(file_);
}

void WavFile::append(const float* frames, std::uint64_t count) {
    if (file_ == nullptr)
        throw std::runtime_error("cannot write " + path_ + ": the file is closed");
    const auto wanted = static_cast<sf_count_t>(count);
    if (sf_writef_float(file_, frames, wanted) != wanted)
        throw std::runtime_error("cannot write " + path_ + ": " + sf_strerror(file_));
    frames_ += count;
}

void WavFile::close() {
    if (file_ == nullptr)
        return;
    SNDFILE* file = file_;
    file_ = nullptr;
    if (sf_close(file) != 0)
        throw std::runtime_error("cannot finish " + path_);
}

} // namespace ostrel::tools
