#include "tools/lab/sim/key_script.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "common/constants.h"
#include "platform/terminal/escape_decoder.h"

namespace anc::sim {

namespace {

struct NamedKey {
  const char* name;
  int first;   // -1: a single code
  int second;
};

// PC extended codes of the keys without a character.
constexpr NamedKey kNamedKeys[] = {
    {"space", -1, 32}, {"enter", -1, 13}, {"esc", -1, 27},  {"up", 0, 72},    {"down", 0, 80},
    {"left", 0, 75},   {"right", 0, 77},  {"home", 0, 71},  {"end", 0, 79},   {"pgup", 0, 73},
    {"pgdn", 0, 81},   {"ins", 0, 82},    {"del", 0, 83},   {"f11", 0, 133},  {"f12", 0, 134},
    {"alt+f11", 0, 139}, {"alt+f12", 0, 140},
};

// "prefix" and the number. (Not `"#" + std::to_string(n)`: GCC 12 at -O3
// warns about that with a false -Wrestrict.)
std::string prefixed(const char* prefix, int n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::vector<int> keyCodes(const std::string& key) {
  if (key.size() == 1 && std::isprint(static_cast<unsigned char>(key[0]))) {
    return {static_cast<unsigned char>(key[0])};
  }
  if (key.size() > 1 && key[0] == '#') {
    std::size_t used = 0;
    int code = 0;
    try {
      code = std::stoi(key.substr(1), &used);
    } catch (const std::logic_error&) {
      used = 0;
    }
    if (used != key.size() - 1 || code < -128 || code > 255) {
      throw std::invalid_argument("raw key '" + key + "' is not #N with N in -128..255");
    }
    return {code};
  }
  const std::string name = lower(key);
  for (const NamedKey& k : kNamedKeys) {
    if (name == k.name) return k.first < 0 ? std::vector<int>{k.second} : std::vector<int>{k.first, k.second};
  }
  // f1..f10, alt+f1..alt+f10 and alt+ a letter or digit.
  const bool alt = name.rfind("alt+", 0) == 0;
  const std::string f = alt ? name.substr(4) : name;
  if (alt && f.size() == 1 && std::isalnum(static_cast<unsigned char>(f[0]))) {
    return {0, pcAltCode(static_cast<unsigned char>(f[0]))};
  }
  if (f.size() >= 2 && f[0] == 'f' && std::all_of(f.begin() + 1, f.end(), ::isdigit)) {
    const int n = std::stoi(f.substr(1));
    if (n >= 1 && n <= 10) return {0, (alt ? 104 : 59) + n - 1};
  }
  throw std::invalid_argument("unknown key '" + key + "'");
}

std::vector<room::KeyEvent> parseKeyScript(const std::string& text) {
  std::vector<room::KeyEvent> events;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t colon = text.find(':', pos);
    if (colon == std::string::npos) {
      throw std::invalid_argument("'" + text.substr(pos) + "' is not TIME:KEY");
    }
    const std::string time = text.substr(pos, colon - pos);
    // A one-character key may itself be ',' or ':'.
    std::size_t end = colon + 2;
    if (end < text.size() && text[end] != ',') end = text.find(',', colon + 1);
    if (end == std::string::npos || end > text.size()) end = text.size();
    const std::string key = text.substr(colon + 1, end - colon - 1);
    double seconds = 0.0;
    std::size_t used = 0;
    try {
      seconds = std::stod(time, &used);
    } catch (const std::logic_error&) {
      used = 0;
    }
    if (time.empty() || used != time.size() || !std::isfinite(seconds) || seconds < 0.0 || seconds > 1e7) {
      throw std::invalid_argument("time '" + time + "' is not a number of seconds >= 0");
    }
    if (key.empty()) throw std::invalid_argument("no key after '" + time + ":'");
    // KEY*N: N presses at once ('*' alone, or '**3', is the star key itself).
    std::string name = key;
    long repeat = 1;
    if (const auto star = key.rfind('*'); star != std::string::npos && star > 0 && star + 1 < key.size()) {
      const std::string count = key.substr(star + 1);
      if (std::all_of(count.begin(), count.end(), ::isdigit)) {
        repeat = count.size() > 5 ? 100000 : std::stol(count);
        if (repeat < 1 || repeat > 10000) {
          throw std::invalid_argument("'" + key + "': a key is pressed 1..10000 times at once");
        }
        name = key.substr(0, star);
      }
    }
    const auto frame = static_cast<std::int64_t>(std::llround(seconds * kSampleRate));
    const std::vector<int> codes = keyCodes(name);
    for (long i = 0; i < repeat; ++i) {
      for (int code : codes) events.push_back({frame, code});
    }
    pos = end + 1;
  }
  return events;
}

std::string codeName(int code) {
  switch (code) {
    case 32: return "space";
    case 13: return "enter";
    case 27: return "esc";
    default: break;
  }
  if (code > 32 && code < 127) return std::string(1, static_cast<char>(code));
  return prefixed("#", code);
}

}  // namespace anc::sim

namespace anc::sim {

std::string extendedName(int code) {
  for (const NamedKey& k : kNamedKeys) {
    if (k.first == 0 && k.second == code) return k.name;
  }
  if (code >= 59 && code <= 68) return prefixed("f", code - 58);
  if (code >= 104 && code <= 113) return prefixed("alt+f", code - 103);
  for (const char c : std::string("abcdefghijklmnopqrstuvwxyz0123456789")) {
    if (pcAltCode(static_cast<unsigned char>(c)) == code) return std::string("alt+") + c;
  }
  return prefixed("#0+", code);
}

std::string describeCodes(const std::vector<int>& codes) {
  std::string text;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    text += text.empty() ? "" : " ";
    if (codes[i] == 0 && i + 1 < codes.size()) {
      text += extendedName(codes[++i]);  // 0 and the extended code: one key
    } else {
      text += codeName(codes[i]);
    }
  }
  return text;
}

std::vector<std::string> keyRuns(const std::vector<int>& codes) {
  std::vector<std::pair<std::string, int>> runs;
  std::istringstream words(describeCodes(codes));
  for (std::string w; words >> w;) {
    if (!runs.empty() && runs.back().first == w) {
      ++runs.back().second;
    } else {
      runs.emplace_back(w, 1);
    }
  }
  std::vector<std::string> out;
  out.reserve(runs.size());
  for (const auto& [key, n] : runs) out.push_back(n > 1 ? key + "*" + std::to_string(n) : key);
  return out;
}

std::vector<PressMark> pressMarks(const std::vector<std::pair<double, int>>& presses) {
  std::vector<PressMark> marks;
  for (std::size_t i = 0; i < presses.size();) {
    std::vector<int> codes = {presses[i].second};
    std::size_t j = i + 1;
    for (; j < presses.size() && presses[j].first < presses[j - 1].first + kPressGapSeconds; ++j) {
      codes.push_back(presses[j].second);
    }
    PressMark mark{presses[i].first, {}};
    for (const std::string& run : keyRuns(codes)) mark.label.append(mark.label.empty() ? "" : " ").append(run);
    marks.push_back(std::move(mark));
    i = j;
  }
  return marks;
}

}  // namespace anc::sim
