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

#if ANC_X86_DISPATCH
namespace anc {
// Of three builds of one loop, the one for the widest instruction set this
// processor has.
template <typename Kernel>
Kernel pickKernel(Kernel plain, Kernel avx2, Kernel avx512) {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return avx512;
  if (__builtin_cpu_supports("avx2")) return avx2;
  return plain;
}
}  // namespace anc
#define ANC_PICK_KERNEL(plain, avx2, avx512) ::anc::pickKernel(plain, avx2, avx512)
#else
// Nothing to ask: the plain build (the others are not built).
#define ANC_PICK_KERNEL(plain, avx2, avx512) (plain)
#endif
