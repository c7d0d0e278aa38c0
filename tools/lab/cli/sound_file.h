// Opening a sound file the lab reads (a response, a recording's part, a
// measured path), with a refusal in the lab's words: what is wrong with the
// file, not the sound library's error text. Each reader then checks the
// format it needs (channels, rate, sample format) and says what it found.
#pragma once

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace anc::cli {

// Why PATH cannot be opened as a sound file: "PATH: no such file", "PATH:
// is a folder, not a sound file", ... Asked after the library refused it,
// with the library's error code (sf_error).
inline std::string whySoundFileUnreadable(const std::string& path, int sfError) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    return path + (fs::is_symlink(fs::symlink_status(path, ec)) ? ": a link to nothing (no such file)" : ": no such file");
  }
  if (fs::is_directory(st)) return path + ": is a folder, not a sound file";
  if (!fs::is_regular_file(st)) return path + ": not a regular file (a device, a pipe or a socket), not a sound file";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int why = errno;
    return path + ": cannot be read (" + (why == EACCES ? std::string("no permission to read it")
                                                          : std::generic_category().message(why)) + ")";
  }
  char magic[4] = {};
  const std::size_t got = std::fread(magic, 1, sizeof magic, f);
  std::fclose(f);
  if (got == 0) return path + ": is empty, not a sound file";
  const std::string start(magic, got);
  if (start == "RIFF" || start == "RIFX" || start == "RF64") {
    return path + ": a damaged or incomplete WAV file (it starts as one, but cannot be read as one)";
  }
  if (sfError == SF_ERR_MALFORMED_FILE) return path + ": a damaged sound file (its header does not fit its contents)";
  if (sfError == SF_ERR_UNSUPPORTED_ENCODING) return path + ": a sound file in an encoding that cannot be read";
  return path + ": not a WAV file, nor another sound file format that can be read";
}

// sf_open for reading, or std::invalid_argument saying why not.
inline SNDFILE* openSoundFile(const std::string& path, SF_INFO& info) {
  info = SF_INFO{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::invalid_argument(whySoundFileUnreadable(path, sf_error(nullptr)));
  return f;
}

}  // namespace anc::cli
