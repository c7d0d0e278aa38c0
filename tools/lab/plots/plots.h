// Pictures of a run, of a sweep and of measured paths, drawn with PLplot:
// PNG (its cairo device) or SVG (its own), by the picture's name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/lab/output/output_file.h"
#include "tools/lab/sim/simulation.h"

namespace anc::plots {

// A .svg name (in any case) is drawn as SVG, a .png name as PNG; any other
// name, one without an extension included, is refused with
// std::invalid_argument saying why. The Windows build draws SVG only
// (PLplot's PNG device needs cairo and pango there).
enum class PictureFormat { kPng, kSvg };
PictureFormat pictureFormatFor(const std::string& path);

// The name the programs give a picture of their own choosing, and what the
// options' help says of the formats.
#if defined(ANC_PLOTS_SVG_ONLY)
inline constexpr const char* kPictureExtension = ".svg";
inline constexpr const char* kPictureFormats = "SVG: a .svg name";
#else
inline constexpr const char* kPictureExtension = ".png";
inline constexpr const char* kPictureFormats = "PNG for a .png name, SVG for a .svg name";
#endif

// The picture's file, its name checked first (pictureFormatFor), then
// opened as every output is (OutputFile).
std::unique_ptr<output::OutputFile> openPicture(const std::string& path);

// Microphone level and noise reduction over time, key events marked.
// Returns an empty string on success, else why it failed.
std::string plotTimeline(const output::OutputFile& file, const std::string& title, const sim::SimulationResult& result,
                         const char* nrLabel = "noise reduction [dB]");

// Noise reduction per cell of a sweep: one panel per room and direction,
// rooms in rows, directions in columns, all on one fixed colour scale so
// that pictures of different rooms compare at a glance.
struct HeatMap {
  std::string title;
  std::vector<std::string> subtitles;    // under the title, smaller (wrapped to the picture's width)
  std::vector<double> frequencies;       // x, Hz
  std::vector<std::string> stepLabels;   // y, bottom to top
  int columns = 1;                       // panels in a row
  std::vector<std::string> panelTitles;  // one per panel, row by row
  // value[panel][step][frequency]: noise reduction, dB (kNrCeiling: silent microphone; NaN: it clipped)
  std::vector<std::vector<std::vector<double>>> value;
};

// The colour scale of every heat map, dB; values beyond it take its ends.
inline constexpr double kHeatMapLowDb = -20.0;
inline constexpr double kHeatMapHighDb = 80.0;

std::string plotHeatMap(const output::OutputFile& file, const HeatMap& map);

// The two measured paths of a room and what they predict: gain of both
// (a fine grid of frequencies), phase of both at the station's tone
// frequencies, and the noise reduction the virtual room reaches on them.
struct PathsFigure {
  std::string title;
  std::vector<double> fineFrequencies;  // Hz
  std::vector<double> primaryGainDb, secondaryGainDb;  // on fineFrequencies
  std::vector<double> toneFrequencies;  // Hz, the station's 50..3950
  std::vector<double> primaryPhaseDeg, secondaryPhaseDeg;  // on toneFrequencies
  std::vector<double> predictedNrDb;    // on toneFrequencies; empty: no prediction
  std::vector<int> predictedDirection;  // on toneFrequencies: 1 normal, -1 reverse, 0 varies between starts
  std::string predictedLabel;
};

std::string plotPaths(const output::OutputFile& file, const PathsFigure& figure);

// The legend beside the predicted reduction, top to bottom: only what the
// panel shows (a direction that varies between the starts measured, a
// clipped microphone, exact silence), each symbol said in words.
struct LegendLine {
  std::string text;
  int colour = 1;     // PLplot's cmap0 index, as drawn
  bool note = false;  // smaller, black: words for the line above, or on their own
  bool apart = false;  // a little space above it: the start of another group
};
std::vector<LegendLine> predictionLegend(const PathsFigure& figure);

// Puts a drawn picture in place once it is whole: PLplot reports no failed
// write, and a full disk or a file-size limit leaves a PNG without its last
// chunks or an SVG without its end, which must not replace the picture that
// was there. Returns an empty string, or why not (the path first). A FIFO
// or a device, written directly, cannot be read back to be checked.
std::string commitPicture(output::OutputFile& file);

}  // namespace anc::plots
