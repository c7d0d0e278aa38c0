/*
 * Feeds terminal byte streams to the escape decoder and compares the key codes that come out with
 * a table of expected ones. The table is run twice: entry by entry with a pause at each possible
 * place, and as one unbroken stream. Two further tests cover how much can be fed before draining
 * and when a sequence counts as half read.
 */
#include "platform/terminal/escape_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace anc {
namespace {

using Codes = std::vector<int>;

struct Sequence {
  const char* name;
  std::string bytes;
  Codes codes;  // after the bytes and a quiet moment
};

// GoogleTest finds this by argument-dependent lookup and prints the entry's name in place of its
// raw bytes.
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

Codes decode(const std::string& bytes, std::size_t split) {
  // Bytes before `split` arrive first; the decoder is asked for codes in
  // between, as a keyboard polling a terminal would.
  EscapeDecoder d;
  Codes out;
  auto drain = [&] {
    while (d.hasCode()) out.push_back(d.nextCode());
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == split) drain();
    // Plain char may be signed, so without the cast a byte such as 0xE9 could arrive as a negative
    // number.
    d.feed(static_cast<unsigned char>(bytes[i]));
  }
  drain();
  // Stands for the quiet moment: a lone ESC yields 27 only now, since until then it could still
  // begin a sequence, and a cut one such as ESC [ 1 is dropped.
  d.expire();
  drain();
  return out;
}

// Keys without a character give two codes, 0 and then a key number. Latin-1 characters come out as
// signed bytes: C3 A9 decodes to E9, expected as 0xE9 - 256 = -23. Literals such as "\x1b" "1" are
// split because a hex escape would otherwise take in the digit.
const Sequence kSequences[] = {
    {"letters_and_enter", "zxM\r", {'z', 'x', 'M', 13}},
    {"ctrl_j_stays_10", "\n", {10}},
    {"lone_esc", "\x1b", {27}},
    {"two_escs", "\x1b\x1b", {27, 27}},
    // Alt chords (Esc + key) give the PC's 0 + Alt code, never the letter's command.
    {"alt_m", "\x1bm", {0, 50}},
    {"alt_n", "\x1bn", {0, 49}},
    {"alt_r", "\x1br", {0, 19}},
    {"alt_j", "\x1bj", {0, 36}},
    {"alt_z", "\x1bz", {0, 44}},
    {"alt_x", "\x1bx", {0, 45}},
    {"alt_q", "\x1bq", {0, 16}},
    {"alt_shift_m", "\x1bM", {0, 50}},
    {"alt_1", "\x1b" "1", {0, 120}},
    {"alt_0", "\x1b" "0", {0, 129}},
    {"alt_minus", "\x1b-", {0, 130}},
    {"alt_comma", "\x1b,", {0, 51}},
    {"alt_enter", "\x1b\r", {0, 28}},
    {"alt_backspace", "\x1b\x7f", {0, 14}},
    {"alt_space_gives_nothing", "\x1b ", {}},
    {"alt_o_alone", "\x1bO", {0, 24}},
    {"alt_bracket_alone", "\x1b[", {0, 26}},
    {"esc_then_ctrl_key", "\x1b\x01", {27, 1}},
    {"alt_then_letter", "\x1bmn", {0, 50, 'n'}},
    {"up", "\x1b[A", {0, 72}},
    {"down", "\x1b[B", {0, 80}},
    {"right", "\x1b[C", {0, 77}},
    {"left", "\x1b[D", {0, 75}},
    {"up_application_mode", "\x1bOA", {0, 72}},
    {"home_xterm", "\x1b[H", {0, 71}},
    {"end_xterm", "\x1b[F", {0, 79}},
    {"home_vt", "\x1b[1~", {0, 71}},
    {"end_vt", "\x1b[4~", {0, 79}},
    {"home_rxvt", "\x1b[7~", {0, 71}},
    {"insert", "\x1b[2~", {0, 82}},
    {"delete", "\x1b[3~", {0, 83}},
    {"page_up", "\x1b[5~", {0, 73}},
    {"page_down", "\x1b[6~", {0, 81}},
    {"f1_ss3", "\x1bOP", {0, 59}},
    {"f4_ss3", "\x1bOS", {0, 62}},
    {"f1_vt", "\x1b[11~", {0, 59}},
    {"f1_linux", "\x1b[[A", {0, 59}},
    {"f5_linux", "\x1b[[E", {0, 63}},
    {"f5", "\x1b[15~", {0, 63}},
    {"f6", "\x1b[17~", {0, 64}},
    {"f10", "\x1b[21~", {0, 68}},
    {"f11", "\x1b[23~", {0, 133}},
    {"f12", "\x1b[24~", {0, 134}},
    {"shift_f1", "\x1b[1;2P", {0, 84}},
    {"shift_f10", "\x1b[21;2~", {0, 93}},
    {"ctrl_f1", "\x1b[1;5P", {0, 94}},
    {"ctrl_f10", "\x1b[21;5~", {0, 103}},
    {"alt_f1", "\x1b[1;3P", {0, 104}},
    {"alt_f6_acts_as_m", "\x1b[17;3~", {0, 109}},
    {"alt_f10", "\x1b[21;3~", {0, 113}},
    {"shift_f11", "\x1b[23;2~", {0, 135}},
    {"ctrl_f12", "\x1b[24;5~", {0, 138}},
    {"alt_f12", "\x1b[24;3~", {0, 140}},
    {"ctrl_up", "\x1b[1;5A", {0, 141}},
    {"vt220_shift_f3", "\x1b[25~", {0, 86}},
    {"unknown_sequence_swallowed", "\x1b[99~z", {'z'}},
    {"mouse_report_swallowed", "\x1b[<0;10;5Mx", {'x'}},
    {"latin1_via_utf8", "\xc3\xa9", {0xE9 - 256}},
    {"nbsp", "\xc2\xa0", {0xA0 - 256}},
    {"outside_latin1", "\xe2\x82\xac", {'?'}},
    {"emoji", "\xf0\x9f\x98\x80", {'?'}},
    {"raw_latin1_byte", "\xe9z", {0xE9 - 256, 'z'}},
    {"cut_utf8_then_ascii", "\xc3z", {0xC3 - 256, 'z'}},
    {"cut_sequence_dropped", "\x1b[1", {}},
};

class EscapeSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(EscapeSequences, SameCodesWhereverTheStreamIsSplit) {
  const Sequence& s = GetParam();
  // For the three bytes of ESC [ A, splits 0 to 3 must all give 0, 72. Split 0 drains an empty
  // decoder, and split 3 matches no index, so nothing is drained until all bytes are in.
  for (std::size_t split = 0; split <= s.bytes.size(); ++split) {
    EXPECT_EQ(decode(s.bytes, split), s.codes) << "split at " << split;
  }
}

// The entry names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Terminal, EscapeSequences, ::testing::ValuesIn(kSequences),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(EscapeDecoder, SequencesBackToBack) {
  std::string all;
  Codes want;
  for (const Sequence& s : kSequences) {
    // Run together, a lone ESC before a z would read as Alt+Z.
    if (std::string(s.name) == "lone_esc" || std::string(s.name) == "two_escs" ||
        std::string(s.name) == "cut_sequence_dropped" || std::string(s.name) == "alt_o_alone" ||
        std::string(s.name) == "alt_bracket_alone") {
      continue;  // these depend on a pause after them
    }
    all += s.bytes;
    want.insert(want.end(), s.codes.begin(), s.codes.end());
  }
  EscapeDecoder d;
  Codes got;
  for (char c : all) {
    d.feed(static_cast<unsigned char>(c));
    while (d.hasCode()) got.push_back(d.nextCode());
  }
  EXPECT_EQ(got, want);
}

TEST(EscapeDecoder, RoomTellsHowManyBytesCanBeFedWithoutLoss) {
  // A reader that feeds at most room() bytes before draining loses nothing.
  EscapeDecoder d;
  EXPECT_GT(d.room(), 0);
  int fed = 0;
  // Ends only if undrained codes use up room.
  while (d.room() > 0) {
    d.feed('z');
    ++fed;
  }
  // Counts only codes equal to 'z', so a lost or altered one leaves this below fed.
  int drained = 0;
  while (d.hasCode()) drained += d.nextCode() == 'z';
  EXPECT_EQ(drained, fed);
}

TEST(EscapeDecoder, PendingOnlyWhileASequenceIsHalfRead) {
  EscapeDecoder d;
  EXPECT_FALSE(d.pending());
  d.feed(0x1b);
  EXPECT_TRUE(d.pending());
  // ESC alone is ambiguous, so it is held back and not yet offered as 27.
  EXPECT_FALSE(d.hasCode());
  d.feed('[');
  d.feed('A');
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(d.nextCode(), 0);
  EXPECT_EQ(d.nextCode(), 72);
  // An empty queue answers -1.
  EXPECT_EQ(d.nextCode(), -1);
}

}  // namespace
}  // namespace anc
