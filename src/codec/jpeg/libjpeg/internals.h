// libjpeg's internal interface (jpegint.h, which Debian's
// libjpeg62-turbo-dev installs): the entropy slot, the coefficient and
// input controllers that pixtrim's entropy decoder takes over. The only
// include of it: everything that reaches into libjpeg's modules comes
// through here.
//
// Its layout, and the behaviour of libjpeg's progressive decoder the entropy
// decoder must match, were checked against the libjpeg-turbo 2.1.0 to 2.1.5
// sources; 2.1.90 and later (3.0) add members to the entropy decoder and a
// message, so they are left out however they number themselves. Elsewhere
// PIXTRIM_ENTROPY_SLOT is 0 and the entropy decoder always declines.
#pragma once

#include <cstdio>

#include <jpeglib.h>

#if defined(LIBJPEG_TURBO_VERSION_NUMBER) && LIBJPEG_TURBO_VERSION_NUMBER >= 2001000 && \
    LIBJPEG_TURBO_VERSION_NUMBER <= 2001005 && BITS_IN_JSAMPLE == 8 && __has_include(<jpegint.h>)
#define PIXTRIM_ENTROPY_SLOT 1
extern "C" {
#include <jpegint.h>
}
#else
#define PIXTRIM_ENTROPY_SLOT 0
#endif
