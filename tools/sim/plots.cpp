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
  std::ofstream probe(path, std::ios::binary | std::ios::app);
  if (!probe) return path + ": cannot be written";
  return "";
}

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
    plvpor(0.08, 0.97, 0.12, 0.86);
    double lo = *std::min_element(p.y->begin(), p.y->end());
    double hi = *std::max_element(p.y->begin(), p.y->end());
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
      if (k.time == lastMark) continue;
      lastMark = k.time;
      const PLFLT x[2] = {k.time, k.time}, y[2] = {lo, hi};
      plline(2, x, y);
      // The keys pressed at this time, as one label.
      std::string label;
      for (const KeyMark& same : r.keys) {
        if (same.time == k.time) label += (label.empty() ? "" : " ") + codeName(same.code);
      }
      if (label.size() > 18) label = label.substr(0, 16) + "..";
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

  begin(path, 600 * panels + 200, 700);
  plspal1("cmap1_blue_red.pal", 1);
  plssub(panels, 1);
  for (int p = 0; p < panels; ++p) {
    pladv(0);
    plvpor(0.16, 0.86, 0.12, 0.88);
    plwind(-0.5, nx - 0.5, -0.5, ny - 0.5);
    // One cell per run: x index frequency, y index step.
    std::vector<PLFLT> storage(static_cast<std::size_t>(nx * ny));
    std::vector<PLFLT*> columns(static_cast<std::size_t>(nx));
    for (int x = 0; x < nx; ++x) {
      columns[static_cast<std::size_t>(x)] = &storage[static_cast<std::size_t>(x * ny)];
      for (int y = 0; y < ny; ++y) {
        columns[static_cast<std::size_t>(x)][y] =
            std::clamp(map.value[static_cast<std::size_t>(p)][static_cast<std::size_t>(y)][static_cast<std::size_t>(x)],
                       lo, hi);
      }
    }
    plimage(columns.data(), nx, ny, -0.5, nx - 0.5, -0.5, ny - 0.5, lo, hi, -0.5, nx - 0.5, -0.5, ny - 0.5);
    plcol0(1);
    plbox("bc", 0.0, 0, "bc", 0.0, 0);
    plschr(0.0, 0.7);
    const int xStep = std::max(1, nx / 10);
    for (int x = 0; x < nx; x += xStep) {
      char label[16];
      std::snprintf(label, sizeof label, "%.0f", map.frequencies[static_cast<std::size_t>(x)]);
      plmtex("b", 1.2, (x + 0.5) / nx, 0.5, label);
    }
    for (int y = 0; y < ny; ++y) {
      plmtex("lv", 0.6, (y + 0.5) / ny, 1.0, map.stepLabels[static_cast<std::size_t>(y)].c_str());
    }
    plschr(0.0, 1.0);
    plmtex("b", 3.0, 0.5, 0.5, "tone frequency [Hz]");
    plmtex("l", 7.0, 0.5, 0.5, "step size (n presses)");
    plmtex("t", 1.5, 0.5, 0.5, (map.title + ": " + map.panelTitles[static_cast<std::size_t>(p)]).c_str());
    if (p == panels - 1) {
      PLFLT width = 0, height = 0;
      const PLINT nValues[] = {2};
      const PLFLT range[] = {lo, hi};
      const PLFLT* valueRows[] = {range};
      const char* axisOpts[] = {"bcvtm"};
      const char* labels[] = {"NR [dB]"};
      const PLINT labelOpts[] = {PL_COLORBAR_LABEL_TOP};
      const PLFLT ticks[] = {0.0};
      const PLINT subTicks[] = {0};
      plcolorbar(&width, &height, PL_COLORBAR_IMAGE, PL_POSITION_RIGHT, 0.02, 0.0, 0.03, 0.76, 0, 1, 1, 0.0, 0.0,
                 0, 0.0, 1, labelOpts, labels, 1, axisOpts, ticks, subTicks, nValues, valueRows);
    }
  }
  plend();
  return "";
}

}  // namespace anc::sim
