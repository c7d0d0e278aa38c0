#include "common/vector_clones.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace anc {

namespace {

constexpr const char* kVariable = "ANC_LANE_KERNEL";

bool runs(LaneKernel kernel) {
#if ANC_X86_DISPATCH
  __builtin_cpu_init();  // before the features are asked, as early as load time
  switch (kernel) {
    case LaneKernel::kAvx512:
      return __builtin_cpu_supports("avx512f") != 0;
    case LaneKernel::kAvx2:
      return __builtin_cpu_supports("avx2") != 0;
    case LaneKernel::kPlain:
      break;
  }
  return true;
#else
  return kernel == LaneKernel::kPlain;
#endif
}

[[noreturn]] void refuse(const std::string& why) {
#if defined(__GLIBC__)
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
#else
  std::fprintf(stderr, "%s\n", why.c_str());
#endif
  std::exit(2);
}

LaneKernel choose() {
  const char* text = std::getenv(kVariable);
  if (text == nullptr || *text == '\0') {
    for (const LaneKernel k : {LaneKernel::kAvx512, LaneKernel::kAvx2}) {
      if (runs(k)) return k;
    }
    return LaneKernel::kPlain;
  }
  const std::string said = std::string(kVariable) + "='" + text + "'";
  for (const LaneKernel k : {LaneKernel::kPlain, LaneKernel::kAvx2, LaneKernel::kAvx512}) {
    if (std::strcmp(text, laneKernelName(k)) != 0) continue;
    if (runs(k)) return k;
#if ANC_X86_DISPATCH
    refuse(said + ": this processor has no " + (k == LaneKernel::kAvx512 ? "AVX-512F" : "AVX2") +
           " (unset it for the widest kernel it has)");
#else
    refuse(said + ": this build has the plain lane kernel only");
#endif
  }
  refuse(said + " names no lane kernel: plain, avx2 or avx512");
}

// Read at load, so that a refusal comes before the program does anything.
[[maybe_unused]] const LaneKernel kAtLoad = laneKernel();

}  // namespace

const char* laneKernelName(LaneKernel kernel) {
  switch (kernel) {
    case LaneKernel::kAvx512:
      return "avx512";
    case LaneKernel::kAvx2:
      return "avx2";
    case LaneKernel::kPlain:
      break;
  }
  return "plain";
}

LaneKernel laneKernel() {
  static const LaneKernel chosen = choose();
  return chosen;
}

}  // namespace anc
