// libjpeg's rules for a progressive scan and its limits (jdinput.c,
// jdphuff.c): the scan parameters it refuses outright, and the progression
// it warns about. The pruning proof, the DC stream and the entropy decoder
// all judge a scan by these.
#pragma once

namespace pixtrim::jpeg {

// Components in one scan.
constexpr int kMaxComponentsInScan = 4;
// Blocks in an interleaved scan's MCU.
constexpr int kMaxBlocksInMcu = 10;
// The lowest bit position (Al) a coefficient can be sent at.
constexpr int kMaxSuccessiveShift = 13;

// Whether libjpeg refuses a progressive scan's parameters: a DC scan whose
// band is not 0 to 0; an AC band out of order, past 63 or of more than one
// component; a refinement of other than the bit below the last one; a bit
// position past 13.
inline bool ScanParametersRefused(int ss, int se, int ah, int al, int components) {
  const bool band_bad = ss == 0 ? se != 0 : ss > se || se > 63 || components != 1;
  return band_bad || (ah != 0 && al != ah - 1) || al > kMaxSuccessiveShift;
}

// Whether a scan follows the progression for one of its components, whose
// coefficients earlier scans sent down to `sent[k]` (-1: not yet; libjpeg's
// coef_bits): an AC scan comes after the component's DC term, and each
// coefficient of its band is sent from the bit where the last scan left it.
inline bool FollowsProgression(const int* sent, int ss, int se, int ah) {
  if (ss != 0 && sent[0] < 0) return false;
  for (int k = ss; k <= se; ++k)
    if (ah != (sent[k] < 0 ? 0 : sent[k])) return false;
  return true;
}

// The same component after the scan: its band sent down to `al`.
inline void AdvanceProgression(int* sent, int ss, int se, int al) {
  for (int k = ss; k <= se; ++k) sent[k] = al;
}

}  // namespace pixtrim::jpeg
