// Whether WAV files are plain 16-bit PCM as the plainest readers take them:
// the canonical 44-byte header (format 1, a 16-byte fmt chunk, the samples
// from byte 44) and, where the build names it, Python's wave module
// (support/plain_wav.py).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace anc::test {

// "" when the header is canonical and its lengths agree with the file's
// size (a file being written may hold more than its header says), else why not.
inline std::string plainWavHeaderProblem(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  char h[44] = {};
  if (!f.read(h, sizeof h)) return path.string() + ": shorter than a WAV header";
  const auto u32 = [&h](int at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(h[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 3])) << 24;
  };
  const bool ids = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 &&
                   std::memcmp(h + 36, "data", 4) == 0;
  const std::uint32_t format = u32(20) & 0xFFFF;
  if (!ids || u32(16) != 16 || format != 1) {
    return path.string() + ": not a plain PCM header (fmt of " + std::to_string(u32(16)) + " bytes, format " +
           std::to_string(format) + ")";
  }
  const auto size = std::filesystem::file_size(path);
  if (u32(4) != 36 + u32(40) || 44 + std::uintmax_t{u32(40)} > size) {
    return path.string() + ": lengths RIFF " + std::to_string(u32(4)) + ", data " + std::to_string(u32(40)) +
           " in " + std::to_string(size) + " bytes";
  }
  return {};
}

#if defined(ANC_PLAIN_WAV_CHECK)
// What support/plain_wav.py says of each file: "PATH CHANNELS FRAMES", or
// "PATH: why not", one line each.
inline std::string pythonWaveReads(const std::vector<std::filesystem::path>& paths) {
  std::string command = ANC_PLAIN_WAV_CHECK;
  for (const auto& p : paths) command += " '" + p.string() + "'";
  command += " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run " + command;
  std::string said;
  char chunk[256];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) said.append(chunk, n);
  ::pclose(pipe);
  return said;
}
#endif

}  // namespace anc::test
