// Arrays for FFTW: from fftw_malloc, so that every array is aligned as the
// plans were made for, and zeroed.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <memory>
#include <new>

namespace anc::room {

struct FftwFree {
  void operator()(double* p) const { fftw_free(p); }
};
using FftwBuffer = std::unique_ptr<double[], FftwFree>;

inline FftwBuffer allocateFftw(std::size_t n) {
  auto* p = static_cast<double*>(fftw_malloc(sizeof(double) * std::max<std::size_t>(n, 1)));
  if (p == nullptr) throw std::bad_alloc();
  std::fill(p, p + n, 0.0);
  return FftwBuffer(p);
}

}  // namespace anc::room
