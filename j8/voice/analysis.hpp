// Measurements of a recorded voice file: length, dominant tone, loudness.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <boost/json/object.hpp>

namespace j8::voice {

// The dominant frequency of `samples` at `rate` Hz through a Hann window;
// 0 for fewer than 64 samples.
double dominant_frequency(const std::vector<std::int16_t>& samples, double rate);

// seconds, peak_hz, rms, peak of the samples (48 kHz mono), as the
// `voice-analyze` line has them.
boost::json::object analyze_samples(const std::vector<std::int16_t>& samples);

}  // namespace j8::voice
