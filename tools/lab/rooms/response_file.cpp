#include "tools/lab/rooms/response_file.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "common/constants.h"
#include "tools/lab/cli/format.h"
#include "tools/lab/cli/sound_file.h"

namespace anc::rooms {

namespace {

struct SndfileClose {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// "FILE:CHANNEL" into its parts; channel 0 when none is given.
std::pair<std::string, int> splitChannel(const std::string& given) {
  std::error_code ec;
  const auto colon = given.rfind(':');
  if (std::filesystem::exists(given, ec) || colon == std::string::npos || colon == 0 || colon + 1 == given.size()) {
    return {given, 0};
  }
  const std::string digits = given.substr(colon + 1);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // A file before the colon and no channel after it: the channel is what
  // is wrong, not the file's name.
  const bool fileBefore = std::filesystem::is_regular_file(given.substr(0, colon), ec);
  const bool signedNumber = digits.size() > 1 && (digits[0] == '-' || digits[0] == '+') &&
                            std::all_of(digits.begin() + 1, digits.end(), isDigit);
  if (fileBefore && (signedNumber || digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), isDigit))) {
    throw std::invalid_argument(given + ": no channel '" + digits + "' of " + given.substr(0, colon) +
                                "; channels count from 1 (FILE:1 is the first)");
  }
  if (digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), isDigit)) return {given, 0};
  const int channel = std::stoi(digits);
  if (channel == 0) throw std::invalid_argument(given + ": channels count from 1");
  return {given.substr(0, colon), channel};
}

// The response at 8 kHz. A resampler keeps a signal's values; a response's
// sum over its taps is its gain, so at a rate R/8000 times lower each tap
// carries R/8000 times as much.
//
// The resampler's filter rings either side of every tap: the file is padded
// with silence both ways, so that nothing of a tap near either end is cut,
// and by a whole number of output frames, so that the taps keep their delays.
// A path cannot start before delay 0: what rings before the file's first
// sample is moved onto its first two frames.
std::vector<double> resample(const std::vector<double>& in, int rate) {
  const double ratio = static_cast<double>(kSampleRate) / rate;
  const int step = kSampleRate / std::gcd(kSampleRate, rate);  // output frames per whole input frame count
  const int padOut = (800 + step - 1) / step * step;            // 0.1 s or more, far past the filter's ringing
  const auto padIn = static_cast<std::size_t>(std::llround(padOut / ratio));
  std::vector<double> padded(in.size() + 2 * padIn, 0.0);
  std::copy(in.begin(), in.end(), padded.begin() + static_cast<std::ptrdiff_t>(padIn));
  std::vector<double> out(static_cast<std::size_t>(std::ceil(static_cast<double>(padded.size()) * ratio)) + 16);
  const soxr_io_spec_t io = [rate] {
    soxr_io_spec_t s = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    s.scale = static_cast<double>(rate) / kSampleRate;
    return s;
  }();
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);  // linear phase
  std::size_t done = 0;
  const soxr_error_t error = soxr_oneshot(rate, kSampleRate, 1, padded.data(), padded.size(), nullptr, out.data(),
                                          out.size(), &done, &io, &quality, nullptr);
  if (error != nullptr) throw std::runtime_error(std::string("resampling failed: ") + error);
  out.resize(done);
  const auto first = static_cast<std::size_t>(padOut);
  if (out.size() <= first) return {};
  // The ringing before delay 0, moved onto delays 0 and 1 so that its sum and
  // its first moment stay: the gain and the delay at every tone stay with them.
  double sum = 0.0, moment = 0.0;
  for (std::size_t i = 0; i < first; ++i) {
    sum += out[i];
    moment += (static_cast<double>(i) - static_cast<double>(first)) * out[i];
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
  if (out.size() < 2) out.resize(2, 0.0);
  out[0] += sum - moment;
  out[1] += moment;
  // The resampler rings on past the response's end, far below anything the
  // 16-bit microphone can hear: those taps would cost time and add nothing.
  double peak = 0.0;
  for (double v : out) peak = std::max(peak, std::fabs(v));
  while (!out.empty() && std::fabs(out.back()) <= 1e-9 * peak) out.pop_back();
  if (out.size() > static_cast<std::size_t>(room::kLongestPathFrames)) out.resize(room::kLongestPathFrames);
  return out;
}

// The most a path can pass at any frequency: the sum of its gains' sizes.
double loudest(const room::AcousticPath& p) {
  double sum = 0.0;
  for (const room::Tap& t : p.taps) sum += std::fabs(t.gain);
  return sum;
}

}  // namespace

LoadedResponse loadResponse(const std::string& given) {
  LoadedResponse r;
  int channel = 0;
  std::tie(r.file, channel) = splitChannel(given);
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileClose> f(cli::openSoundFile(r.file, info));
  r.channels = info.channels;
  r.rate = info.samplerate;
  r.channelGiven = channel > 0;
  r.channel = channel > 0 ? channel : 1;
  if (r.channel > info.channels) {
    throw std::invalid_argument(r.file + " has " + std::to_string(info.channels) + " channel" +
                                (info.channels == 1 ? "" : "s") + "; there is no channel " + std::to_string(r.channel));
  }
  if (info.samplerate < 1000 || info.samplerate > 768000) {
    throw std::invalid_argument(r.file + " is sampled at " + std::to_string(info.samplerate) +
                                " Hz, outside 1000..768000 Hz");
  }
  // The room's one limit, whichever form a path comes in; at another rate,
  // as many frames as that rate has in the same time.
  if (static_cast<double>(info.frames) >
      std::ceil(static_cast<double>(room::kLongestPathFrames) * info.samplerate / kSampleRate)) {
    throw std::invalid_argument(r.file + cli::formatNumbers(" holds %.0f frames (%.3f s): longer than the longest path, ",
                                                       static_cast<double>(info.frames),
                                                       static_cast<double>(info.frames) / info.samplerate) +
                                std::to_string(room::kLongestPathFrames) + " frames (8 s) at 8000 Hz");
  }
  if (info.frames == 0) throw std::invalid_argument(r.file + " holds no samples");
  std::vector<double> all(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  if (sf_readf_double(f.get(), all.data(), info.frames) != info.frames) throw std::invalid_argument(r.file + " cannot be read");
  std::vector<double> taken(static_cast<std::size_t>(info.frames));
  for (std::size_t i = 0; i < taken.size(); ++i) {
    taken[i] = all[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(r.channel - 1)];
    if (!std::isfinite(taken[i])) {
      throw std::invalid_argument(r.file + ": sample " + std::to_string(i) + " of channel " + std::to_string(r.channel) +
                                  " (" + std::to_string(taken[i]) + ") is not a finite gain");
    }
  }
  try {
    r.path = room::AcousticPath::fromSamples(info.samplerate == kSampleRate ? taken : resample(taken, info.samplerate));
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(r.file + (info.samplerate == kSampleRate ? ": " : " (resampled to 8000 Hz): ") + e.what());
  }
  if (r.path.inaudible()) {
    throw std::invalid_argument(r.file + ": channel " + std::to_string(r.channel) + " is silent" +
                                (r.path.taps.empty() ? std::string()
                                                     : cli::formatNumbers(" (at most %.1f dB of any signal comes through: "
                                                                     "nothing the 16-bit microphone hears, even "
                                                                     "raised by 60 dB)",
                                                                     20.0 * std::log10(loudest(r.path)))));
  }
  return r;
}

std::string responseFileName(const std::string& given) {
  try {
    return splitChannel(given).first;
  } catch (const std::invalid_argument&) {
    return given;
  }
}

std::string LoadedResponse::summary() const {
  std::string s = file;
  if (channels > 1) {
    s += ", channel " + std::to_string(channel) + " of " + std::to_string(channels) +
         (channelGiven ? "" : " (the first; " + file + ":N takes channel N)");
  }
  s += rate == kSampleRate ? ", 8000 Hz" : ", " + std::to_string(rate) + " Hz resampled to 8000 Hz";
  const room::Tap* peak = &path.taps.front();
  double energy = 0.0;
  for (const room::Tap& t : path.taps) {
    energy += t.gain * t.gain;
    if (std::fabs(t.gain) > std::fabs(peak->gain)) peak = &t;
  }
  s += cli::formatNumbers(": %.3f s (%.0f taps)", path.length() / static_cast<double>(kSampleRate), path.length());
  s += cli::formatNumbers(", peak %.3g at %.1f ms", peak->gain, peak->delay * 1000.0 / kSampleRate);
  s += cli::formatNumbers(", energy %.1f dB", 10.0 * std::log10(energy));
  return s;
}

}  // namespace anc::rooms
