/*
 * Writes the whole recording in one call and throws unless libsndfile takes every frame and closes
 * the file without error.
 */
#include "WavFile.hpp"

#include <sndfile.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::tools {

void writeWav(const std::string& path, const std::vector<float>& samples, std::uint32_t channels,
              double sampleRate) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(sampleRate));
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    // The write call counts frames, not samples: 2,000 stereo samples are 1,000 frames. The
    // channel count must not be 0.
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    const sf_count_t written = sf_writef_float(file, samples.data(), frames);
    // Fetched before sf_close, which frees the handle the message belongs to.
    const std::string error = written == frames ? std::string() : sf_strerror(file);
    if (sf_close(file) != 0 && error.empty())
        throw std::runtime_error("cannot finish " + path);
    if (!error.empty())
        throw std::runtime_error("cannot write " + path + ": " + error);
}

} // namespace ostrel::tools
