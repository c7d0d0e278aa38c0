/*
 * Presses keys on a ConsoleControl and checks the printed text, byte for byte, and the
 * ControlState left behind. RecordingOutput collects the texts; the Console helper checks the menu
 * printed with each key and returns just the status messages. A table of key sequences covers the
 * messages, and separate tests cover state held while off, the frequency limits, codes that are no
 * commands and steps at both ends of the double range.
 */
#include "console/console_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/recording_output.h"

namespace anc {
namespace {

using test::RecordingOutput;
using Texts = std::vector<std::string>;

const Texts kStartMenu = {
    "\n[z] Noise Freq Down, [x] Noise Freq Up\n",
    "[n] Step-Size  Down, [m] Step-Size  Up\n",
    "[j] ANC Update <=> Fix\n",
    "[r] Update Direction normal/reverse\n",
    "[space] ANC on/off\n",
    "[Enter] Stop\n\n",
};

// Unlike the start menu, this one opens with two line breaks and has no line for r, though r still
// works.
const Texts kKeyMenu = {
    "\n\n[z] Noise Freq Down, [x] Noise Freq Up\n",
    "[n] Step-Size  Down, [m] Step-Size  Up\n",
    "[j] ANC Update <=> Fix\n",
    "[space] ANC on/off\n",
    "[Enter] Stop\n\n",
};

// out is declared before console, which is built on it. control carries over from one press() to
// the next.
struct Console {
  RecordingOutput out;
  ConsoleControl console{out};
  ControlState control = kInitialControl;

  // Presses the keys and returns the status messages (texts after each key menu).
  Texts press(const std::string& keys) {
    Texts messages;
    for (char key : keys) {
      out.clear();
      console.handleKey(static_cast<std::int8_t>(key), control);
      EXPECT_GE(out.texts.size(), kKeyMenu.size());
      // A key prints the five menu texts and at most one message, so a text at index 5 is that
      // message.
      EXPECT_LE(out.texts.size(), kKeyMenu.size() + 1);
      EXPECT_EQ(Texts(out.texts.begin(), out.texts.begin() + 5), kKeyMenu) << "key " << int(key);
      messages.insert(messages.end(), out.texts.begin() + 5, out.texts.end());
    }
    return messages;
  }
};

TEST(ConsoleControl, StartMenuIsSixTextsByteForByte) {
  RecordingOutput out;
  ConsoleControl console(out);
  console.printStartMenu();
  EXPECT_EQ(out.texts, kStartMenu);
}

struct KeyCase {
  const char* name;
  std::string keys;
  Texts messages;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }


class KeySequences : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeySequences, PrintKeyMenuThenExactMessages) {
  Console c;
  EXPECT_EQ(c.press(GetParam().keys), GetParam().messages);
}

// Each case starts at 200 Hz with step 0.8. zzzz gives 150, 100, 50 and 50 again: a key pressed at
// the limit still reports. While off, m, n, j and r add no message.
INSTANTIATE_TEST_SUITE_P(
    Console, KeySequences,
    ::testing::Values(
        KeyCase{"non_commands_print_only_the_menu", "aZXMNJR\r\n", {}},
        KeyCase{"z_clamps_at_50", "zzzz", {"Frequency =   150[Hz]\n", "Frequency =   100[Hz]\n",
                                           "Frequency =    50[Hz]\n", "Frequency =    50[Hz]\n"}},
        KeyCase{"x_misspelled", "x", {"Ferquency =   250[Hz]\n"}},
        KeyCase{"m_then_n_returns_to_0_8", "mn", {"Step-Size = 0.88888889\n", "Step-Size = 0.80000000\n"}},
        KeyCase{"r_then_m_keeps_sign", "rmr",
                {"reverse\n", "Step-Size = -0.88888889\n", "normal\n"}},
        KeyCase{"j_toggles", "jj", {"ANC is fixed.\n", "ANC is updating.\n"}},
        KeyCase{"off_blocks_m_n_j_r_but_not_z_x", " mnjrzx ",
                {"ANC off\n", "Frequency =   150[Hz]\n", "Ferquency =   200[Hz]\n",
                 "ANC on (Step-Size = 0.80000000)\n"}},
        KeyCase{"space_shows_step_in_force", "nn ", {"Step-Size = 0.72000000\n", "Step-Size = 0.64800000\n",
                                                      "ANC off\n"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ConsoleControl, OffStateHoldsStepAndUpdateFlag) {
  Console c;
  c.press("nj ");  // 0.72, fixed, then off
  c.press("mnjr");
  EXPECT_EQ(c.control.stepSize, 0.8 * 0.9);
  EXPECT_EQ(c.control.updateFixed, 1);
  EXPECT_EQ(c.press(" "), Texts{"ANC on (Step-Size = 0.72000000)\n"});
}

TEST(ConsoleControl, FrequencyWalksTheWholeRangeInWholeSteps) {
  Console c;
  // 200 + 75 * 50 = 3950, the upper limit. Coming down takes 78 presses to reach 50; the other 22
  // must leave it there.
  for (int i = 0; i < 75; ++i) c.press("x");
  EXPECT_EQ(c.control.noiseFrequency, 3950.0);
  EXPECT_EQ(c.press("x"), Texts{"Ferquency =  3950[Hz]\n"});
  for (int i = 0; i < 100; ++i) c.press("z");
  EXPECT_EQ(c.control.noiseFrequency, 50.0);
}

TEST(ConsoleControl, NegativeAndHighCodesAreNoCommands) {
  Console c;
  for (int code = -128; code < 0; ++code) {
    c.out.clear();
    c.console.handleKey(static_cast<std::int8_t>(code), c.control);
    ASSERT_EQ(c.out.texts, kKeyMenu) << code;
  }
  EXPECT_EQ(c.control.noiseFrequency, 200.0);
  EXPECT_EQ(c.control.stepSize, 0.8);
}

TEST(ConsoleControl, StepNeverReachesZeroAndShowsZeroWhenTiny) {
  Console c;
  for (int i = 0; i < 8000; ++i) c.press("n");
  EXPECT_GT(c.control.stepSize, 0.0);
  // Down here products round to whole multiples of the smallest denormal. 5 * 0.9 is 4.5, but the
  // double nearest 0.9 lies slightly above it, so the result rounds back up to 5 and the step
  // sticks there.
  EXPECT_EQ(c.control.stepSize, 5 * std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(c.press("n"), Texts{"Step-Size = 0.00000000\n"});
  EXPECT_EQ(c.press("r"), Texts{"reverse\n"});
  EXPECT_EQ(c.press("r"), Texts{"normal\n"});
}

TEST(ConsoleControl, StepUpStopsAtTheLargestFiniteValue) {
  Console c;
  for (int i = 0; i < 8000; ++i) c.press("m");
  EXPECT_TRUE(std::isfinite(c.control.stepSize));
  // A loose bound, 0.08 of the largest double: it shows that the climb ended near the limit and
  // not early.
  EXPECT_GT(c.control.stepSize, std::numeric_limits<double>::max() / 10.0 * 0.8);
  const double top = c.control.stepSize;
  const Texts shown = c.press("m");
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(c.control.stepSize, top);
  EXPECT_EQ(shown[0].substr(0, 12), "Step-Size = ");
  // A double this large is a whole number, so its eight decimals are zeros.
  EXPECT_EQ(shown[0].substr(shown[0].size() - 10), ".00000000\n");
  c.press("n");
  EXPECT_LT(c.control.stepSize, top);  // still reachable from the top
}

}  // namespace
}  // namespace anc
