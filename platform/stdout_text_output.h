// StdoutTextOutput: TextOutput on the process's standard output.
//
// Every line feed reaches the output as carriage return + line feed, on a
// terminal and in a file or pipe alike. On a terminal that already turns LF
// into CR LF itself (output processing with ONLCR, the usual mode) the line
// feed is left to it, so the screen gets CR LF and not CR CR LF. Standard
// output is made unbuffered, so each text is on the screen (or in the file
// or pipe) when the call returns: none is lost when the station is ended by
// a signal, as Ctrl+C ends it.
#pragma once

#include <cstdio>

#include "platform/text_output.h"

namespace anc {

class StdoutTextOutput final : public TextOutput {
 public:
  explicit StdoutTextOutput(std::FILE* stream = stdout);
  int printf(const char* format, ...) override ANC_PRINTF_FORMAT(2, 3);

 private:
  std::FILE* stream_;
  bool terminalAddsCr_ = false;
};

}  // namespace anc
