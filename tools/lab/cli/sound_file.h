// Opening a sound file the lab reads (a response, a recording's part, a
// measured path), with a refusal in the lab's words: what is wrong with the
// file, not the sound library's error text. Each reader then checks the
// format it needs (channels, rate, sample format) and says what it found.
#pragma once

#include <sndfile.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tools/lab/cli/input_file.h"

namespace anc::cli {

// Why PATH cannot be opened as a sound file: "PATH: no such file", "PATH:
// is a folder, not a sound file", ... Asked after the library refused it,
// with the library's error code (sf_error).
inline std::string whySoundFileUnreadable(const std::string& path, int sfError) {
  namespace fs = std::filesystem;
  if (std::string why = whyNoFileThere(path, "a sound file"); !why.empty()) return why;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::is_regular_file(st)) return notRegularFile(path, "a sound file");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return whyNotOpenable(path, errno);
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

// The frames a WAV file's header promises, from the size of its data chunk
// as the library read it; -1 when the format has none or keeps no fixed
// bytes per frame. The library itself reads a data chunk cut short as what
// is there, without a word.
inline sf_count_t framesPromised(SNDFILE* f, const SF_INFO& info) {
  int bytes = 0;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: bytes = 1; break;
    case SF_FORMAT_PCM_16: bytes = 2; break;
    case SF_FORMAT_PCM_24: bytes = 3; break;
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: bytes = 4; break;
    case SF_FORMAT_DOUBLE: bytes = 8; break;
    default: return -1;
  }
  SF_CHUNK_INFO want{};
  std::strcpy(want.id, "data");
  want.id_size = 4;
  SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(f, &want);
  SF_CHUNK_INFO data{};
  if (it == nullptr || sf_get_chunk_size(it, &data) != SF_ERR_NO_ERROR) return -1;
  // A writer that streams leaves the size at 0 or all ones: no promise made.
  if (data.datalen == 0 || data.datalen == 0xFFFFFFFFu) return -1;
  return static_cast<sf_count_t>(data.datalen / (static_cast<unsigned>(bytes) * static_cast<unsigned>(info.channels)));
}

// sf_open for reading once, or std::invalid_argument saying why not.
inline SNDFILE* openSoundFileOnce(const std::string& path, SF_INFO& info) {
  info = SF_INFO{};
#if defined(_WIN32)
  {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_directory(st) && !std::filesystem::is_regular_file(st)) {
      throw std::invalid_argument(notRegularFile(path, "a sound file"));
    }
  }
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
#else
  std::string why;
  const int fd = openRegularFile(path, "a sound file", why);
  // Said as for any file that is no sound file; asked by the file's type
  // first, so the asking does not wait on a FIFO either.
  if (fd < 0) throw std::invalid_argument(whySoundFileUnreadable(path, 0));
  SNDFILE* f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // the descriptor is the file's from here
#endif
  if (f == nullptr) throw std::invalid_argument(whySoundFileUnreadable(path, sf_error(nullptr)));
  return f;
}

// sf_open for reading, or std::invalid_argument saying why not. A file that
// is not a regular one (a FIFO, a device) is refused before anything waits
// on it, and a WAV file holding fewer frames than its header says is
// refused as damaged, not read as a shorter one.
inline SNDFILE* openSoundFile(const std::string& path, SF_INFO& info) {
  // A file still being written (a running station's recording) may gain a
  // buffer between the library's taking its length and its reading the
  // header, which then promises more than that length: opened again while
  // it grows, the two agree. One that stays as it was is damaged.
  std::uintmax_t size = 0;
  for (int attempt = 1;; ++attempt) {
    SNDFILE* f = openSoundFileOnce(path, info);
    const sf_count_t promised = framesPromised(f, info);
    if (promised <= info.frames) return f;
    sf_close(f);
    std::error_code ec;
    const std::uintmax_t now = std::filesystem::file_size(path, ec);
    if (ec || (attempt > 1 && now == size) || attempt == 1000) {
      throw std::invalid_argument(path + ": a damaged or incomplete WAV file (its header promises " +
                                  std::to_string(promised) + " frames, but it holds " + std::to_string(info.frames) +
                                  ")");
    }
    size = now;
  }
}

}  // namespace anc::cli
