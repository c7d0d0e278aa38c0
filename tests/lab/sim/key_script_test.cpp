// Key scripts: the keys a script names, their times, and the marks a
// picture draws for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/lab/sim/key_script.h"
#include "tools/lab/sim/simulation.h"

namespace anc::sim {
namespace {

using Codes = std::vector<int>;

// A key with a character gives one code; a key without one gives two, a 0 and then the code that
// tells which key it is.
struct KeyRow {
  const char* text;
  Codes codes;
};

TEST(KeyScript, KeysBecomeTheCodesAKeyboardDelivers) {
  // The function keys' codes are not one run: f10 is 68 but f11 is 133, so f11 and f12 need their
  // own rows. Case matters for a letter (z, Z) but not for a name (enter, Enter), and # followed
  // by a number gives that code as it stands.
  const KeyRow rows[] = {
      {"z", {'z'}},        {"Z", {'Z'}},         {",", {','}},         {"space", {32}},
      {"enter", {13}},     {"Enter", {13}},      {"esc", {27}},        {"up", {0, 72}},
      {"down", {0, 80}},   {"left", {0, 75}},    {"right", {0, 77}},   {"home", {0, 71}},
      {"end", {0, 79}},    {"pgup", {0, 73}},    {"pgdn", {0, 81}},    {"ins", {0, 82}},
      {"del", {0, 83}},    {"f1", {0, 59}},      {"f10", {0, 68}},     {"f11", {0, 133}},
      {"f12", {0, 134}},   {"alt+f1", {0, 104}}, {"alt+f6", {0, 109}}, {"alt+f10", {0, 113}},
      {"alt+f12", {0, 140}}, {"alt+m", {0, 50}}, {"alt+1", {0, 120}}, {"#", {'#'}}, {"#0", {0}},        {"#-128", {-128}},    {"#255", {255}},
  };
  for (const KeyRow& row : rows) EXPECT_EQ(keyCodes(row.text), row.codes) << row.text;
  // #256 and #-129 lie one past either end of the accepted codes, -128 to 255.
  for (const char* bad : {"", "zz", "f13", "alt+f0", "#256", "#-129", "#1x", "ctrl"}) {
    EXPECT_THROW(keyCodes(bad), std::invalid_argument) << bad;
  }
}

TEST(KeyScript, EventsKeepTheirOrderAndTime) {
  // The comma and the colon are separators and keys too: "2:,,2::" is a comma at 2 s, then a colon
  // at 2 s. Likewise "4:*" is one star and "4:**2" two, which makes three at frame 32000.
  const auto events = parseKeyScript("0:n*2,1.5:up*2,2:,,2::,3:enter,4:*,4:**2");
  // Frames are seconds times 8000, so 1.5 s is 12000. Both codes of up carry the same frame, and
  // up*2 repeats the pair rather than each code.
  const std::vector<std::pair<std::int64_t, int>> want = {
      {0, 'n'},     {0, 'n'},     {12000, 0},   {12000, 72},  {12000, 0},   {12000, 72},  {16000, ','},
      {16000, ':'}, {24000, 13},  {32000, '*'}, {32000, '*'}, {32000, '*'}};
  // Stops the test on a wrong count, since the loop indexes events by the length of want.
  ASSERT_EQ(events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].frame, want[i].first) << i;
    EXPECT_EQ(events[i].code, want[i].second) << i;
  }
  // An empty script means no keys, whereas an empty key name is refused.
  EXPECT_TRUE(parseKeyScript("").empty());
  for (const char* bad : {"z", "1:", "-1:z", "x:z", "1:nope", "nan:z", "1e99:z", "0:n*0", "0:n*10001",
                          "0:n*99999999999", "0:nope*2"}) {
    EXPECT_THROW(parseKeyScript(bad), std::invalid_argument) << bad;
  }
}

TEST(KeyScript, CodesAreDescribedAsTheKeysThatGaveThem) {
  // A 0 is read together with the code after it: 0, 72 is up, while 0, 200 matches no key and is
  // written #0+200.
  EXPECT_EQ(describeCodes({'n', 'n', 0, 72, 32, 13, 0, 109, 0, 50, -23, 0, 200}), "n n up space enter alt+f6 alt+m #-23 #0+200");
  EXPECT_EQ(describeCodes({0}), "#0");  // a lone 0 with nothing after it
  EXPECT_EQ(describeCodes({}), "");
}

// The marks a picture of a run draws for its presses, from a key script.
TEST(KeyScript, PressesFollowingWithinHalfASecondAreOneMarkLabelledAsAScriptWritesThem) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::pair<double, std::string>> marks;
  };
  const Case cases[] = {
      {"eight n 0.3 s apart read as one run, not four marks of two", "10:n,10.3:n,10.6:n,10.9:n,11.2:n,11.5:n,11.8:n,12.1:n",
       {{10.0, "n*8"}}},
      {"a run pressed at once", "10:n*8", {{10.0, "n*8"}}},
      {"a mixed burst keeps its order, each run counted", "5:n*2,5.1:m,5.2:n", {{5.0, "n*2 m n"}}},
      {"a key without a character is one key, its runs counted", "5:up*2,5.2:x", {{5.0, "up*2 x"}}},
      {"half a second or more apart: two marks", "10:n,10.5:n", {{10.0, "n"}, {10.5, "n"}}},
      {"keys apart by whole seconds", "10:n*8,30:z,45:x", {{10.0, "n*8"}, {30.0, "z"}, {45.0, "x"}}},
      {"the end", "29.9:n,30:enter", {{29.9, "n enter"}}},
      {"no keys", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<double, int>> presses;
    for (const room::KeyEvent& e : parseKeyScript(c.script)) {
      // A key such as up arrives here as two presses at one time, so up*2 is four entries that
      // must come out as one label.
      presses.emplace_back(static_cast<double>(e.frame) / kSampleRate, e.code);
    }
    std::vector<std::pair<double, std::string>> got;
    // Times are rounded to the millisecond because the comparison below is exact. The half second
    // counts from the previous press, not the mark's first: eight presses 0.3 s apart span 2.1 s
    // and still make one mark at 10.0.
    for (const PressMark& m : pressMarks(presses)) got.emplace_back(std::round(m.time * 1000.0) / 1000.0, m.label);
    EXPECT_EQ(got, c.marks) << c.name;
  }
}

}  // namespace
}  // namespace anc::sim
