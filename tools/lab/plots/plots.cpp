#include "tools/lab/plots/plots.h"

#include <plplot.h>

#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>
#endif

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "tools/lab/sim/key_script.h"

namespace anc::plots {

using output::OutputFile;
using sim::KeyMark;
using sim::PressMark;
using sim::SecondRow;
using sim::SimulationResult;

PictureFormat pictureFormatFor(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".svg") return PictureFormat::kSvg;
  // A name that promises another format, or none, would get data it does
  // not show: the name says which of the two a picture is.
  if (ext != ".png") {
    throw std::invalid_argument(path + ": pictures are PNG (.png) or SVG (.svg): give the picture one of those names");
  }
#if defined(ANC_PLOTS_SVG_ONLY)
  throw std::invalid_argument(path + ": this build draws SVG pictures only: give the picture a .svg name");
#else
  return PictureFormat::kPng;
#endif
}

std::unique_ptr<OutputFile> openPicture(const std::string& path) {
  pictureFormatFor(path);
  return std::make_unique<OutputFile>(path);
}

namespace {

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The CRC-32 a PNG chunk carries over its type and data.
std::uint32_t pngCrc(const std::string& bytes, std::size_t from, std::size_t count) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (std::size_t i = from; i < from + count; ++i) {
    c ^= static_cast<unsigned char>(bytes[i]);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320U & (0U - (c & 1U)));
  }
  return c ^ 0xFFFFFFFFU;
}

// A PNG is whole when its chunks, each with the right CRC, run from the
// signature to IEND and the file ends there.
bool wholePng(const std::string& bytes) {
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 8 || bytes.compare(0, 8, kSignature, 8) != 0) return false;
  std::size_t at = 8;
  while (bytes.size() - at >= 12) {
    const std::size_t length = bigEndian32(bytes, at);
    if (length > bytes.size() - at - 12) return false;
    if (pngCrc(bytes, at + 4, 4 + length) != bigEndian32(bytes, at + 8 + length)) return false;
    const bool end = bytes.compare(at + 4, 4, "IEND") == 0;
    at += 12 + length;
    if (end) return at == bytes.size();
  }
  return false;
}

// An SVG is whole when its document is closed.
bool wholeSvg(const std::string& text) {
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  const std::string close = "</svg>";
  return last != std::string::npos && last + 1 >= close.size() && text.compare(last + 1 - close.size(), close.size(), close) == 0;
}

// A rectangle in cmap1 colour at position frac (0..1).
void fillCell(double x0, double x1, double y0, double y1, double frac) {
  PLFLT x[4] = {x0, x1, x1, x0}, y[4] = {y0, y0, y1, y1};
  plcol1(frac);
  plfill(4, x, y);
}

// A rectangle in cmap0 colour index.
void fillCell0(double x0, double x1, double y0, double y1, int colour) {
  PLFLT x[4] = {x0, x1, x1, x0}, y[4] = {y0, y0, y1, y1};
  plcol0(colour);
  plfill(4, x, y);
}

// Noise reduction colours: red where the canceller makes the tone louder,
// pale at 0 dB, deepening greens as it cancels more.
void noiseReductionColours() {
  const double at0 = -kHeatMapLowDb / (kHeatMapHighDb - kHeatMapLowDb);
  PLFLT pos[] = {0.0, at0, at0 + 0.2, 1.0};
  PLFLT r[] = {0.65, 1.00, 0.47, 0.00};
  PLFLT g[] = {0.00, 1.00, 0.78, 0.27};
  PLFLT b[] = {0.15, 0.75, 0.47, 0.11};
  plscmap1l(1, 4, pos, r, g, b, nullptr);
}

constexpr int kSilentColour = 5;  // cmap0: cells where the microphone heard nothing
constexpr int kClippedColour = 6;  // cmap0: cells where it clipped, which show no reduction
constexpr int kAutopilotColour = 7;  // cmap0: the autopilot's key marks

#if defined(_WIN32)
// PLplot reads its fonts and colour maps at run time; they travel with the
// program, in plplot\ beside it, unless the user points PLPLOT_LIB elsewhere.
void findPlplotData() {
  if (std::getenv("PLPLOT_LIB") != nullptr) return;
  char exe[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::string dir(exe, n);
  dir.erase(dir.find_last_of("\\/") + 1);
  _putenv_s("PLPLOT_LIB", (dir + "plplot").c_str());
}
#endif

void begin(const OutputFile& file, int width, int height) {
#if defined(_WIN32)
  findPlplotData();
#endif
  const bool svg = pictureFormatFor(file.path()) == PictureFormat::kSvg;
  plsdev(svg ? "svg" : "pngcairo");
  plsfnam(file.tempPath().c_str());
  // The SVG device measures its page in points (3/4 of a pixel): the same
  // page in points shows at the PNG's size in pixels.
  char geometry[32];
  std::snprintf(geometry, sizeof geometry, "%dx%d", svg ? width * 3 / 4 : width, svg ? height * 3 / 4 : height);
  plsetopt("geometry", geometry);
  plscolbg(255, 255, 255);
  plscol0(1, 0, 0, 0);        // axes and text: black
  plscol0(2, 200, 30, 30);    // key marks
  plscol0(3, 20, 90, 200);    // curves
  plscol0(4, 120, 120, 120);  // grid
  plscol0(kSilentColour, 150, 150, 170);
  plscol0(kClippedColour, 40, 40, 40);
  plscol0(kAutopilotColour, 20, 130, 60);
  plinit();
}

// A place on the page, in fractions of it (PLplot's viewport).
struct Viewport {
  double x0, x1, y0, y1;
};

// An axis' range, and the spacing of its labels (0: PLplot chooses) with
// the number of minor ticks between them (0: PLplot chooses).
struct Axis {
  double lo, hi;
  double tick = 0.0;
  int subticks = 0;
};

// A panel of curves on the next subpage: a grey grid (its vertical lines at
// PLplot's own spacing) under black axes, and the axes' and panel's titles.
void curvesFrame(const Viewport& v, const Axis& x, const Axis& y, const char* xLabel, const char* yLabel,
                 const char* title) {
  pladv(0);
  plvpor(v.x0, v.x1, v.y0, v.y1);
  plwind(x.lo, x.hi, y.lo, y.hi);
  plcol0(4);
  plbox("g", 0.0, 0, "g", y.tick, 0);
  plcol0(1);
  plbox("bcnst", x.tick, x.subticks, "bcnstv", y.tick, y.subticks);
  pllab(xLabel, yLabel, title);
}

// The span of a panel's values.
struct Range {
  double lo = 0.0, hi = 0.0;
};

// The lowest and highest of the values it takes; 0..0 when it took none.
class Extent {
 public:
  void take(double v) {
    lo_ = std::min(lo_, v);
    hi_ = std::max(hi_, v);
  }
  Range range() const { return lo_ > hi_ ? Range{} : Range{lo_, hi_}; }

 private:
  double lo_ = 1e9, hi_ = -1e9;
};

// The range out to the multiples of step around it, then padded below and above.
Range roundedOut(Range r, double step, double padBelow, double padAbove) {
  return {std::floor(r.lo / step) * step - padBelow, std::ceil(r.hi / step) * step + padAbove};
}

// A curve broken where its points are not drawn: each run of two or more
// drawn points joined by lines, a run of one marked with loneSymbol (none
// if it is negative).
template <typename Drawn>
void brokenLine(const std::vector<PLFLT>& x, const std::vector<PLFLT>& y, Drawn drawn, int loneSymbol) {
  for (std::size_t i = 0; i < x.size();) {
    std::size_t j = i;
    while (j < x.size() && drawn(j)) ++j;
    if (j - i >= 2) plline(static_cast<PLINT>(j - i), x.data() + i, y.data() + i);
    if (j - i == 1 && loneSymbol >= 0) plpoin(1, x.data() + i, y.data() + i, loneSymbol);
    i = j + 1;
  }
}

// A legend in the margin right of the panel, top to bottom.
void drawLegend(const std::vector<LegendLine>& lines) {
  double at = 0.92;
  for (const LegendLine& line : lines) {
    if (line.apart) at -= 0.04;
    plcol0(line.colour);
    if (line.note) plschr(0.0, 0.8);
    plmtex("rv", 1.0, line.note ? at + 0.03 : at, 0.0, line.text.c_str());
    plschr(0.0, 1.0);
    at -= line.note ? 0.07 : 0.1;
  }
}

// A mark's colour: the room's change black, the autopilot's keys green, the person's red.
int markColour(const PressMark& m) { return m.roomChange ? 1 : m.byAutopilot ? kAutopilotColour : 2; }

// A rectangle in world coordinates that a label or a legend takes.
struct Box {
  double x0, x1, y0, y1;
  bool meets(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// Whether the curve as drawn (its drawn seconds joined by lines) passes through the box.
template <typename Drawn>
bool curveCrosses(const std::vector<PLFLT>& t, const std::vector<PLFLT>& y, Drawn drawn, const Box& b) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!drawn(i)) continue;
    const bool joined = i + 1 < t.size() && drawn(i + 1);
    const double ta = t[i], tb = joined ? t[i + 1] : t[i], va = y[i], vb = joined ? y[i + 1] : y[i];
    if (tb < b.x0 || ta > b.x1) continue;
    // A line's heights over the box's width lie between those at its two ends there.
    auto at = [&](double x) { return tb > ta ? va + (vb - va) * (std::clamp(x, ta, tb) - ta) / (tb - ta) : va; };
    const double ya = at(b.x0), yb = at(b.x1);
    if (std::max(ya, yb) >= b.y0 && std::min(ya, yb) <= b.y1) return true;
  }
  return false;
}

// A legend's place at the panel's right edge: characters of 0.75, centred on mid.
Box legendBox(double tEnd, double lo, double hi, double mid, int characters) {
  const double width = tEnd * 0.0073 * characters, half = (hi - lo) * 0.035;
  return Box{tEnd * 0.995 - width, tEnd, mid - half, mid + half};
}

// The presses' labels, beside their lines: each in the first place, in rows
// under the top and then above the bottom, that neither the curve, another
// mark's line, a legend nor a label before it crosses. Where none is free
// it takes the top on a white ground, so it can always be read. A label
// that would run past the right edge goes left of its line.
template <typename Drawn>
void placePressLabels(const std::vector<PressMark>& marks, const std::vector<PLFLT>& t, const std::vector<PLFLT>& y,
                      Drawn drawn, double tEnd, double lo, double hi, std::vector<Box> taken) {
  const double span = hi - lo, charWidth = tEnd * 0.0068, halfHeight = span * 0.032, gap = tEnd * 0.004;
  plschr(0.0, 0.7);
  for (std::size_t k = 0; k < marks.size(); ++k) {
    std::string label = marks[k].label;
    const std::size_t longest = marks[k].byAutopilot ? 28 : 18;
    if (label.size() > longest) label.replace(longest - 2, std::string::npos, "..");
    // (A recording's Enter may come after its last whole second.)
    const double at = std::min(marks[k].time, tEnd);
    if (at >= tEnd - 0.5 && label == "enter") label = "enter (the end)";
    const double width = charWidth * static_cast<double>(label.size());
    const bool left = at + gap + width > tEnd;
    const double from = left ? at - gap - width : at + gap;
    auto free = [&](const Box& b) {
      if (curveCrosses(t, y, drawn, b)) return false;
      for (const Box& o : taken) {
        if (o.meets(b)) return false;
      }
      for (std::size_t m = 0; m < marks.size(); ++m) {
        if (m != k && marks[m].time > b.x0 && marks[m].time < b.x1) return false;
      }
      return true;
    };
    auto row = [&](int place) {
      const int r = place % 3;
      const double mid = place < 3 ? hi - span * (0.06 + 0.07 * r) : lo + span * (0.06 + 0.07 * r);
      return Box{from, from + width, mid - halfHeight, mid + halfHeight};
    };
    int place = 0;
    while (place < 6 && !free(row(place))) ++place;
    if (place == 6) {
      place = 0;
      auto clearOfLabels = [&](const Box& b) {
        return std::none_of(taken.begin(), taken.end(), [&](const Box& o) { return o.meets(b); });
      };
      while (place < 2 && !clearOfLabels(row(place))) ++place;
      const Box b = row(place);
      fillCell0(b.x0 - gap / 2, b.x1 + gap / 2, b.y0, b.y1, 0);
    }
    const Box b = row(place);
    taken.push_back(b);
    plcol0(markColour(marks[k]));
    plptex(left ? b.x1 : b.x0, (b.y0 + b.y1) / 2, 1.0, 0.0, left ? 1.0 : 0.0, label.c_str());
  }
  plschr(0.0, 1.0);
}

// What the timeline shows of a run, a figure per second.
struct TimelineData {
  std::vector<PLFLT> t, level, nr;
  std::vector<bool> clipped;  // the second has no reduction to draw
  bool anyClipped = false;
  double tEnd = 1.0;
  std::vector<PressMark> marks;  // in time order
};

// The person's keys and the autopilot's are marks of their own, told apart
// by colour and name; the room's change is one more.
std::vector<PressMark> timelineMarks(const SimulationResult& r) {
  std::vector<std::pair<double, int>> presses, piloted;
  for (const KeyMark& k : r.keys) (k.byAutopilot ? piloted : presses).emplace_back(k.time, k.code);
  std::vector<PressMark> marks = sim::pressMarks(presses);
  for (PressMark& m : sim::pressMarks(piloted)) {
    m.label = "autopilot " + m.label;
    m.byAutopilot = true;
    marks.push_back(std::move(m));
  }
  if (r.roomChangedAt >= 0.0) {
    PressMark change{r.roomChangedAt, "the room changes", false, true};
    marks.push_back(std::move(change));
  }
  std::stable_sort(marks.begin(), marks.end(), [](const PressMark& a, const PressMark& b) { return a.time < b.time; });
  return marks;
}

// r has at least one row.
TimelineData timelineData(const SimulationResult& r) {
  TimelineData d;
  for (const SecondRow& row : r.rows) {
    d.t.push_back(row.time);
    d.level.push_back(row.micDbfs);
    d.nr.push_back(std::min(row.nrDb, 140.0));
    d.clipped.push_back(row.clipped > 0);
    d.anyClipped = d.anyClipped || row.clipped > 0;
  }
  d.tEnd = std::max(1.0, d.t.back());
  d.marks = timelineMarks(r);
  return d;
}

// One of the timeline's panels: which of the run's figures it shows, and
// which of its seconds are drawn.
struct TimelinePanel {
  const TimelineData& data;
  const std::vector<PLFLT>& y;
  const char* label;
  bool isNr;
  // A clipped second's reduction is no figure: it is neither drawn nor spans the axis.
  bool clippedAt(std::size_t i) const { return isNr && data.clipped[i]; }
  // The axis spans what was heard; seconds of exact silence (-150 dBFS, a
  // silent microphone's 150 dB) would squash it, so they sit on its edge.
  bool drawn(std::size_t i) const { return std::fabs(y[i]) < sim::kNrCeiling - 10.0 && !clippedAt(i); }
  bool silentAt(std::size_t i) const { return !drawn(i) && !clippedAt(i); }
};

Range timelineRange(const TimelinePanel& p) {
  Extent extent;
  for (std::size_t i = 0; i < p.y.size(); ++i) {
    if (p.drawn(i)) extent.take(p.y[i]);
  }
  return roundedOut(extent.range(), 10.0, 5.0, 5.0);
}

// A title too long for one line (a room of two given paths, with its noise
// and head start) goes on two, cut where the paths end.
void timelineTitle(const std::string& title) {
  const std::size_t cut = title.find("; ");
  if (title.size() > 110 && cut != std::string::npos) {
    plmtex("t", 3.2, 0.5, 0.5, title.substr(0, cut).c_str());
    plmtex("t", 1.8, 0.5, 0.5, title.substr(cut + 2).c_str());
  } else {
    plmtex("t", 2.0, 0.5, 0.5, title.c_str());
  }
}

// Presses: one dashed line per mark (pressMarks), under the curve.
void pressLines(const std::vector<PressMark>& marks, Range r) {
  plcol0(2);
  pllsty(2);
  for (const PressMark& m : marks) {
    const PLFLT x[2] = {m.time, m.time}, y[2] = {r.lo, r.hi};
    plcol0(markColour(m));
    plline(2, x, y);
  }
  pllsty(1);
}

// Words at the panel's right edge, centred on mid; returns the place they take.
Box rightEdgeNote(double tEnd, Range r, double mid, const std::string& text) {
  plschr(0.0, 0.75);
  plcol0(1);
  plptex(tEnd * 0.995, mid, 1.0, 0.0, 1.0, text.c_str());
  plschr(0.0, 1.0);
  return legendBox(tEnd, r.lo, r.hi, mid, static_cast<int>(text.size()));
}

// Seconds of exact silence are marked, in the curve's colour, on the edge
// where silence lies (the level's floor, the reduction's top), so that a
// break in the curve never reads as missing data. Returns where their
// legend went, if one did.
std::vector<Box> silenceMarks(const TimelinePanel& p, Range r) {
  bool anySilent = false;
  for (std::size_t i = 0; i < p.data.t.size(); ++i) {
    if (!p.silentAt(i)) continue;
    anySilent = true;
    const PLFLT mx = p.data.t[i], my = p.y[i] > 0.0 ? r.hi : r.lo;
    plpoin(1, &mx, &my, 5);
  }
  if (!anySilent) return {};
  const double mid = p.isNr ? r.hi - (r.hi - r.lo) * 0.1 : r.lo + (r.hi - r.lo) * 0.07;
  return {rightEdgeNote(p.data.tEnd, r, mid, "x: exact silence")};
}

// Clipped seconds are marked on the reduction's floor, with no figure.
Box clippedMarks(const TimelineData& d, Range r) {
  plcol0(2);
  for (std::size_t i = 0; i < d.t.size(); ++i) {
    if (!d.clipped[i]) continue;
    const PLFLT mx = d.t[i], my = r.lo;
    plpoin(1, &mx, &my, 4);
  }
  return rightEdgeNote(d.tEnd, r, r.lo + (r.hi - r.lo) * 0.07, "o: the microphone clipped (no reduction)");
}

// title: the picture's, over this panel; null for none.
void timelinePanel(const TimelinePanel& p, const std::string* title) {
  const Range r = timelineRange(p);
  std::vector<PLFLT> shown(p.y);
  for (PLFLT& v : shown) v = std::clamp(v, r.lo, r.hi);
  curvesFrame({0.08, 0.97, 0.2, 0.86}, {0.0, p.data.tEnd}, {r.lo, r.hi}, "station time [s]", p.label, "");
  if (title != nullptr) timelineTitle(*title);
  pressLines(p.data.marks, r);
  plcol0(3);
  plwidth(2.0);
  // Seconds of exact silence are left out of the curve (it breaks there)
  // rather than drawn at a level that was never heard.
  auto drawn = [&](std::size_t i) { return p.drawn(i); };
  brokenLine(p.data.t, shown, drawn, 1);
  plwidth(1.0);
  std::vector<Box> legends = silenceMarks(p, r);  // the legends' places, which no press label takes
  if (p.isNr && p.data.anyClipped) legends.push_back(clippedMarks(p.data, r));
  // The presses' labels come last, where the curve leaves room for them.
  placePressLabels(p.data.marks, p.data.t, shown, drawn, p.data.tEnd, r.lo, r.hi, legends);
}

}  // namespace

std::string plotTimeline(const OutputFile& file, const std::string& title, const SimulationResult& r,
                         const char* nrLabel) {
  if (r.rows.empty()) return "nothing to plot: the run was shorter than one second";
  const TimelineData data = timelineData(r);
  begin(file, 1200, 800);
  plssub(1, 2);
  timelinePanel({data, data.level, "microphone level [dBFS]", false}, &title);
  timelinePanel({data, data.nr, nrLabel, true}, nullptr);
  plend();
  return "";
}

namespace {

// The colour scale's column right of the panels, pixels.
constexpr int kScaleGap = 50, kScaleWidth = 24;

// Where the heat map's parts go, in pixels from the page's top left.
struct HeatMapLayout {
  int nx = 0, ny = 0;  // a panel's cells: frequencies across, steps up
  int columns = 1, rows = 1;
  int panelW = 0, panelH = 0, gapX = 0, gapY = 0;
  // Every column is labelled (the frequencies need not be evenly spaced);
  // when they do not fit side by side they stand upright.
  bool upright = false;
  int marginL = 0, marginR = 0, marginT = 0, marginB = 0;
  int width = 0, height = 0;
  double titleDisp = 0.0;  // the step axis' title from the panels' left edge, in its own characters
  std::vector<std::string> subtitleLines;  // wrapped to the page's width
  double vx(int px) const { return static_cast<double>(px) / width; }
  double vy(int py) const { return 1.0 - static_cast<double>(py) / height; }  // py from the top
};

// The subtitles, wrapped at a comma to about the picture's width.
std::vector<std::string> wrapSubtitles(const std::vector<std::string>& subtitles, int width) {
  std::vector<std::string> lines;
  const std::size_t perLine = static_cast<std::size_t>(std::max(40, width / 14));
  for (const std::string& text : subtitles) {
    std::string rest = text;
    while (rest.size() > perLine) {
      std::size_t cut = rest.rfind(", ", perLine);
      if (cut == std::string::npos || cut < perLine / 3) cut = perLine;
      lines.push_back(rest.substr(0, cut + (rest.compare(cut, 2, ", ") == 0 ? 1 : 0)));
      rest = rest.substr(cut + (rest.compare(cut, 2, ", ") == 0 ? 2 : 0));
    }
    lines.push_back(rest);
  }
  return lines;
}

// The title's and the subtitles' depth above the panels.
int marginTopFor(const std::vector<std::string>& lines) {
  return 110 + static_cast<int>(lines.size()) * 26 + (lines.empty() ? 0 : 16);
}

// Fixed sizes in pixels: the panels, their gaps, and the margin below for
// the frequency labels. map has at least one panel, frequency and step.
HeatMapLayout heatMapPanels(const HeatMap& map) {
  HeatMapLayout l;
  const int panels = static_cast<int>(map.value.size());
  l.nx = static_cast<int>(map.frequencies.size());
  l.ny = static_cast<int>(map.stepLabels.size());
  l.columns = std::clamp(map.columns, 1, panels);
  l.rows = (panels + l.columns - 1) / l.columns;
  // A panel is wide enough for its title and axis label, however few its columns.
  const int cellW = std::max(std::clamp(560 / l.nx, 28, 60), (290 + l.nx - 1) / l.nx);
  const int cellH = std::clamp(420 / l.ny, 22, 44);
  l.panelW = cellW * l.nx;
  l.panelH = cellH * l.ny;
  l.upright = l.nx * 44 > l.panelW;
  const int labelDepth = l.upright ? 60 : 0;
  l.gapX = 50;
  l.gapY = 170 + labelDepth;
  l.marginB = 130 + labelDepth;
  return l;
}

// The margins for the titles above, the step labels left and the colour
// scale right, and so the page's size.
void heatMapMargins(const HeatMap& map, HeatMapLayout& l) {
  const int inner = l.columns * l.panelW + (l.columns - 1) * l.gapX;
  // Tall enough for the colour scale and, under it, the marks for a silent and a clipped microphone.
  auto heightFor = [&](int marginT) {
    return std::max(marginT + l.rows * l.panelH + (l.rows - 1) * l.gapY + l.marginB, marginT + 360);
  };
  // PLplot draws its characters (width + height) / 100 pixels high (4 mm on
  // a page 200 mm across on average), so the side margins, which hold text,
  // are counted in characters: on the left the step labels (at 0.75, about
  // 0.75 of a character each) and beside them the axis' title (at 0.9); on
  // the right the colour scale and its words ("mic clipped").
  std::size_t longest = 0;
  for (const std::string& label : map.stepLabels) longest = std::max(longest, label.size());
  const double labelsExtent = 0.75 * (0.6 + 0.75 * static_cast<double>(longest));
  const double leftChars = labelsExtent + 0.4 + 0.9 + 0.4;
  const double rightChars = 0.75 * (0.6 + 0.7 * 11.0) + 0.5;
  const int provisionalHeight = heightFor(marginTopFor(wrapSubtitles(map.subtitles, inner + 450)));
  // width = margins + inner and character = (width + height) / 100, solved together.
  const double character = (inner + kScaleGap + kScaleWidth + provisionalHeight) / (100.0 - leftChars - rightChars);
  l.marginL = static_cast<int>(std::ceil(leftChars * character));
  l.marginR = kScaleGap + kScaleWidth + static_cast<int>(std::ceil(rightChars * character));
  l.width = l.marginL + inner + l.marginR;
  l.subtitleLines = wrapSubtitles(map.subtitles, l.width);
  l.marginT = marginTopFor(l.subtitleLines);
  l.height = heightFor(l.marginT);
  // The axis' title just clear of the step labels, in its own characters (0.9).
  l.titleDisp = (labelsExtent + 0.4 + 0.45) / 0.9;
}

HeatMapLayout heatMapLayout(const HeatMap& map) {
  HeatMapLayout l = heatMapPanels(map);
  heatMapMargins(map, l);
  return l;
}

// A panel's cells: clipped and silent ones in their own colours, the rest
// on the colour scale.
void heatMapCells(const std::vector<std::vector<double>>& value, int nx, int ny) {
  for (int x = 0; x < nx; ++x) {
    for (int y = 0; y < ny; ++y) {
      const double v = value[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      if (std::isnan(v)) {
        fillCell0(x - 0.5, x + 0.5, y - 0.5, y + 0.5, kClippedColour);
      } else if (v >= sim::kNrCeiling) {
        fillCell0(x - 0.5, x + 0.5, y - 0.5, y + 0.5, kSilentColour);
      } else {
        const double v01 = (std::clamp(v, kHeatMapLowDb, kHeatMapHighDb) - kHeatMapLowDb) /
                           (kHeatMapHighDb - kHeatMapLowDb);
        fillCell(x - 0.5, x + 0.5, y - 0.5, y + 0.5, v01);
      }
    }
  }
}

// A panel's labels: every frequency below, the steps and the step axis'
// title in the first column only, the panel's title above.
void heatMapLabels(const HeatMap& map, const HeatMapLayout& l, int panel, bool firstColumn) {
  plschr(0.0, 0.75);
  for (int x = 0; x < l.nx; ++x) {
    char label[16];
    std::snprintf(label, sizeof label, "%.0f", map.frequencies[static_cast<std::size_t>(x)]);
    if (l.upright) {
      plmtex("bv", 0.6, (x + 0.5) / l.nx, 1.0, label);
    } else {
      plmtex("b", 1.3, (x + 0.5) / l.nx, 0.5, label);
    }
  }
  if (firstColumn) {
    for (int y = 0; y < l.ny; ++y) {
      plmtex("lv", 0.6, (y + 0.5) / l.ny, 1.0, map.stepLabels[static_cast<std::size_t>(y)].c_str());
    }
  }
  plschr(0.0, 0.9);
  plmtex("b", l.upright ? 5.5 : 3.0, 0.5, 0.5, "tone frequency [Hz]");
  if (firstColumn) plmtex("l", l.titleDisp, 0.5, 0.5, "n presses: step size");
  plmtex("t", 1.2, 0.5, 0.5, map.panelTitles[static_cast<std::size_t>(panel)].c_str());
  plschr(0.0, 1.0);
}

// Panels go row by row.
void heatMapPanel(const HeatMap& map, const HeatMapLayout& l, int panel) {
  const int row = panel / l.columns, col = panel % l.columns;
  const int x0 = l.marginL + col * (l.panelW + l.gapX), y0 = l.marginT + row * (l.panelH + l.gapY);
  plvpor(l.vx(x0), l.vx(x0 + l.panelW), l.vy(y0 + l.panelH), l.vy(y0));
  plwind(-0.5, l.nx - 0.5, -0.5, l.ny - 0.5);
  heatMapCells(map.value[static_cast<std::size_t>(panel)], l.nx, l.ny);
  plcol0(1);
  plbox("bc", 0.0, 0, "bc", 0.0, 0);
  heatMapLabels(map, l, panel, col == 0);
}

// The title over everything, and the subtitles under it.
void heatMapTitles(const std::string& title, const HeatMapLayout& l) {
  plvpor(0.0, 1.0, l.vy(110 - 40), 1.0);
  plwind(0.0, 1.0, 0.0, 1.0);
  plcol0(1);
  plschr(0.0, 1.1);
  plptex(0.5, 0.5, 1.0, 0.0, 0.5, title.c_str());
  plschr(0.0, 0.75);
  for (std::size_t i = 0; i < l.subtitleLines.size(); ++i) {
    const int y = 80 + static_cast<int>(i) * 26;
    plvpor(0.0, 1.0, l.vy(y + 26), l.vy(y));
    plwind(0.0, 1.0, 0.0, 1.0);
    plptex(0.5, 0.5, 1.0, 0.0, 0.5, l.subtitleLines[i].c_str());
  }
  plschr(0.0, 1.0);
}

// The colour scale, the same for every picture, from top to bottom (pixels)
// at x (pixels).
void colourScale(const HeatMapLayout& l, int x, int top, int bottom) {
  plvpor(l.vx(x), l.vx(x + kScaleWidth), l.vy(bottom), l.vy(top));
  plwind(0.0, 1.0, kHeatMapLowDb, kHeatMapHighDb);
  constexpr int kScaleSteps = 100;
  for (int i = 0; i < kScaleSteps; ++i) {
    const double span = kHeatMapHighDb - kHeatMapLowDb;
    const double a = kHeatMapLowDb + span * i / kScaleSteps, b = kHeatMapLowDb + span * (i + 1) / kScaleSteps;
    fillCell(0.0, 1.0, a, b, (i + 0.5) / kScaleSteps);
  }
  plcol0(1);
  plschr(0.0, 0.75);
  plbox("bc", 0.0, 0, "bcmstv", 20.0, 2);
  plschr(0.0, 0.85);
  plmtex("t", 2.5, 0.0, 0.0, "NR [dB]");
}

// A cell's colour under the scale, with its words beside it; top in pixels.
void swatch(const HeatMapLayout& l, int x, int top, int colour, const char* text) {
  plvpor(l.vx(x), l.vx(x + kScaleWidth), l.vy(top + 20), l.vy(top));
  plwind(0.0, 1.0, 0.0, 1.0);
  fillCell0(0.0, 1.0, 0.0, 1.0, colour);
  plcol0(1);
  plbox("bc", 0.0, 0, "bc", 0.0, 0);
  plschr(0.0, 0.75);
  plmtex("rv", 0.6, 0.5, 0.0, text);
  plschr(0.0, 1.0);
}

// The scale, and under it the marks for cells where the microphone heard
// exact silence and for those where it clipped (no reduction to colour).
void heatMapKey(const HeatMapLayout& l) {
  const int x = l.width - l.marginR + kScaleGap, top = l.marginT + 30;
  const int bottom = std::max(top + 200, l.height - l.marginB - 90);
  colourScale(l, x, top, bottom);
  swatch(l, x, bottom + 55, kSilentColour, "silent mic");
  swatch(l, x, bottom + 90, kClippedColour, "mic clipped");
}

}  // namespace

std::string plotHeatMap(const OutputFile& file, const HeatMap& map) {
  const int panels = static_cast<int>(map.value.size());
  if (panels == 0 || map.frequencies.empty() || map.stepLabels.empty()) return "nothing to plot";
  const HeatMapLayout layout = heatMapLayout(map);
  begin(file, layout.width, layout.height);
  noiseReductionColours();
  pladv(0);
  for (int p = 0; p < panels; ++p) heatMapPanel(map, layout, p);
  heatMapTitles(map.title, layout);
  heatMapKey(layout);
  plend();
  return "";
}

std::vector<LegendLine> predictionLegend(const PathsFigure& f) {
  bool varies = false, clipped = false, silent = false;
  for (std::size_t i = 0; i < f.predictedNrDb.size(); ++i) {
    const double nr = f.predictedNrDb[i];
    clipped = clipped || std::isnan(nr);
    if (std::isnan(nr)) continue;  // drawn as clipped, whatever its direction
    varies = varies || (i < f.predictedDirection.size() && f.predictedDirection[i] == 0);
    silent = silent || nr >= sim::kNrCeiling;
  }
  std::vector<LegendLine> lines = {{"normal", 3, false}, {"reverse (r)", 5, false}};
  if (varies) {
    lines.insert(lines.end(), {{"x: varies", 2, false}, {"the direction differs", 1, true},
                               {"between the starts", 1, true}});
  }
  if (clipped) lines.push_back({"o: mic clipped", 1, false, varies});
  if (silent) lines.insert(lines.end(), {{"150 dB: the mic", 1, true, true}, {"heard silence", 1, true}});
  return lines;
}

namespace {

// cmap0 in the paths picture, where it takes the silent cells' place: the
// primary path and the reverse direction; the secondary and the normal
// direction take the curve blue (3).
constexpr int kPathsOrange = 5;

// A panel of the paths picture, over the frequencies up to 4 kHz; ytick:
// the spacing of the value axis' labels, 0 to let PLplot choose.
void pathsFrame(Range y, const char* yLabel, const char* title, double ytick = 0.0) {
  curvesFrame({0.08, 0.80, 0.18, 0.86}, {0.0, 4000.0, 500.0, 5}, {y.lo, y.hi, ytick, ytick > 0.0 ? 3 : 0},
              "frequency [Hz]", yLabel, title);
}

// Gain: the axis spans what was measured.
void gainPanel(const PathsFigure& f) {
  Extent extent;
  for (const auto* v : {&f.primaryGainDb, &f.secondaryGainDb}) {
    for (double g : *v) {
      if (g > -140.0) extent.take(g);
    }
  }
  const Range r = roundedOut(extent.range(), 5.0, 5.0, 5.0);
  pathsFrame(r, "gain [dB]", f.title.c_str());
  std::vector<PLFLT> x(f.fineFrequencies.begin(), f.fineFrequencies.end());
  // The primary wider, beneath: where the two paths are equal both still show.
  for (const auto& [curve, colour, width] :
       {std::tuple{&f.primaryGainDb, kPathsOrange, 3.5}, std::tuple{&f.secondaryGainDb, 3, 1.5}}) {
    std::vector<PLFLT> y;
    for (double g : *curve) y.push_back(std::clamp(g, r.lo, r.hi));
    plcol0(colour);
    plwidth(width);
    plline(static_cast<PLINT>(x.size()), x.data(), y.data());
  }
  plwidth(1.0);
  drawLegend({{"primary (left)", kPathsOrange}, {"secondary (right)", 3}});
}

// Phase at the tone frequencies: points, since it may turn by more than
// a half turn from one tone frequency to the next.
void phasePanel(const PathsFigure& f) {
  pathsFrame({-180.0, 180.0}, "phase [degrees]", "phase at the station's tone frequencies, loop delay included", 90.0);
  plcol0(4);
  for (double level : {-90.0, 90.0}) {
    const PLFLT lx[2] = {0.0, 4000.0}, ly[2] = {level, level};
    pllsty(2);
    plline(2, lx, ly);
    pllsty(1);
  }
  std::vector<PLFLT> tx(f.toneFrequencies.begin(), f.toneFrequencies.end());
  for (const auto& [curve, colour, symbol] :
       {std::tuple{&f.primaryPhaseDeg, kPathsOrange, 4}, std::tuple{&f.secondaryPhaseDeg, 3, 17}}) {
    std::vector<PLFLT> y(curve->begin(), curve->end());
    plcol0(colour);
    plpoin(static_cast<PLINT>(tx.size()), tx.data(), y.data(), symbol);
  }
  drawLegend({{"primary", kPathsOrange}, {"secondary", 3}});
  plcol0(1);
  plschr(0.0, 0.8);
  plmtex("rv", 1.0, 0.62, 0.0, "secondary within");
  plmtex("rv", 1.0, 0.55, 0.0, "+-90 deg: normal");
  plmtex("rv", 1.0, 0.48, 0.0, "beyond: reverse");
  plschr(0.0, 1.0);
}

// Each predicted point in the colour of the direction that gets it; a tone
// whose microphone clipped is marked on the floor.
void predictionPoints(const PathsFigure& f, const std::vector<PLFLT>& tx, const std::vector<PLFLT>& y) {
  plwidth(2.0);
  plssym(0.0, 1.5);
  for (std::size_t i = 0; i < tx.size(); ++i) {
    const int d = i < f.predictedDirection.size() ? f.predictedDirection[i] : 1;
    if (std::isnan(f.predictedNrDb[i])) {
      plcol0(1);
      plpoin(1, &tx[i], &y[i], 4);
      continue;
    }
    plcol0(d > 0 ? 3 : (d < 0 ? kPathsOrange : 2));
    plpoin(1, &tx[i], &y[i], d == 0 ? 5 : 17);
  }
  plssym(0.0, 1.0);
  plwidth(1.0);
}

// The reduction the virtual room reaches on the measured paths, tone by tone.
void predictionPanel(const PathsFigure& f) {
  Extent extent;
  for (double v : f.predictedNrDb) {
    if (!std::isnan(v)) extent.take(std::min(v, sim::kNrCeiling));
  }
  Range r = roundedOut(extent.range(), 10.0, 0.0, 10.0);
  r.lo = std::min(0.0, r.lo);
  pathsFrame(r, "noise reduction [dB]", f.predictedLabel.c_str());
  std::vector<PLFLT> tx(f.toneFrequencies.begin(), f.toneFrequencies.end());
  std::vector<PLFLT> y;
  // A tone whose microphone clipped has no figure: the line is broken there.
  for (double v : f.predictedNrDb) y.push_back(std::isnan(v) ? r.lo : std::min(v, sim::kNrCeiling));
  plcol0(4);
  brokenLine(tx, y, [&](std::size_t i) { return !std::isnan(f.predictedNrDb[i]); }, -1);
  predictionPoints(f, tx, y);
  drawLegend(predictionLegend(f));
}

}  // namespace

std::string plotPaths(const OutputFile& file, const PathsFigure& f) {
  if (f.fineFrequencies.empty() || f.toneFrequencies.empty()) return "nothing to plot";
  const bool predicted = !f.predictedNrDb.empty();
  begin(file, 1200, predicted ? 1150 : 800);
  plssub(1, predicted ? 3 : 2);
  plscol0(kPathsOrange, 200, 110, 20);
  gainPanel(f);
  phasePanel(f);
  if (predicted) predictionPanel(f);
  plend();
  return "";
}

std::string commitPicture(OutputFile& file) {
  if (!file.writtenDirectly()) {
    std::ifstream in(file.tempPath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool whole = pictureFormatFor(file.path()) == PictureFormat::kSvg ? wholeSvg(bytes) : wholePng(bytes);
    if (!whole) {
      return file.path() + ": write failed: the picture stops after " + std::to_string(bytes.size()) +
             " bytes, unfinished (nothing was replaced)";
    }
  }
  return file.commit();
}

}  // namespace anc::plots
