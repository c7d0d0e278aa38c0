// The sound card's wave audio on the system the program was built for:
// Windows's own wave API there, PortAudio elsewhere.
#pragma once

#if defined(_WIN32)
#include "platform/windows/winmm_wave_audio.h"

namespace anc {
using HostWaveAudio = WinmmWaveAudio;
}  // namespace anc
#else
#include "platform/portaudio/portaudio_wave_audio.h"

namespace anc {
using HostWaveAudio = PortAudioWaveAudio;
}  // namespace anc
#endif
