#include "support/recording_output.h"

#include <cstdarg>
#include <cstdio>

namespace anc::test {

int RecordingOutput::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  texts.push_back(text);
  if (onText) {
    onText(text);
  }
  return length;
}

std::string RecordingOutput::joined() const {
  std::string all;
  for (const auto& t : texts) {
    all += t;
  }
  return all;
}

}  // namespace anc::test
