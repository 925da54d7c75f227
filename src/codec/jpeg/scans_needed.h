// The scans a reduced decode needs: at a reduced scale libjpeg's inverse
// DCT reads only some of each block's coefficients (coefficients_read.h),
// and an AC scan that brings none of them can be left out of the stream.
#pragma once

#include <vector>

#include "codec/jpeg/syntax/layout.h"

namespace pixtrim::jpeg {

// For each scan, whether decoding needs it when component c is scaled to
// `scaled_sizes[c]` pixels a block: an AC scan whose band holds none of the
// coefficients its component's inverse DCT reads is not needed, unless a
// refinement scan that is needed builds on it. All are needed when the
// stream is not a complete progressive one this parser understands; whether
// leaving out the others is exact is LeavingOutScansIsExact's to say
// (pruning_proof.h).
std::vector<bool> ScansNeeded(const JpegLayout& layout, const std::vector<int>& scaled_sizes);

}  // namespace pixtrim::jpeg
