// Which coefficients of a block libjpeg-turbo's inverse DCT reads at each
// scale.
#pragma once

#include <cstdint>

namespace pixtrim::jpeg {

// The coefficients of an 8 x 8 block (bit r * 8 + c for row r, column c)
// that libjpeg-turbo's inverse DCT reads when it scales a block to
// `scaled_size` x `scaled_size` pixels (1, 2, 4 or 8).
uint64_t CoefficientsRead(int scaled_size);

}  // namespace pixtrim::jpeg
