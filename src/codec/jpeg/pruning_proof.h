// The proof that leaving scans out of a progressive stream changes nothing
// in libjpeg's decode of it.
#pragma once

#include "codec/jpeg/syntax/layout.h"

namespace pixtrim::jpeg {

// Whether a decode that reads only some of the AC scans (or only the DC
// terms, dc_stream.h) gives what libjpeg's decode of the whole stream
// gives, to the byte. The rule follows what libjpeg does with the scans it
// is given (jdphuff.c, jdcoefct.c):
//   - A scan left out must be one libjpeg would have accepted at that point
//     without a word: its progression parameters valid, its Huffman tables
//     defined and sound, its band never sent before at another precision,
//     its component's DC term begun before it, its data ended by a marker
//     that begins a segment (libjpeg skips some others inside a scan with
//     restart markers, so the data's end would not be where it is taken to
//     be). Otherwise the whole decode would fail, or warn and go on
//     differently. So every scan must be so:
//     a complete progressive Huffman stream whose progression libjpeg takes
//     as it stands. DC scans are never left out.
//   - libjpeg's block smoothing guesses the coefficients that are missing
//     from neighbouring blocks' DC terms. It works when any of the first ten
//     coefficients (zigzag 0-9) of any component is left short of full
//     precision by the scans present, and changes coefficients a reduced
//     transform reads (the DC term itself where no AC term is known). A
//     decode with scans left out sees other precisions, so it is exact only
//     where the whole stream brings coefficients 1-9 of every component to
//     their last bit: then the whole decode does not smooth, and the
//     reduced one is told not to either.
// A file cut short, with a scan of bad parameters, an undefined table, AC
// terms never sent or left unrefined, decodes the plain way.
bool LeavingOutScansIsExact(const JpegLayout& layout);

}  // namespace pixtrim::jpeg
