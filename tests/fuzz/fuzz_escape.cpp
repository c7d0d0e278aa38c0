// The escape-sequence decoder fed any bytes: only valid key codes come out
// (-128..255), nothing is dropped by a reader that respects room(), and a
// quiet moment always settles it (never stuck waiting).
#include <cstdint>
#include <cstdlib>

#include "platform/terminal/escape_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  anc::EscapeDecoder d;
  for (std::size_t i = 0; i < size; ++i) {
    if (d.room() <= 0) std::abort();  // drained every byte: there is always room
    d.feed(data[i]);
    // A byte of 0xFF in the second half of a pair stands for a pause.
    if (i + 1 < size && data[i + 1] == 0xFF && (i & 1) == 0) d.expire();
    while (d.hasCode()) {
      const int code = d.nextCode();
      if (code < -128 || code > 255) std::abort();
    }
  }
  d.expire();
  if (d.pending()) std::abort();
  while (d.hasCode()) {
    const int code = d.nextCode();
    if (code < -128 || code > 255) std::abort();
  }
  return 0;
}
