// The machine's vectors of 2, 4 and 8 doubles, in the compiler's vector
// extension, and the lane masks their comparisons give: what the lane
// kernels of the canceller and of the virtual room are written in.
#pragma once

namespace anc {

using V2 = double __attribute__((vector_size(2 * sizeof(double))));
using V4 = double __attribute__((vector_size(4 * sizeof(double))));
using V8 = double __attribute__((vector_size(8 * sizeof(double))));
template <typename V>
using MaskOf = decltype(V{} != V{});

}  // namespace anc
