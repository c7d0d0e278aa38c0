/*
 * Turns finished results into what a person or a spreadsheet reads: text on the two standard
 * streams, CSV rows and the figures of a heat map. A run goes through printRunReport to
 * printSummary, and a replay through printReplayReport, whose verdict becomes the exit status;
 * both write to standard error, since standard output carries the station's console. A sweep goes
 * to standard output room by room, the heading before the table, and its table and heat map look
 * cells up with cellAt by room, direction, press count and frequency. The CSV writers fill an
 * output file's temporary path and commit it once the stream has closed without error. A noise
 * reduction read while the microphone clipped is withheld: a word in the tables, an empty CSV
 * field, NaN in the heat map.
 */
#include "tools/anc-sim/report.h"

#include "tools/lab/sim/shortfall.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "common/constants.h"
#include "console/console_control.h"
#include "features/autopilot/autopilot.h"
#include "tools/lab/cli/format.h"
#include "tools/lab/rooms/presets.h"

namespace anc::simtool {

using namespace anc::sim;
using namespace anc::rooms;
using namespace anc::plots;

// A number as a person writes it: 50, 0.5, 1e+07.
std::string fmtNumber(double v) {
  // %g keeps six significant digits, so 1234567 becomes 1.23457e+06. The longest such text, like
  // -1.23457e-308, has 13 characters and fits the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string fmtSeconds(double s) { return fmtNumber(s) + " s"; }


// Collects the distinct tone frequencies in the order they were first played, by exact comparison,
// and has toneClipSummary judge them together. The result therefore holds one string at most, and
// is empty when there is nothing to say.
std::vector<std::string> toneClipLines(const room::RoomConfig& paths, double primaryGainDb, const SimulationResult& r) {
  std::vector<double> played;
  for (const SecondRow& row : r.rows) {
    if (std::find(played.begin(), played.end(), row.control.noiseFrequency) == played.end()) {
      played.push_back(row.control.noiseFrequency);
    }
  }
  // A run without rows still has a tone: the final control's frequency stands in, so the summary
  // never gets an empty list.
  if (played.empty()) played.push_back(r.finalControl.noiseFrequency);
  const std::string text = toneClipSummary(paths, played, primaryGainDb);
  return text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text};
}

// A null `paths` means the room is not known well enough to judge the tone alone: the CLIPPING
// lines are then left out, and so is the later remark that blames the anti-noise.
void printSummary(std::FILE* f, const std::string& room, const SimulationResult& r, const room::RoomConfig* paths,
                  double primaryGainDb) {
  // The frame count is cast before the division so that part seconds survive: at 8000 frames a
  // second, 84000 frames print as 10.50 s.
  std::fprintf(f, "\nanc-sim: %s, %.2f s of station time\n", room.c_str(),
               static_cast<double>(r.stats.frames) / kSampleRate);
  const std::vector<std::string> toneClips = paths != nullptr ? toneClipLines(*paths, primaryGainDb, r) : std::vector<std::string>{};
  for (const std::string& line : toneClips) std::fprintf(f, "  CLIPPING: %s\n", line.c_str());
  std::fprintf(f, "  %7s %7s  %-18s %5s %10s %-7s %-3s %-8s %7s %7s %7s %5s\n", "from[s]", "to[s]", "keys", "f[Hz]",
               "step", "dir", "anc", "weights", "NR end", "NR best", "to10dB", "guard");
  bool anyClipped = false;
  // The room's change, in time order among the phases: after the one it falls in.
  bool changeSaid = r.roomChangedAt < 0.0 || r.roomChangedAt > static_cast<double>(r.stats.frames) / kSampleRate;
  // changeSaid starts out true when there is no change to tell (a negative time) or when it lies
  // past the end of the run, so neither call below prints it then.
  auto sayChange = [&] {
    std::fprintf(f, "  %7.2f %7s  the room changes (--change-at)\n", r.roomChangedAt, "-");
    changeSaid = true;
  };
  for (const PhaseSummary& p : r.phases) {
    // The comparison is strict. With phases from 0, 10 and 30 s, a change at 12 s is printed just
    // before the phase from 30 s; a change at exactly 10 s comes after the line of the phase that
    // starts there.
    if (!changeSaid && p.start > r.roomChangedAt) sayChange();
    char t10[16];
    // The order matters: a phase that was not heard has no measurement, so its time must not be
    // tested. A negative time means 10 dB was never held.
    if (!p.heard) {
      std::snprintf(t10, sizeof t10, "-");
    } else if (p.timeTo10Db < 0.0) {
      std::snprintf(t10, sizeof t10, "never");
    } else {
      std::snprintf(t10, sizeof t10, "%.1f s", p.timeTo10Db);
    }
    std::string keys = p.keys.empty() ? "(start)" : p.keys;
    // Cuts to the column's width of 18: the first 15 characters and three dots. A text of exactly
    // 18 stays whole.
    if (keys.size() > 18) keys.replace(15, std::string::npos, "...");
    // The sign of the step size is the direction, so the step column shows the magnitude and the
    // next column the sign; a step of 0 counts as normal. The strings nrText makes here live until
    // the whole fprintf call ends, which is what keeps their c_str() pointers valid; do not move
    // those pointers into variables.
    std::fprintf(f, "  %7.2f %7.2f  %-18s %5.0f %10.6f %-7s %-3s %-8s %7s %7s %7s %5llu\n", p.start, p.end,
                 keys.c_str(), p.control.noiseFrequency, std::fabs(p.control.stepSize),
                 p.control.stepSize < 0 ? "reverse" : "normal", p.control.ancOff ? "off" : "on",
                 p.control.updateFixed ? "fixed" : "updating",
                 !p.heard ? "-" : (p.endClipped ? kClippedText : nrText(p.nrEnd).c_str()),
                 !p.heard ? "-" : (p.bestClipped ? kClippedText : nrText(p.nrBest).c_str()), t10,
                 static_cast<unsigned long long>(p.guards));
    // A phase that was not heard shows dashes, so its clipping must not bring up the explanation
    // below.
    anyClipped = anyClipped || (p.heard && p.clipped > 0);
  }
  // Reached with the change unsaid when it falls in the last phase, as no later phase was there to
  // trigger it.
  if (!changeSaid) sayChange();
  const room::RoomStats& s = r.stats;
  std::fprintf(f, "  NR: noise reduction, dB, measured from 1 s after each key (when it is heard) to 1 s after the\n"
                  "  next; end: its last 2 s; best: its best 1 s; to10dB: from the key until every later second\n"
                  "  keeps 10 dB, for 5 s at least (anc-sim --help explains)\n");
  if (anyClipped) {
    std::fprintf(f, "  clipped: the microphone reached full scale there, so it heard less than the room sent and\n"
                    "  no reduction can be read from it; best and to10dB count only the seconds it did not clip\n");
    // Blaming the anti-noise is sound only after the tones were checked and found not to clip by
    // themselves, hence both conditions.
    if (paths != nullptr && toneClips.empty()) {
      std::fprintf(f, "  the tone alone stays below full scale there: the anti-noise drove the microphone to it\n");
    }
  }
  // The autopilot's keys reach the station beside the room's keyboard: they count too.
  const auto piloted = static_cast<long long>(
      std::count_if(r.keys.begin(), r.keys.end(), [](const KeyMark& k) { return k.byAutopilot; }));
  // With 8 keys delivered by the room and 3 from the autopilot, this prints "11 key codes (3 from
  // the autopilot)".
  const auto keyCount = static_cast<long long>(s.keysDelivered) + piloted;
  std::fprintf(f, "  %llu weight updates, %llu guard firings, %lld key code%s", static_cast<unsigned long long>(r.updates),
               static_cast<unsigned long long>(r.guards), keyCount, keyCount == 1 ? "" : "s");
  if (piloted > 0) std::fprintf(f, " (%lld from the autopilot)", piloted);
  std::fprintf(f, "\n");
  std::fprintf(f, "  underrun frames %lld, lost capture frames %lld, playback buffers dropped %lld, clipped samples %lld\n",
               static_cast<long long>(s.underrunFrames), static_cast<long long>(s.lostCaptureFrames),
               static_cast<long long>(s.playbackDropped), static_cast<long long>(s.clippedSamples));
}

// The text is an argument, not the format, so a percent sign in a path or an error message prints
// as it is.
void printMessage(const std::string& text) { std::fprintf(stderr, "anc-sim: %s\n", text.c_str()); }

void printMessages(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) printMessage(line);
}

// `done` is the finished fraction, from 0 to 1. It is cut down to a whole percent and compared
// with the last one drawn, so frequent calls cost little output; last_ starts at -1 so that 0% is
// drawn too.
void Progress::operator()(double done) {
  if (!enabled_) return;
  const int percent = static_cast<int>(done * 100.0);
  if (percent == last_) return;
  last_ = percent;
  // The carriage return redraws the bar over itself. Integer arithmetic fills the 40 places: 55%
  // gives 22 marks. The percentage must not be negative, because the count becomes an unsigned
  // string length.
  std::fprintf(stderr, "\r[%-40s] %3d%%", std::string(static_cast<std::size_t>(percent * 40 / 100), '#').c_str(),
               percent);
  // The bar takes 47 characters; 60 blanks cover it, and the second carriage return leaves the
  // cursor at the start of a clear line for the report.
  if (percent >= 100) std::fprintf(stderr, "\r%60s\r", "");
}

void printLiveStart(const std::string& room) {
  std::fprintf(stderr, "anc-sim --live: the %s in real time; press Enter to stop.\n", room.c_str());
}

void printLiveViewAt(const std::string& url) { std::fprintf(stderr, "anc-sim: live view at %s\n", url.c_str()); }

// Only the room and the length come from constants. The times, steps and decibels are plain text,
// so a change to the demo's keys or room has to be carried over here by hand.
void printDemoPlan() {
  std::fprintf(stderr,
               "anc-sim demo: the %s room for %.0f s of station time (see --help for your own scenario).\n"
               "  0 s: the station starts with step size 0.8, too large for its one second of loop delay;\n"
               " 10 s: the operator presses n eight times (step 0.344); the reduction builds over the next\n"
               "       20 s to about 48 dB, the floor the microphone's own noise sets;\n"
               " 30 s: z lowers the tone to 150 Hz and the canceller re-adapts; 45 s: x goes back to 200 Hz.\n"
               "Standard output below is the station's own console.\n",
               kDemoPreset, kDemoSeconds);
}

void printRunReport(const RunOptions& o, const SimulationResult& r, const autopilot::Autopilot* pilot,
                    std::uint64_t pilotLinesDropped) {
  if (r.interrupted) {
    // The leading newline moves off a progress bar that did not reach 100% and so was not wiped.
    std::fprintf(stderr, "\nanc-sim: interrupted; writing what was simulated (%.2f s).\n",
                 static_cast<double>(r.stats.frames) / kSampleRate);
  }
  // Quiet drops the summary alone: the interruption, the delivery notes and the autopilot's lines
  // are still printed.
  if (!o.quiet) printSummary(stderr, o.roomText, r, &o.scenario.room, o.primaryGainDb);
  printMessages(r.deliveryNotes);
  if (pilot != nullptr) printMessage(autopilot::summaryLine(*pilot));
  if (pilotLinesDropped > 0) {
    std::fprintf(stderr, "anc-sim: %llu of the autopilot's lines were not said: standard error took none for a while\n",
                 static_cast<unsigned long long>(pilotLinesDropped));
  }
}

// Writes the rows to the temporary file and puts it in place; an empty
// string or why not.
std::string writeCsv(output::OutputFile& file, const SimulationResult& r) {
  {
    // The inner block ends the stream's life before commit, so the file is complete and closed
    // when it is put in place.
    std::ofstream f(file.tempPath(), std::ios::binary);  // the same bytes on every system
    f << "time_s,mic_dbfs,nr_db,weight_norm,updates,guard_firings,step_size,frequency_hz,direction,anc,weights,"
         "clipped\n";
    // A row longer than this would be cut and lose its newline, so the buffer has to grow if
    // columns are added.
    char line[256];
    for (const SecondRow& row : r.rows) {
      // A clipped second has no reduction: its nr_db is empty, which CSV readers take as missing.
      char nr[32] = "";
      // The field stays empty between its commas: a clipped second 12 at -0.50 dBFS starts
      // "12,-0.50,,".
      if (row.clipped == 0) std::snprintf(nr, sizeof nr, "%.2f", row.nrDb);
      // The order of the values must follow the heading above. Unlike the printed summary,
      // step_size keeps its sign here, so a reverse step is negative as well as marked "reverse".
      std::snprintf(line, sizeof line, "%.0f,%.2f,%s,%.6g,%llu,%llu,%.8g,%.0f,%s,%s,%s,%llu\n", row.time, row.micDbfs,
                    nr, row.weightNorm, static_cast<unsigned long long>(row.updates),
                    static_cast<unsigned long long>(row.guards), row.control.stepSize, row.control.noiseFrequency,
                    row.control.stepSize < 0 ? "reverse" : "normal", row.control.ancOff ? "off" : "on",
                    row.control.updateFixed ? "fixed" : "updating", static_cast<unsigned long long>(row.clipped));
      f << line;
    }
    // Closing before the test matters: buffered rows may reach the disk only now, and a failure
    // then shows in the stream's state. A failed open or an earlier failed write is caught by the
    // same test, since the error state stays set.
    f.close();
    if (!f) return file.path() + ": write failed (nothing was replaced)";
  }
  return file.commit();
}

std::string writeSweepCsv(output::OutputFile& file, const std::vector<SweepCell>& cells) {
  {
    std::ofstream f(file.tempPath(), std::ios::binary);  // the same bytes on every system
    f << "room,frequency_hz,direction,n_presses,step_size,nr_db,best_nr_db,time_to_10db_s,guard_firings,clipped\n";
    char line[512];
    for (const SweepCell& c : cells) {
      // A quote in a room's name (a file's path) is doubled, as CSV has it.
      std::string room;
      // A room called a"b is written as "a""b"; the outer quotes, added with the row, also keep a
      // comma in the name from splitting the field.
      for (char ch : c.room) room += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      // Never reaching 10 dB is an empty field: no time.
      char t10[32] = "";
      if (c.timeTo10Db >= 0.0) std::snprintf(t10, sizeof t10, "%.1f", c.timeTo10Db);
      // So is a reduction read from a clipped microphone: none.
      char nr[32] = "", best[32] = "";
      // The two figures are blanked separately: a run that clipped at its end may still have a
      // best stretch that did not, and keeps that figure.
      if (!c.endClipped) std::snprintf(nr, sizeof nr, "%.2f", c.nrDb);
      if (!c.bestClipped) std::snprintf(best, sizeof best, "%.2f", c.bestNrDb);
      std::snprintf(line, sizeof line, "%.0f,%s,%d,%.8f,%s,%s,%s,%llu,%llu\n", c.frequency,
                    c.reverse ? "reverse" : "normal", c.nPresses, c.stepSize, nr, best, t10,
                    static_cast<unsigned long long>(c.guards), static_cast<unsigned long long>(c.clipped));
      // The room goes straight to the stream and not through the fixed buffer, so a long path is
      // not cut.
      f << '"' << room << "\"," << line;
    }
    f.close();
    if (!f) return file.path() + ": write failed (nothing was replaced)";
  }
  return file.commit();
}

void printSweepHeading(const SweepGrid& grid, const std::vector<SweepCell>& cells, std::size_t roomIndex) {
  const SweepRoom& room = grid.rooms[roomIndex];
  std::printf("\n%s: noise reduction [dB] over the last %.0f s of %.0f s runs\n", room.name.c_str(),
              grid.measureSeconds, grid.seconds);
  bool any = false;
  // Cells are matched to the room by its full name. Holding 10 dB means a time that is not
  // negative and an end that did not clip, the same test findShortfalls and nearestHolding make;
  // change them together, or the heading will contradict the advice.
  for (const SweepCell& c : cells) any = any || (c.room == room.name && c.timeTo10Db >= 0.0 && !c.endClipped);
  // The tones that clip the microphone on their own come first: no figure below means anything for them.
  const std::string clip = toneClipSummary(room.config, grid.frequencies, room.primaryGainDb);
  if (!clip.empty()) std::printf("CLIPPING: %s\n", clip.c_str());
  if (!any) {
    std::printf("no setting holds 10 dB in this room: below each frequency, why, and what to change\n");
  }
}

void printTryingFixes(std::size_t tones, const std::string& room) {
  // Standard output may be buffered while standard error is not; without the flush, this line
  // could appear above the heading it belongs under.
  std::fflush(stdout);
  std::fprintf(stderr, "anc-sim: trying the fixes for %zu tone frequencies in %s...\n", tones, room.c_str());
}

namespace {

// One frequency's rows (a direction each), its best setting, and the advice
// where that falls short of 10 dB.
void printSweepFrequency(const SweepGrid& grid, const std::vector<SweepCell>& cells, std::size_t roomIndex,
                         std::size_t fi, const SweepRoomAdvice& room) {
  // `bests` runs parallel to grid.frequencies: findShortfalls adds one entry per frequency, null
  // ones included, so the same index serves both.
  const SweepCell* best = room.bests[fi];
  for (std::size_t d = 0; d < grid.reverse.size(); ++d) {
    std::printf("%7.0f %-8s", grid.frequencies[fi], grid.reverse[d] ? "reverse" : "normal");
    for (std::size_t n = 0; n < grid.nPresses.size(); ++n) {
      const SweepCell& c = cellAt(cells, grid, roomIndex, d, n, fi);
      std::printf(" %6s", c.endClipped ? "clip" : nrText(c.nrDb).c_str());
    }
    std::printf("\n");
  }
  // Null means the grid gave no cell to choose from; findShortfalls makes no advice for such a
  // frequency, so nothing is lost by stopping.
  if (best == nullptr) return;
  // Saying that every run clipped relies on findShortfalls having picked the best by countedNr: it
  // holds as long as that ranks a clipped cell below any that did not clip.
  if (best->endClipped) {
    std::printf("%7s best: none, the microphone clipped at the end of every run at this frequency\n", "");
  } else {
    std::printf("%7s best: %s, %d x n (step %.6f): %s dB at the end%s\n", "", best->reverse ? "reverse (r)" : "normal",
                best->nPresses, best->stepSize, nrText(best->nrDb).c_str(),
                best->timeTo10Db >= 0.0 ? cli::formatNumbers(", 10 dB after %.1f s", best->timeTo10Db).c_str()
                                        : ", never 10 dB that holds");
  }
  // `tones` holds just the frequencies that fall short, so a frequency that holds 10 dB passes
  // through without a match. The match is by exact equality, so the facts must carry the grid's
  // value unrounded.
  for (const ToneAdvice& a : room.tones) {
    if (a.facts.frequency != grid.frequencies[fi]) continue;
    for (const auto& [label, text] : adviceLines(a)) std::printf("%7s %s: %s\n", "", label.c_str(), text.c_str());
  }
}

}  // namespace

void printSweepTable(const SweepGrid& grid, const std::vector<SweepCell>& cells, std::size_t roomIndex,
                     const SweepRoomAdvice& room) {
  // The widths here, 7 and 8 and then 6 per press count, must stay the same as in
  // printSweepFrequency, or the columns shift.
  std::printf("%7s %-8s", "f[Hz]", "dir");
  // The "n=" and the number are joined first so that they are padded as one text.
  for (int n : grid.nPresses) std::printf(" %6s", ("n=" + std::to_string(n)).c_str());
  std::printf("   best setting\n");
  for (std::size_t fi = 0; fi < grid.frequencies.size(); ++fi) printSweepFrequency(grid, cells, roomIndex, fi, room);
}

// Panels are added room by room and, within a room, direction by direction, so a panel's index is
// the room's index times the number of directions, plus the direction's. With two directions,
// panel 2 is the second room's first. Inside a panel the rows are press counts and the columns
// frequencies, in the grid's order.
HeatMap sweepHeatMap(const SweepGrid& grid, const std::vector<SweepCell>& cells) {
  HeatMap map;
  map.title = "noise reduction over the last " + fmtSeconds(grid.measureSeconds) + " of " +
              fmtSeconds(grid.seconds) + " runs";
  map.frequencies = grid.frequencies;
  map.columns = static_cast<int>(grid.reverse.size());
  for (int n : grid.nPresses) {
    char label[32];
    // The step is worked out from the initial control by the console's own stepping, not read from
    // the cells. If 8 presses leave 0.34437, the label reads "8: 0.344".
    std::snprintf(label, sizeof label, "%d: %.3g", n, ConsoleControl::steppedDown(kInitialControl.stepSize, n));
    map.stepLabels.push_back(label);
  }
  for (const SweepRoom& room : grid.rooms) {
    // A subtitle is the key to a short name used in the panel titles; a room without one, or whose
    // short name is its full name, needs none.
    if (!room.shortName.empty() && room.shortName != room.name) map.subtitles.push_back(room.shortName + ": " + room.name);
  }
  for (std::size_t roomIndex = 0; roomIndex < grid.rooms.size(); ++roomIndex) {
    for (std::size_t d = 0; d < grid.reverse.size(); ++d) {
      const SweepRoom& room = grid.rooms[roomIndex];
      map.panelTitles.push_back((room.shortName.empty() ? room.name : room.shortName) + ", " +
                                (grid.reverse[d] ? "reverse" : "normal"));
      std::vector<std::vector<double>> panel;
      for (std::size_t n = 0; n < grid.nPresses.size(); ++n) {
        std::vector<double> row;
        for (std::size_t fi = 0; fi < grid.frequencies.size(); ++fi) {
          const SweepCell& c = cellAt(cells, grid, roomIndex, d, n, fi);
          // NaN marks a cell without a figure; a 0 would read as a measured reduction of 0 dB.
          row.push_back(c.endClipped ? std::numeric_limits<double>::quiet_NaN() : c.nrDb);
        }
        panel.push_back(row);
      }
      map.value.push_back(panel);
    }
  }
  return map;
}

namespace {

// The tones alone the replay's NR is measured against, each as it was heard.
void printToneReferences(const ReplayReport& report) {
  // Without a first reference there is nothing to compare with, so the later tones are skipped
  // too.
  if (!report.haveReference) {
    std::fprintf(stderr, "  the tone never rose above the microphone's noise: no NR can be given\n");
    return;
  }
  std::fprintf(stderr, "  the tone alone reached the microphone at %.3f s at %.1f dBFS (the reference of NR)\n",
               report.toneHeardAt, report.toneAloneDbfs);
  if (report.toneAloneClipped) {
    std::fprintf(stderr, "  CLIPPING: the microphone clipped on the tone alone: the tone was louder than that, and the "
                         "microphone shows no reduction while it clips; turn the noise loudspeaker down\n");
  }
  for (const ReplayReport::ToneReference& t : report.laterTones) {
    if (t.estimated) {
      std::fprintf(stderr,
                   "  the tone at %.0f Hz, heard from %.1f s: %.1f dBFS alone (estimated from both channels over "
                   "%d windows of 50 ms), its NR's reference\n",
                   t.frequency, t.heardFrom, t.toneAloneDbfs, t.windows);
    } else {
      std::fprintf(stderr,
                   "  the tone at %.0f Hz, heard from %.1f s: its level alone cannot be told (the anti-noise "
                   "moved too little against it); its NR is against the tone before\n",
                   t.frequency, t.heardFrom);
    }
  }
}

// The last second's level and NR, and the seconds the microphone clipped in.
void printReplayedSeconds(const std::vector<SecondRow>& rows) {
  // The last row is read below, which an empty list does not have.
  if (rows.empty()) return;
  std::fprintf(stderr, "  %lld s recorded; mic %.1f dBFS and NR %s in the last second\n",
               static_cast<long long>(rows.size()), rows.back().micDbfs,
               rows.back().clipped > 0 ? "none (the microphone clipped)" : (nrText(rows.back().nrDb) + " dB").c_str());
  std::uint64_t clippedSeconds = 0, clippedSamples = 0;
  for (const SecondRow& row : rows) {
    // Counts seconds and samples apart: rows with 0, 5 and 3 clipped samples give 2 seconds and 8
    // samples.
    clippedSeconds += row.clipped > 0 ? 1 : 0;
    clippedSamples += row.clipped;
  }
  if (clippedSeconds > 0) {
    std::fprintf(stderr, "  the microphone clipped in %llu second%s (%llu samples at full scale): those seconds "
                         "show no NR\n",
                 static_cast<unsigned long long>(clippedSeconds), clippedSeconds == 1 ? "" : "s",
                 static_cast<unsigned long long>(clippedSamples));
  }
}

// Whether the station wrote what was recorded; the exit status.
int printReplayVerdict(const replay::Recording& rec, const ReplayReport& report) {
  // Tested before `identical`, so that an empty recording ends with status 1 whatever the
  // comparison says.
  if (rec.buffers == 0) {
    // Nothing compared is no evidence that the station does what it did.
    std::fprintf(stderr, "nothing to compare: the recording holds no buffer to replay\n");
    return 1;
  }
  if (report.identical) {
    std::fprintf(stderr, "identical: %lld buffers\n", static_cast<long long>(report.compared));
    return 0;
  }
  if (report.differed) {
    const replay::ReplayDifference& d = report.difference;
    std::fprintf(stderr,
                 "first difference: buffer %lld, frame %d: recorded left %d right %d, replayed left %d right %d\n",
                 static_cast<long long>(d.buffer), d.frame, d.recordedLeft, d.recordedRight, d.replayedLeft,
                 d.replayedRight);
    return 1;
  }
  // What remains is a station that stopped short: no sample differed, yet the buffers did not all
  // match up, for example 90 written of 100 recorded.
  std::fprintf(stderr, "first difference: the station wrote %lld of the %lld recorded buffers\n",
               static_cast<long long>(report.compared), static_cast<long long>(rec.buffers));
  return 1;
}

}  // namespace

// Quiet leaves out the tone references and the levels; the heading, the notes on where the replay
// stopped and the verdict still print, and the status is the same either way.
int printReplayReport(const std::string& dir, const replay::Recording& rec, const ReplayReport& report, bool quiet) {
  std::fprintf(stderr, "\nanc-sim replay: %s\n", dir.c_str());
  if (!rec.limit.empty()) std::fprintf(stderr, "  replayed up to buffer %lld: %s\n", static_cast<long long>(rec.buffers), rec.limit.c_str());
  if (report.suppliedEnter && rec.endedByEnter) std::fprintf(stderr, "  (Enter supplied: the recorded one was never reached)\n");
  if (!quiet) {
    printToneReferences(report);
    printReplayedSeconds(report.timeline.rows);
  }
  return printReplayVerdict(rec, report);
}

void listPresets() {
  for (const Preset& p : presets()) {
    // The noise level is cut to a whole number towards zero, so -62.5 shows as -62.
    std::printf("%s: %s\n  primary   %s\n  secondary %s\n  sensor noise %s\n\n", p.name, p.description,
                p.config().primary.describe().c_str(), p.config().secondary.describe().c_str(),
                p.config().sensorNoise ? (std::to_string(static_cast<int>(p.config().noiseDbfs)) + " dBFS").c_str() : "none");
  }
  // The rate is written out in this text, while the times elsewhere divide by kSampleRate; the two
  // must agree. A delay of 80 frames is 10 ms.
  std::printf("Paths are DELAY:GAIN taps: delay in frames (1/8000 s), linear gain.\n");
}

}  // namespace anc::simtool
