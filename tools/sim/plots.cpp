/*
 * Turns simulation results into PNG pictures through PLplot. Both entry points probe the output
 * file, reject empty data with a message, start the library through begin, draw, and close with
 * plend. PLplot keeps window, pen and character size as global state, so each drawing call depends
 * on the settings made before it.
 */
#include "tools/sim/plots.h"

#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "tools/sim/key_script.h"

namespace anc::sim {

namespace {

// PLplot reports an unwritable file by exiting; check the path first.
std::string checkWritable(const std::string& path) {
  // Append mode creates a missing file but keeps the content of an existing one, so a call that
  // then finds nothing to plot leaves an earlier picture intact.
  std::ofstream probe(path, std::ios::binary | std::ios::app);
  if (!probe) return path + ": cannot be written";
  return "";
}

// A rectangle in cmap1 colour at position frac (0..1).
void fillCell(double x0, double x1, double y0, double y1, double frac) {
  PLFLT x[4] = {x0, x1, x1, x0}, y[4] = {y0, y0, y1, y1};
  plcol1(frac);
  plfill(4, x, y);
}

// Device, file name and geometry must be set before plinit, which opens the output with them. The
// caller ends the drawing with plend, which completes the file.
void begin(const std::string& path, int width, int height) {
  plsdev("pngcairo");
  plsfnam(path.c_str());
  char geometry[32];
  std::snprintf(geometry, sizeof geometry, "%dx%d", width, height);
  plsetopt("geometry", geometry);
  plscolbg(255, 255, 255);
  plscol0(1, 0, 0, 0);        // axes and text: black
  plscol0(2, 200, 30, 30);    // key marks
  plscol0(3, 20, 90, 200);    // curves
  plscol0(4, 120, 120, 120);  // grid
  plinit();
}

}  // namespace

std::string plotTimeline(const std::string& path, const std::string& title, const SimulationResult& r) {
  if (std::string e = checkWritable(path); !e.empty()) return e;
  if (r.rows.empty()) return "nothing to plot: the run was shorter than one second";
  std::vector<PLFLT> t, level, nr;
  for (const SecondRow& row : r.rows) {
    t.push_back(row.time);
    level.push_back(row.micDbfs);
    // Capped so that seconds with a silent microphone, which read kNrCeiling (150), do not stretch
    // the axis further.
    nr.push_back(std::min(row.nrDb, 140.0));
  }
  const double tEnd = std::max(1.0, t.back());

  begin(path, 1200, 800);
  plssub(1, 2);
  struct Panel {
    const char* label;
    const std::vector<PLFLT>* y;
  };
  const Panel panels[] = {{"microphone level [dBFS]", &level}, {"noise reduction [dB]", &nr}};
  for (const Panel& p : panels) {
    pladv(0);
    plvpor(0.08, 0.97, 0.2, 0.86);
    double lo = *std::min_element(p.y->begin(), p.y->end());
    double hi = *std::max_element(p.y->begin(), p.y->end());
    // Rounds outward to tens and adds 5 dB on either side: levels from -37 to -12 give a window of
    // -45 to -5. A constant series still gets a height of at least 10 dB, as plwind needs a range
    // that is not empty.
    lo = std::floor(lo / 10.0) * 10.0 - 5.0;
    hi = std::ceil(hi / 10.0) * 10.0 + 5.0;
    plwind(0.0, tEnd, lo, hi);
    plcol0(4);
    plbox("g", 0.0, 0, "g", 0.0, 0);
    plcol0(1);
    plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
    pllab("station time [s]", p.label, p.y == &level ? title.c_str() : "");
    plcol0(2);
    pllsty(2);
    double lastMark = -1.0;
    for (const KeyMark& k : r.keys) {
      // Keys are recorded as the run advances, so those sharing a time are adjacent and get one
      // line. Exact comparison works because equal frames give equal times.
      if (k.time == lastMark) continue;
      lastMark = k.time;
      const PLFLT x[2] = {k.time, k.time}, y[2] = {lo, hi};
      plline(2, x, y);
      // The keys pressed at this time, as one label.
      std::vector<int> codes;
      for (const KeyMark& same : r.keys) {
        if (same.time == k.time) codes.push_back(same.code);
      }
      std::string label = describeCodes(codes);
      if (label.size() > 18) label.replace(16, std::string::npos, "..");
      plschr(0.0, 0.7);
      plptex(k.time + tEnd * 0.004, hi - (hi - lo) * 0.06, 0.0, 0.0, 0.0, label.c_str());
      plschr(0.0, 1.0);
    }
    pllsty(1);
    plcol0(3);
    plwidth(2.0);
    plline(static_cast<PLINT>(t.size()), t.data(), p.y->data());
    plwidth(1.0);
  }
  plend();
  return "";
}

std::string plotHeatMap(const std::string& path, const HeatMap& map) {
  if (std::string e = checkWritable(path); !e.empty()) return e;
  const int panels = static_cast<int>(map.value.size());
  const int nx = static_cast<int>(map.frequencies.size());
  const int ny = static_cast<int>(map.stepLabels.size());
  if (panels == 0 || nx == 0 || ny == 0) return "nothing to plot";

  // Starts at 0 to 10 dB and only widens, so hi stays above lo and the division by their
  // difference is defined. Values above 140 count as 140 here; a silent cell of 150 is later
  // clamped to hi and takes the top colour.
  double lo = 0.0, hi = 10.0;
  for (const auto& panel : map.value) {
    for (const auto& row : panel) {
      for (double v : row) {
        lo = std::min(lo, v);
        hi = std::max(hi, std::min(v, 140.0));
      }
    }
  }
  lo = std::floor(lo / 10.0) * 10.0;
  hi = std::ceil(hi / 10.0) * 10.0;

  begin(path, 560 * panels + 260, 700);
  plspal1("cmap1_blue_red.pal", 1);
  pladv(0);
  // Panels side by side on one page, a colour scale at the right.
  const double left = 0.11, scaleWidth = 0.1, gap = 0.1;
  // Each panel is followed by one gap. Two panels get (1 - 0.11 - 0.1 - 0.2) / 2 = 0.295 each,
  // spanning 0.11 to 0.405 and 0.505 to 0.8, and the scale's strip begins at 0.9.
  const double panelWidth = (1.0 - left - scaleWidth - gap * panels) / panels;
  for (int p = 0; p < panels; ++p) {
    const double x0 = left + p * (panelWidth + gap);
    plvpor(x0, x0 + panelWidth, 0.14, 0.88);
    // Cells are centred on whole indices, hence the half-cell margins. Index x then lies at (x +
    // 0.5) / nx of the panel's width, where its label goes.
    plwind(-0.5, nx - 0.5, -0.5, ny - 0.5);
    // One cell per run: x index frequency, y index step.
    for (int x = 0; x < nx; ++x) {
      for (int y = 0; y < ny; ++y) {
        const double v =
            map.value[static_cast<std::size_t>(p)][static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
        fillCell(x - 0.5, x + 0.5, y - 0.5, y + 0.5, (std::clamp(v, lo, hi) - lo) / (hi - lo));
      }
    }
    plcol0(1);
    plbox("bc", 0.0, 0, "bc", 0.0, 0);
    plschr(0.0, 0.7);
    // Thins the labels: 40 frequencies give a step of 3 and 14 labels, fewer than 24 a step of 1.
    const int xStep = std::max(1, nx / 12);
    for (int x = 0; x < nx; x += xStep) {
      char label[16];
      std::snprintf(label, sizeof label, "%.0f", map.frequencies[static_cast<std::size_t>(x)]);
      plmtex("b", 1.2, (x + 0.5) / nx, 0.5, label);
    }
    for (int y = 0; y < ny; ++y) {
      plmtex("lv", 0.6, (y + 0.5) / ny, 1.0, map.stepLabels[static_cast<std::size_t>(y)].c_str());
    }
    plschr(0.0, 0.9);
    plmtex("b", 3.0, 0.5, 0.5, "tone frequency [Hz]");
    if (p == 0) plmtex("l", 8.0, 0.5, 0.5, "n presses: step size");
    plmtex("t", 1.5, 0.5, 0.5, (map.title + ", " + map.panelTitles[static_cast<std::size_t>(p)]).c_str());
    plschr(0.0, 1.0);
  }
  // Colour scale: a one-column image from lo to hi with its axis.
  const double sx = 1.0 - scaleWidth + 0.01;
  plvpor(sx, sx + 0.025, 0.14, 0.88);
  plwind(0.0, 1.0, lo, hi);
  constexpr int kScaleSteps = 64;
  for (int i = 0; i < kScaleSteps; ++i) {
    const double y0 = lo + (hi - lo) * i / kScaleSteps, y1 = lo + (hi - lo) * (i + 1) / kScaleSteps;
    fillCell(0.0, 1.0, y0, y1, (i + 0.5) / kScaleSteps);
  }
  plcol0(1);
  plschr(0.0, 0.7);
  plbox("bc", 0.0, 0, "bcmstv", 0.0, 0);
  plmtex("t", 1.0, 0.5, 0.5, "NR [dB]");
  plschr(0.0, 1.0);
  plend();
  return "";
}

}  // namespace anc::sim
