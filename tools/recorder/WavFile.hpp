// Writes interleaved 32-bit float frames as a WAV file through libsndfile,
// keeping the samples bit for bit (IEEE float WAV).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::tools {

// Throws std::runtime_error with libsndfile's reason.
void writeWav(const std::string& path, const std::vector<float>& samples, std::uint32_t channels,
              double sampleRate);

} // namespace ostrel::tools
