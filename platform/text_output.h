// TextOutput: the formatted-output operation the console writes through.
//
// One call writes one text. Implementations write every line feed as
// carriage return + line feed and must not reorder or drop text.
#pragma once

// Lets GCC and Clang check format strings against their arguments.
#if defined(__GNUC__)
#define ANC_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define ANC_PRINTF_FORMAT(f, a)
#endif

namespace anc {

class TextOutput {
 public:
  virtual ~TextOutput() = default;

  // printf-style: the format and its arguments as the C library takes them.
  // The result is the number of bytes written, or negative on failure; the
  // station never examines it.
  virtual int printf(const char* format, ...) ANC_PRINTF_FORMAT(2, 3) = 0;
};

}  // namespace anc
