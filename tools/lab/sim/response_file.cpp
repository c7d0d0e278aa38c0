#include "tools/lab/sim/response_file.h"

#include <sndfile.h>

#include <stdexcept>
#include <vector>

#include "common/constants.h"

namespace anc::sim {

room::AcousticPath loadResponse(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::invalid_argument(path + ": " + sf_strerror(nullptr));
  std::string problem;
  if (info.channels != 1) problem = "is not mono";
  if (info.samplerate != kSampleRate) problem = "is not sampled at 8000 Hz";
  if (info.frames > 8 * kSampleRate) problem = "is longer than 8 s";
  std::vector<double> response(static_cast<std::size_t>(problem.empty() ? info.frames : 0));
  if (problem.empty() && sf_readf_double(f, response.data(), info.frames) != info.frames) problem = "cannot be read";
  sf_close(f);
  if (!problem.empty()) throw std::invalid_argument(path + " " + problem);
  return room::AcousticPath::fromSamples(response);
}

}  // namespace anc::sim
