#include "j8/voice/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace j8::voice {
namespace {

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

}  // namespace

double dominant_frequency(const std::vector<std::int16_t>& samples, double rate) {
  if (samples.size() < 64) return 0;
  // A whole window, zero-padded to a power of two at least four times its
  // length so that the peak's bin is fine enough before interpolation.
  std::size_t n = 1;
  while (n < samples.size() * 4) n <<= 1;
  std::vector<std::complex<double>> a(n);
  const double m = static_cast<double>(samples.size() - 1);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / m);
    a[i] = static_cast<double>(samples[i]) * w;
  }
  fft(a);
  std::size_t best = 1;
  for (std::size_t k = 1; k < n / 2; ++k) {
    if (std::abs(a[k]) > std::abs(a[best])) best = k;
  }
  double shift = 0;
  if (best > 1 && best + 1 < n / 2) {
    const double l = std::log(std::abs(a[best - 1]) + 1e-12), c = std::log(std::abs(a[best]) + 1e-12),
                 r = std::log(std::abs(a[best + 1]) + 1e-12);
    const double den = l - 2 * c + r;
    if (den != 0) shift = 0.5 * (l - r) / den;
  }
  return (static_cast<double>(best) + shift) * rate / static_cast<double>(n);
}

boost::json::object analyze_samples(const std::vector<std::int16_t>& s) {
  const std::size_t n = s.size();
  const std::size_t from = n / 5, to = std::min(n, n / 5 + 96000);
  std::vector<std::int16_t> window(s.begin() + static_cast<std::ptrdiff_t>(from),
                                   s.begin() + static_cast<std::ptrdiff_t>(to));
  double sum = 0;
  std::int32_t peak = 0;
  for (auto v : window) {
    sum += static_cast<double>(v) * v;
    peak = std::max(peak, std::abs(static_cast<std::int32_t>(v)));
  }
  const double k = window.empty() ? 1.0 : static_cast<double>(window.size());
  boost::json::object o;
  auto finite = [](double v) -> boost::json::value {
    if (!std::isfinite(v)) return nullptr;
    return v;
  };
  o["seconds"] = finite(static_cast<double>(n) / 48000.0);
  o["peak_hz"] = finite(std::round(dominant_frequency(window, 48000.0) * 10) / 10);
  o["rms"] = finite(std::round(std::sqrt(sum / k)));
  o["peak"] = peak;
  return o;
}

}  // namespace j8::voice
