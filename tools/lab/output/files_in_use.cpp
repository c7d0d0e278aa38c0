/*
 * Keeps a list of the paths a run touches and refuses an output that would land on one of them.
 * read, written and recording add entries without checking them; output compares its path with the
 * entries added so far, then adds it as one more, so those three must be called before it.
 * Comparison goes through resolved paths first, then file identity where both exist, and name plus
 * folder where one does not.
 */
#include "tools/lab/output/files_in_use.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "features/record/station_recorder.h"

namespace anc::output {

namespace {

namespace fs = std::filesystem;

// Absolute, with links followed and `..` taken as far as the path exists,
// and a final link to nothing followed to the file it would make.
fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(path, ec), ec);
  // A link whose target does not exist yet may still stand at the end here, so it is followed by
  // hand; 40 hops bound a loop of links.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(r, ec)); ++hops) {
    const fs::path to = fs::read_symlink(r, ec);
    if (ec) break;
    r = fs::weakly_canonical(to.is_absolute() ? to : r.parent_path() / to, ec);
  }
  return r.lexically_normal();
}

bool sameFolder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return a == b;
}

// capture.wav, playback.wav, keys.csv, summary.txt, and the parts
// capture-N.wav and playback-N.wav.
bool isRecordingName(const std::string& name) {
  using namespace record;
  for (const char* file : {kCaptureFile, kPlaybackFile, kKeysFile, kSummaryFile}) {
    if (name == file) return true;
  }
  for (const std::string file : {kCaptureFile, kPlaybackFile}) {
    const std::string stem = file.substr(0, file.rfind('.')) + "-", ext = file.substr(file.rfind('.'));
    // The strict > leaves room for at least one digit: with stem capture- and ending .wav,
    // capture-12.wav passes, capture-.wav does not.
    if (name.size() > stem.size() + ext.size() && name.rfind(stem, 0) == 0 &&
        name.compare(name.size() - ext.size(), ext.size(), ext) == 0 &&
        name.substr(stem.size(), name.size() - stem.size() - ext.size()).find_first_not_of("0123456789") ==
            std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  const fs::path ra = resolved(a), rb = resolved(b);
  std::error_code ec;
  if (fs::exists(ra, ec) && fs::exists(rb, ec)) return fs::equivalent(ra, rb, ec);
  return ra.filename() == rb.filename() && sameFolder(ra.parent_path(), rb.parent_path());
}

void FilesInUse::read(const std::string& path) { files_.push_back({path, "reads", false}); }

void FilesInUse::written(const std::string& path) { files_.push_back({path, "writes", false}); }

void FilesInUse::recording(const std::string& dir, bool read) {
  files_.push_back({dir, read ? "replays" : "records into", true});
}

void FilesInUse::output(const std::string& option, const std::string& path) {
  for (const File& f : files_) {
    bool same = f.recording ? isRecordingName(resolved(path).filename().string()) &&
                                  sameFolder(resolved(path).parent_path(), resolved(f.path))
                            : sameFile(path, f.path);
    if (f.recording && !same) {
      // One of its files under another name (a hard link).
      std::error_code ec;
      // A missing folder sets ec, and the loop is skipped without an exception.
      for (fs::directory_iterator it(f.path, ec), end; !ec && it != end && !same; it.increment(ec)) {
        same = isRecordingName(it->path().filename().string()) && sameFile(path, it->path().string());
      }
    }
    if (!same) continue;
    std::string why = option;
    why.append(" ").append(path).append(": ");
    if (f.recording) {
      why.append("a file of the recording in ").append(f.path).append(", which this run ").append(f.what);
    } else {
      if (path == f.path) {
        why += "a file";
      } else {
        why.append("the same file as ").append(f.path).append(", a file");
      }
      why.append(" this run ").append(f.what);
    }
    throw std::invalid_argument(why + "; written there, the output would destroy it: give another name");
  }
  // Reached only when no entry matched; a later output on this path is refused with these words,
  // such as "also writes (--csv)".
  files_.push_back({path, "also writes (" + option + ")", false});
}

}  // namespace anc::output
