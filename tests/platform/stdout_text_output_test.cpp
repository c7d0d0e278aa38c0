/*
 * Writes text through printf into a temporary file and reads the raw bytes back, to check the line
 * ends and lengths that reach the file.
 */
#include "platform/stdout_text_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace anc {
namespace {

std::string readAll(std::FILE* f) {
  // Writing left the position at the end, so without this nothing would be read.
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(StdoutTextOutput, WritesEveryLineFeedAsCrLfToAFile) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  StdoutTextOutput out(f);
  out.printf("\n\n[z] Noise Freq Down, [x] Noise Freq Up\n");
  out.printf("Frequency = %5.0f[Hz]\n", 50.0);
  out.printf("no line end");
  std::fflush(f);
  EXPECT_EQ(readAll(f), "\r\n\r\n[z] Noise Freq Down, [x] Noise Freq Up\r\nFrequency =    50[Hz]\r\nno line end");
  std::fclose(f);
}

TEST(StdoutTextOutput, LongestStepSizeTextIsNotCut) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  StdoutTextOutput out(f);
  const int n = out.printf("Step-Size = %.8f\n", -1.7976931348623157e308);
  std::fflush(f);
  const std::string text = readAll(f);
  EXPECT_EQ(text.substr(0, 13), "Step-Size = -");
  EXPECT_EQ(text.substr(text.size() - 11), ".00000000\r\n");
  // Prefix 12, minus 1, integer digits 309, point and decimals 9, CR LF 2: 333 bytes. The returned
  // count includes the added CR.
  EXPECT_EQ(text.size(), 12U + 1 + 309 + 9 + 2);
  EXPECT_EQ(n, static_cast<int>(text.size()));
  std::fclose(f);
}

}  // namespace
}  // namespace anc
