// Arrays for FFTW: from fftw_malloc, so that every array is aligned as the
// plans were made for, and zeroed.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <memory>
#include <new>

namespace anc::room {

// Frees what fftw_malloc gave, whatever its element type (doubles, fftw_complex).
struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};
template <typename T>
using FftwArray = std::unique_ptr<T[], FftwFree>;
using FftwBuffer = FftwArray<double>;

inline FftwBuffer allocateFftw(std::size_t n) {
  auto* p = static_cast<double*>(fftw_malloc(sizeof(double) * std::max<std::size_t>(n, 1)));
  if (p == nullptr) throw std::bad_alloc();
  std::fill(p, p + n, 0.0);
  return FftwBuffer(p);
}

}  // namespace anc::room
