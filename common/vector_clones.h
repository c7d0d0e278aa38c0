// Vector loops built once per instruction set, the one to run chosen at
// load time (ANC_VECTOR_CLONES), or by the program itself when it starts
// (ANC_X86_DISPATCH: the processor's features can be asked). Without fused multiply-adds (the build turns contraction off)
// every clone gives the same bits, so a clone changes speed only.
// Windows executables have no such loader and get the plain x86-64 build.
#pragma once

#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && !defined(ANC_NO_CLONES)
#define ANC_VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#define ANC_X86_DISPATCH 1
#else
#define ANC_VECTOR_CLONES
#define ANC_X86_DISPATCH 0
#endif

namespace anc {

// The lane kernels' instruction sets, narrowest first.
enum class LaneKernel { kPlain, kAvx2, kAvx512 };

// What ANC_LANE_KERNEL calls each: plain, avx2, avx512.
const char* laneKernelName(LaneKernel kernel);

// The lane kernel this program runs: the one ANC_LANE_KERNEL names, else
// (unset or empty) the widest this processor has. Read once, when the
// program is loaded: a name that is no kernel, or one this processor or
// this build cannot run, is refused there, with status 2, before anything
// else runs. Lets tests run every kernel the machine has.
LaneKernel laneKernel();

}  // namespace anc

#if ANC_X86_DISPATCH
namespace anc {
// Of three builds of one loop, the one laneKernel() chose.
template <typename Kernel>
Kernel pickKernel(Kernel plain, Kernel avx2, Kernel avx512) {
  switch (laneKernel()) {
    case LaneKernel::kAvx512:
      return avx512;
    case LaneKernel::kAvx2:
      return avx2;
    case LaneKernel::kPlain:
      break;
  }
  return plain;
}
}  // namespace anc
#define ANC_PICK_KERNEL(plain, avx2, avx512) ::anc::pickKernel(plain, avx2, avx512)
#else
namespace anc {
// Nothing to ask: the plain build (the others are not built). The choice
// is still read, so that a name this build cannot run is refused.
template <typename Kernel>
Kernel pickKernel(Kernel plain) {
  static_cast<void>(laneKernel());
  return plain;
}
}  // namespace anc
#define ANC_PICK_KERNEL(plain, avx2, avx512) ::anc::pickKernel(plain)
#endif
