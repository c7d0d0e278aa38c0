// StationTap: what sees the station's buffers as it processes them, from a
// wave-audio wrapper between the station and its devices (RecordingWaveAudio).
// Every call comes on the station's own thread, in the loop: an
// implementation copies into memory it owns already and hands the copy to a
// thread of its own; it allocates nothing, takes no lock, does no I/O there.
#pragma once

#include <cstdint>

namespace anc {
class StationDriver;
}

namespace anc::record {

class StationTap {
 public:
  virtual ~StationTap() = default;
  // The driver whose buffers these are, before its run (nullptr after it):
  // read only on the station's thread, from the calls below.
  virtual void attach(const StationDriver* /*driver*/) {}
  // Whether each device opened, once per start, after both opens and before
  // the first buffer.
  virtual void devicesOpened(bool /*capture*/, bool /*playback*/) {}
  // A buffer pair: the capture samples the station just processed, then the
  // playback samples it wrote from them.
  virtual void captureProcessed(const std::int16_t* samples) = 0;
  virtual void playbackWritten(const std::int16_t* samples) = 0;
};

}  // namespace anc::record
