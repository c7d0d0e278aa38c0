// The autopilot against the best fixed setting, room by room and tone by
// tone, in the virtual room. For every tone the sweep's best setting (the
// keys pressed at the station's start) is run for 30 s, the autopilot from
// the station's start for 60 s; the table gives, per room, the share of the
// tones where a fixed setting reaches 40 dB within 30 s in which the
// autopilot also reaches it within 60 s, and the median times.
//
//   build/bin/anc_autopilot_study [--rooms desk,duct] [--freqs 200,1350] [--jobs N] [--verbose]
//                                 [--change-at S] [--drift-ppm P] [--trace] [--measured-rooms DIR]
//                                 [--published-level]
//
// --measured-rooms adds rooms nobody here made, from the measured responses
// in DIR (tests/rooms/fetch-measured-rooms.sh puts them in /opt/anc-rooms),
// the noise loudspeaker turned down as the CLIPPING line asks, so that no
// tone clips the microphone on its own; --published-level adds each of them
// again as published ("-full"), where some tones clip the microphone alone.
//
// Besides the shares, it counts every run that ends more than 1 dB louder
// than the anti-noise off, and the autopilot's forecasts ("reaches 40 dB N s
// later") that no later decision replaced within N + 2 s: how many came true
// within N + 2 s, as the station's NR measures it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "features/autopilot/autopilot.h"
#include "tools/lab/rooms/image_source.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/rooms/response_file.h"
#include "tools/lab/sim/shortfall.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"

namespace {

using namespace anc;

struct NamedRoom {
  std::string name;
  room::RoomConfig config;
};

room::RoomConfig shoeBox(const rooms::ShoeBox& box, rooms::Point3 mic, rooms::Point3 noise, rooms::Point3 antiNoise) {
  room::RoomConfig c;
  c.primary = rooms::imageSourcePath(box, noise, mic, 0.2);
  c.secondary = rooms::imageSourcePath(box, antiNoise, mic, 0.2);
  c.sensorNoise = true;
  c.noiseDbfs = -70.0;
  return c;
}

std::vector<NamedRoom> allRooms() {
  std::vector<NamedRoom> rooms;
  for (const char* name : {"desk", "headset", "duct", "lecture"}) rooms.push_back({name, rooms::findPreset(name)->config()});
  // Two rooms more reverberant than the lecture room: a hall of hard walls,
  // and a small tiled room.
  rooms.push_back({"hall", shoeBox({14.0, 10.0, 5.0, 0.06, 1.5}, {8.0, 5.0, 1.2}, {2.0, 3.0, 1.8}, {7.2, 5.0, 1.2})});
  rooms.push_back({"tiled", shoeBox({3.0, 2.4, 2.5, 0.04, 1.0}, {1.8, 1.2, 1.1}, {0.4, 0.5, 1.5}, {1.4, 1.4, 1.1})});
  // The private sound server's loopback: one path for both loudspeakers,
  // the devices' start skew making the loop 7931 frames.
  room::RoomConfig loop;
  loop.primary = room::AcousticPath::parse("0:0.5");
  loop.secondary = room::AcousticPath::parse("0:0.5");
  loop.sensorNoise = false;
  loop.headStartFrames = 69;
  rooms.push_back({"loopback", loop});
  return rooms;
}

// The measured rooms of tests/rooms/measured_rooms_test.py, in the desk
// preset's noise and timing.
std::vector<NamedRoom> measuredRooms(const std::string& dir, bool published) {
  const std::pair<const char*, std::pair<std::string, std::string>> files[] = {
      {"head-90-30", {"kemar-90-30.wav:1", "kemar-90-30.wav:2"}},
      {"head-270-0", {"kemar-270-0.wav:1", "kemar-270-0.wav:2"}},
      {"head-45-315", {"kemar-45-315.wav:1", "kemar-45-315.wav:2"}},
      {"greathall", {"greathall.wav:1", "greathall.wav:2"}},
      {"reverb9-5", {"reverb-9.wav", "reverb-5.wav"}},
      {"reverb7-3", {"reverb-7.wav", "reverb-3.wav"}}};
  std::vector<NamedRoom> rooms;
  for (const auto& [name, paths] : files) {
    room::RoomConfig c = rooms::findPreset("desk")->config();
    c.primary = rooms::loadResponse(dir + "/" + paths.first).path;
    c.secondary = rooms::loadResponse(dir + "/" + paths.second).path;
    double down = 0.0;
    for (int f = 50; f <= 3950; f += 50) down = std::max(down, sim::toneClip(c, f).turnDownDb);
    if (published && down > 0.0) rooms.push_back({std::string(name) + "-full", c});
    for (room::Tap& t : c.primary.taps) t.gain *= std::pow(10.0, -down / 20.0);
    std::printf("%s: primary %s, secondary %s, the noise loudspeaker %.0f dB down%s\n", name, paths.first.c_str(),
                paths.second.c_str(), down, published && down > 0.0 ? " (and as published, -full)" : "");
    rooms.push_back({name, c});
  }
  return rooms;
}

// The first time after which every 1 s window (ticks of 0.1 s) holds 40 dB
// for 2 s, unclipped; -1 never.
double timeTo40(const sim::SimulationResult& r, double from = 0.0) {
  const std::size_t per = 10, hold = 20;
  std::size_t good = 0;
  for (std::size_t i = static_cast<std::size_t>(std::lround(from / sim::kTickSeconds)); i + per <= r.ticks.size(); ++i) {
    double p = 0.0, m = 0.0;
    std::uint64_t clipped = 0;
    for (std::size_t j = i; j < i + per; ++j) {
      p += r.ticks[j].primaryEnergy;
      m += r.ticks[j].micEnergy;
      clipped += r.ticks[j].clipped;
    }
    if (clipped == 0 && sim::noiseReductionDb(p, m) >= 40.0) {
      if (++good >= hold) return static_cast<double>(i + per - hold + 1) * sim::kTickSeconds - from;
    } else {
      good = 0;
    }
  }
  return -1.0;
}

// Reduction over the last 5 s.
double endNr(const sim::SimulationResult& r) {
  const double end = r.rows.empty() ? 0.0 : r.rows.back().time;
  return sim::windowNr(r.rows, end - 5.0, end);
}

struct Case {
  std::size_t room = 0;
  double frequency = 0.0;
  // the best fixed setting
  double fixedTo40 = -1.0, fixedEnd = 0.0;
  std::uint64_t fixedGuardsLate = 0;
  // the autopilot
  double autoTo40 = -1.0, autoEnd = 0.0, offEnd = 0.0;
  std::uint64_t autoGuardsLate = 0, keys = 0, decisions = 0;
  bool moved = false;  // the autopilot ended at another tone
  // the room changed at changeAt (or the clocks drift): the autopilot's time from it to 40 dB
  double changedTo40 = -1.0, changedEnd = 0.0;
  // forecasts that stood until their time + 2 s, and those of them that came true
  int claims = 0, claimsKept = 0;
  double afterFixedTo40 = -1.0;  // the best fixed setting in the room as it is after the change, from a start
};

// The anti-noise loudspeaker moved 8.6 cm away: its path 2 frames longer,
// which turns a 2 kHz tone's loop by half a turn.
room::AcousticPath moved(const room::AcousticPath& p) {
  room::AcousticPath out = p;
  for (auto& t : out.taps) t.delay += 2;
  return out;
}
double gChangeAt = -1.0;
bool gTrace = false;
double gDriftPpm = 0.0;

std::uint64_t guardsAfter(const sim::SimulationResult& r, double t) {
  std::uint64_t at = 0;
  for (const sim::SecondRow& row : r.rows) {
    if (row.time <= t + 1e-9) at = row.guards;
  }
  return r.guards - at;
}

// The forecasts of a run that no later decision replaced before their time
// + 2 s, and how many of them came true by then; after a change of the room
// only those made after it count.
void countClaims(const autopilot::Autopilot& pilot, const sim::SimulationResult& r, double seconds, double from,
                 Case& c) {
  const std::uint64_t n = pilot.decisions();
  const std::uint64_t first = n > autopilot::Autopilot::kDecisionLog ? n - autopilot::Autopilot::kDecisionLog : 0;
  for (std::uint64_t i = first; i < n; ++i) {
    const autopilot::Decision& d = pilot.decision(i);
    if (d.predictedTo40 < 0.0 || d.toneMove || d.measured || d.start || d.seconds < from) continue;
    const double due = d.seconds + d.predictedTo40 + 2.0;
    if (due > seconds - 2.0) continue;                               // the run ends before it could be told
    if (i + 1 < n && pilot.decision(i + 1).seconds < due) continue;  // replaced
    ++c.claims;
    const double t = timeTo40(r, d.seconds);
    if (t >= 0.0 && d.seconds + t <= due) ++c.claimsKept;
  }
}

// The best fixed setting's run (the sweep's search over n and direction),
// 30 s from the station's start.
sim::SimulationResult bestFixed(const room::RoomConfig& config, const std::string& name, double frequency) {
  std::vector<sim::StepSearch> searches;
  for (bool reverse : {false, true}) {
    sim::StepSearch s;
    s.room = &config;
    s.roomName = name;
    s.frequency = frequency;
    s.reverse = reverse;
    s.seconds = 30.0;
    searches.push_back(s);
  }
  sim::searchSteps(searches, {0, 4, 8, 12, 16, 20, 24, 28}, 5.0, 1);
  std::vector<sim::SweepCell> all;
  for (const auto& s : searches) all.insert(all.end(), s.tried.begin(), s.tried.end());
  const sim::SweepCell& best = sim::bestSetting(all);
  sim::Scenario fixed;
  fixed.room = config;
  fixed.seconds = 30.0;
  fixed.keys = sim::settingKeys(frequency, best.nPresses, best.reverse);
  return sim::runSimulation(fixed);
}

void runCase(const NamedRoom& room, Case& c) {
  const sim::SimulationResult f = bestFixed(room.config, room.name, c.frequency);
  c.fixedTo40 = timeTo40(f);
  c.fixedEnd = endNr(f);
  c.fixedGuardsLate = guardsAfter(f, 20.0);
  if (gTrace) {
    for (const sim::KeyMark& k : f.keys) std::fprintf(stderr, "fixed key %.2f %c\n", k.time, k.code);
  }

  sim::Scenario piloted;
  piloted.room = room.config;
  piloted.seconds = 60.0;
  piloted.keys = sim::settingKeys(c.frequency, 0, false);
  autopilot::Autopilot pilot;
  if (gTrace) pilot.setTrace(stderr);
  piloted.autopilot = &pilot;
  const sim::SimulationResult a = sim::runSimulation(piloted);
  if (gTrace) {
    for (std::uint64_t i = 0; i < pilot.decisions(); ++i) {
      char line[320];
      pilot.describe(pilot.decision(i), line, sizeof line);
      std::fprintf(stderr, "%s\n", line);
    }
    for (const sim::SecondRow& row : a.rows) std::fprintf(stderr, "t=%.0f clipped=%llu nr=%.1f\n", row.time, static_cast<unsigned long long>(row.clipped), row.nrDb);
  }
  c.autoTo40 = timeTo40(a);
  c.autoEnd = endNr(a);
  c.autoGuardsLate = guardsAfter(a, 20.0);
  c.keys = pilot.keysPressed();
  c.decisions = pilot.decisions();
  c.moved = a.finalControl.noiseFrequency != c.frequency;
  countClaims(pilot, a, piloted.seconds, 0.0, c);

  if (gChangeAt >= 0.0 || gDriftPpm != 0.0) {
    sim::Scenario changed = piloted;
    changed.seconds = (gChangeAt >= 0.0 ? gChangeAt : 0.0) + 60.0;
    changed.room.driftPpm = gDriftPpm;
    if (gChangeAt >= 0.0) {
      changed.room.changeAt = static_cast<std::int64_t>(gChangeAt * kSampleRate);
      changed.room.secondaryAfter = moved(room.config.secondary);
    }
    autopilot::Autopilot pilot2;
    if (gTrace) pilot2.setTrace(stderr);
    changed.autopilot = &pilot2;
    const sim::SimulationResult x = sim::runSimulation(changed);
    c.changedTo40 = timeTo40(x, gChangeAt >= 0.0 ? gChangeAt : 0.0);
    c.changedEnd = endNr(x);
    countClaims(pilot2, x, changed.seconds, gChangeAt >= 0.0 ? gChangeAt : 0.0, c);
    room::RoomConfig after = changed.room;
    after.changeAt = -1;
    if (gChangeAt >= 0.0) after.secondary = after.secondaryAfter;
    c.afterFixedTo40 = timeTo40(bestFixed(after, room.name, c.frequency));
  }
}

// Guard firings after the first 20 s, per minute of the rest of the run.
double guardsPerMinute(std::uint64_t guards, double seconds) { return static_cast<double>(guards) * 60.0 / seconds; }

double median(std::vector<double> v) {
  if (v.empty()) return -1.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t a = 0;
  while (a <= s.size()) {
    const std::size_t b = s.find(',', a);
    out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) break;
    a = b + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<NamedRoom> rooms = allRooms();
  std::vector<double> freqs;
  for (int f = 50; f <= 3950; f += 50) freqs.push_back(f);
  unsigned jobs = sim::usableCores();
  bool verbose = false;
  bool published = false;
  std::string measuredDir;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rooms" && i + 1 < argc) {
      names = split(argv[++i]);
    } else if (a == "--freqs" && i + 1 < argc) {
      freqs.clear();
      for (const auto& f : split(argv[++i])) freqs.push_back(std::stod(f));
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--change-at" && i + 1 < argc) {
      gChangeAt = std::stod(argv[++i]);
    } else if (a == "--drift-ppm" && i + 1 < argc) {
      gDriftPpm = std::stod(argv[++i]);
    } else if (a == "--measured-rooms" && i + 1 < argc) {
      measuredDir = argv[++i];
    } else if (a == "--published-level") {
      published = true;
    } else if (a == "--trace") {
      gTrace = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rooms a,b] [--freqs f,g] [--jobs N] [--change-at S] [--drift-ppm P] [--verbose] [--trace] [--measured-rooms DIR] [--published-level]\n", argv[0]);
      return 2;
    }
  }
  if (!measuredDir.empty()) {
    for (NamedRoom& r : measuredRooms(measuredDir, published)) rooms.push_back(std::move(r));
  }
  if (!names.empty()) {
    std::vector<NamedRoom> kept;
    for (const auto& r : rooms) {
      if (std::find(names.begin(), names.end(), r.name) != names.end()) kept.push_back(r);
    }
    rooms = kept;
  }
  std::vector<Case> cases;
  for (std::size_t r = 0; r < rooms.size(); ++r) {
    for (double f : freqs) cases.push_back({r, f});
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < jobs; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < cases.size();) runCase(rooms[cases[i].room], cases[i]);
    });
  }
  for (auto& t : threads) t.join();

  if (verbose) {
    std::printf("%-8s %6s  %8s %7s %5s  %8s %7s %5s %5s\n", "room", "Hz", "fixed40", "fixedNR", "g/m", "auto40", "autoNR",
                "g/m", "keys");
    for (const Case& c : cases) {
      std::printf("%-8s %6.0f  %8.1f %7.1f %5.1f  %8.1f %7.1f %5.1f %5llu %6.1f", rooms[c.room].name.c_str(), c.frequency,
                  c.fixedTo40, c.fixedEnd, guardsPerMinute(c.fixedGuardsLate, 10.0), c.autoTo40, c.autoEnd,
                  guardsPerMinute(c.autoGuardsLate, 40.0), static_cast<unsigned long long>(c.keys), c.changedTo40);
      if (gChangeAt >= 0.0 || gDriftPpm != 0.0) std::printf("   changed end %.1f", c.changedEnd);
      std::printf("  claims %d/%d\n", c.claimsKept, c.claims);
    }
  }
  if (gChangeAt >= 0.0 || gDriftPpm != 0.0) {
    std::printf("\nafter the change (at %.0f s, drift %.0f ppm), where a fixed setting reaches 40 dB within 30 s before and after:\n", gChangeAt,
                gDriftPpm);
    std::printf("%-12s %6s %12s %12s %8s\n", "room", "tones", "40 dB <30 s", "median time", "louder");
    for (std::size_t r = 0; r < rooms.size(); ++r) {
      int n = 0, ok = 0, louder = 0;
      std::vector<double> t;
      for (const Case& c : cases) {
        if (c.room != r) continue;
        if (c.changedEnd < -1.0) ++louder;
        if (!(c.fixedTo40 >= 0.0 && c.fixedTo40 <= 30.0)) continue;
        if (!(c.afterFixedTo40 >= 0.0 && c.afterFixedTo40 <= 30.0)) continue;
        ++n;
        if (c.changedTo40 >= 0.0 && c.changedTo40 <= 30.0) ++ok;
        if (c.changedTo40 >= 0.0) t.push_back(c.changedTo40);
      }
      std::printf("%-12s %6d %12d %11.1fs %8d\n", rooms[r].name.c_str(), n, ok, median(t), louder);
    }
  }
  // worse: the tones where no fixed setting reaches 40 dB and the autopilot
  // ends louder than off; louder: every run that does (of the 60 s ones).
  std::printf("\n%-12s %5s %9s %8s %6s %12s %11s %8s %6s %6s %6s %9s %18s\n", "room", "tones", "fixed<30s", "auto<60s",
              "share", "median fixed", "median auto", "settled", "worse", "louder", "moved", "claims", "guards/min fixed,auto");
  int allClaims = 0, allKept = 0;
  for (std::size_t r = 0; r < rooms.size(); ++r) {
    int tones = 0, reachable = 0, reached = 0, settledOk = 0, settledAll = 0, worse = 0, louder = 0, movedTones = 0;
    int claims = 0, kept = 0;
    std::vector<double> tf, ta;
    double gf = 0.0, ga = 0.0;
    for (const Case& c : cases) {
      if (c.room != r) continue;
      ++tones;
      if (c.moved) ++movedTones;
      claims += c.claims;
      kept += c.claimsKept;
      if (c.autoEnd < -1.0) ++louder;
      gf += guardsPerMinute(c.fixedGuardsLate, 10.0);
      ga += guardsPerMinute(c.autoGuardsLate, 40.0);
      if (c.fixedTo40 >= 0.0 && c.fixedTo40 <= 30.0) {
        ++reachable;
        if (c.autoTo40 >= 0.0 && c.autoTo40 <= 60.0) {
          ++reached;
          tf.push_back(c.fixedTo40);
          ta.push_back(c.autoTo40);
        }
      } else {
        ++settledAll;
        if (c.autoEnd >= c.fixedEnd - 3.0) ++settledOk;
        if (c.autoEnd < -1.0) ++worse;  // louder than the anti-noise off (beyond the noise of a figure)
      }
    }
    allClaims += claims;
    allKept += kept;
    char claimText[24];
    std::snprintf(claimText, sizeof claimText, "%d/%d", kept, claims);
    std::printf("%-12s %5d %9d %8d %5.1f%% %11.1fs %10.1fs %4d/%-3d %6d %6d %6d %9s %9.2f,%.2f\n", rooms[r].name.c_str(),
                tones, reachable, reached, reachable ? 100.0 * reached / reachable : 100.0, median(tf), median(ta),
                settledOk, settledAll, worse, louder, movedTones, claimText, tones ? gf / tones : 0.0,
                tones ? ga / tones : 0.0);
  }
  std::printf("\nforecasts kept: %d of %d (%.1f %%)\n", allKept, allClaims, allClaims ? 100.0 * allKept / allClaims : 100.0);
  return 0;
}
