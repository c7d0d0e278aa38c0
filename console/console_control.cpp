#include "console/console_control.h"

#include <cmath>

namespace anc {

void ConsoleControl::printStartMenu() {
  out_.printf("\n[z] Noise Freq Down, [x] Noise Freq Up\n");
  out_.printf("[n] Step-Size  Down, [m] Step-Size  Up\n");
  out_.printf("[j] ANC Update <=> Fix\n");
  out_.printf("[r] Update Direction normal/reverse\n");
  out_.printf("[space] ANC on/off\n");
  out_.printf("[Enter] Stop\n\n");
}

void ConsoleControl::handleKey(std::int8_t code, ControlState& control) {
  // The key menu has no line for r, and starts with two line feeds.
  out_.printf("\n\n[z] Noise Freq Down, [x] Noise Freq Up\n");
  out_.printf("[n] Step-Size  Down, [m] Step-Size  Up\n");
  out_.printf("[j] ANC Update <=> Fix\n");
  out_.printf("[space] ANC on/off\n");
  out_.printf("[Enter] Stop\n\n");

  // Every command stores its new value first and prints it afterwards.
  if (code == kKeySpace) {
    control.ancOff = (control.ancOff + 1) % 2;
    if (control.ancOff == 0) {
      out_.printf("ANC on (Step-Size = %.8f)\n", control.stepSize);
    } else {
      out_.printf("ANC off\n");
    }
  } else if (code == kKeyFreqDown) {
    control.noiseFrequency = control.noiseFrequency - kFreqStep;
    if (control.noiseFrequency <= kFreqMin) {
      control.noiseFrequency = kFreqMin;
    }
    out_.printf("Frequency = %5.0f[Hz]\n", control.noiseFrequency);
  } else if (code == kKeyFreqUp) {
    control.noiseFrequency = control.noiseFrequency + kFreqStep;
    if (control.noiseFrequency >= kFreqMax) {
      control.noiseFrequency = kFreqMax;
    }
    out_.printf("Ferquency = %5.0f[Hz]\n", control.noiseFrequency);
  }

  if (control.ancOff != 0) {
    return;
  }
  if (code == kKeyStepUp) {
    // Multiply first, then divide. Past the largest finite double the step
    // stays where it is: an infinite step could never be brought back by n.
    const double raised = (control.stepSize * kStepUpMul) / kStepUpDiv;
    if (std::isfinite(raised)) {
      control.stepSize = raised;
    }
    out_.printf("Step-Size = %.8f\n", control.stepSize);
  } else if (code == kKeyStepDown) {
    control.stepSize = steppedDown(control.stepSize, 1);
    out_.printf("Step-Size = %.8f\n", control.stepSize);
  } else if (code == kKeyUpdateFix) {
    control.updateFixed = (control.updateFixed + 1) % 2;
    if (control.updateFixed == 0) {
      out_.printf("ANC is updating.\n");
    } else {
      out_.printf("ANC is fixed.\n");
    }
  } else if (code == kKeyReverse) {
    control.stepSize = -control.stepSize;
    if (control.stepSize > 0.0) {
      out_.printf("normal\n");
    } else {
      out_.printf("reverse\n");
    }
  }
}

}  // namespace anc
