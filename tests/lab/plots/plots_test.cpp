// What the pictures say beside what they draw.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tools/lab/plots/plots.h"
#include "tools/lab/sim/simulation.h"

namespace anc::plots {
namespace {

using sim::kNrCeiling;

// The legend beside paths.png's predicted reduction names what the panel
// shows, and only that.
TEST(PathsPicture, LegendNamesOnlyTheSymbolsThePanelShows) {
  // Given as a tone's reduction, NaN marks a tone at which the microphone clipped, and it is what
  // brings up the "o: mic clipped" line.
  constexpr double kClipped = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> nrDb;
    // One entry per tone, parallel to nrDb: 1 and -1 are directions that held at every start, 0
    // one that differed between starts. A 0 beside a NaN reduction brings no x line, as clipping
    // takes precedence.
    std::vector<int> direction;
    std::vector<std::string> legend;
  };
  const std::vector<std::string> directions = {"normal", "reverse (r)"};
  // Takes its list by value, so the two direction lines can be put in front of it without touching
  // the case's own strings.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), directions.begin(), directions.end());
    return more;
  };
  const Case cases[] = {
      {"every direction the same at every start: no x", {50.0, 30.0}, {1, -1}, directions},
      {"one that varies", {50.0, 30.0}, {1, 0}, with({"x: varies", "the direction differs", "between the starts"})},
      {"the one that varies clipped: drawn as clipped, no x", {50.0, kClipped}, {1, 0}, with({"o: mic clipped"})},
      {"exact silence", {kNrCeiling, 30.0}, {1, 1}, with({"150 dB: the mic", "heard silence"})},
      {"all at once", {kNrCeiling, 20.0, kClipped}, {1, 0, -1},
       with({"x: varies", "the direction differs", "between the starts", "o: mic clipped", "150 dB: the mic",
             "heard silence"})},
  };
  for (const Case& c : cases) {
    plots::PathsFigure figure;
    figure.toneFrequencies = {200.0, 250.0, 300.0};
    // Cuts the three tones to the case's count, so the figure's vectors stay the same length: two
    // tones in the first four cases, three in the last.
    figure.toneFrequencies.resize(c.nrDb.size());
    figure.predictedNrDb = c.nrDb;
    figure.predictedDirection = c.direction;
    std::vector<std::string> got;
    for (const LegendLine& line : predictionLegend(figure)) got.push_back(line.text);
    // Whole lists are compared, so a superfluous line or a changed order fails just as a missing
    // line does.
    EXPECT_EQ(got, c.legend) << c.name;
  }
}

}  // namespace
}  // namespace anc::plots
