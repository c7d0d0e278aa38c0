// RecordingOutput: a TextOutput that keeps every text as one entry, so tests
// can check both the bytes and the one-call-per-text rule.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/text_output.h"

namespace anc::test {

class RecordingOutput final : public TextOutput {
 public:
  int printf(const char* format, ...) override ANC_PRINTF_FORMAT(2, 3);

  std::string joined() const;
  void clear() { texts.clear(); }

  std::vector<std::string> texts;
  std::function<void(const std::string&)> onText;  // optional observer
};

}  // namespace anc::test
