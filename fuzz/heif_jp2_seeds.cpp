/*
 * Encodes small computed pictures with libheif and OpenJPEG and writes them, with altered copies
 * and hand-built headers, into a directory. Each table row is encoded to a temporary file there,
 * read back as a string and removed, and the string is what gets saved, cut or patched. The two
 * formats treat failure differently: an empty string from EncodeHeif skips the row, while
 * EncodeJp2 throws and ends the run. Derived seeds are chosen by comparing a row's name, so
 * renaming a row can silently drop them.
 */
#include "heif_jp2_seeds.h"

#include <libheif/heif.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "seed_profiles.h"
#include "support/png_bytes.h"

namespace {

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using testing_support::BigEndian16;
using testing_support::BigEndian32;

// A copy of `bytes` with `value` written `offset` bytes after the type of
// every box `type`.
std::string Patched(std::string bytes, const std::string& type, std::ptrdiff_t offset, const std::string& value) {
  // The offset counts from the first character of the type. So 8 passes the four type characters
  // and a full box's four bytes of version and flags, and -4 reaches the length field in front of
  // the type.
  for (size_t at = bytes.find(type); at != std::string::npos; at = bytes.find(type, at + 4)) {
    const std::ptrdiff_t field = static_cast<std::ptrdiff_t>(at) + offset;
    // A match whose field would start before the bytes or run past their end is left as it is.
    // Bytes are replaced one for one, so the size of the file and the places of its other boxes
    // stay the same.
    if (field >= 0 && static_cast<size_t>(field) + value.size() <= bytes.size())
      bytes.replace(static_cast<size_t>(field), value.size(), value);
  }
  return bytes;
}

// A sample of a smooth picture with a little structure, at `max`.
uint32_t Sample(int x, int y, int c, uint32_t max) {
  // The pattern runs from 0 to 255 and is then scaled. For x 10, y 5, c 1 and a max of 1023 it is
  // 70 + 15 + 50 = 135, and 135 * 1023 / 255 gives 541. With 16 bits the product is at most 255 *
  // 65535, which fits in 32 bits.
  return static_cast<uint32_t>(((x * 7 + y * 3 + c * 50) % 256) * max / 255);
}

// --- HEIF ---

struct HeifForm {
  const char* name;
  heif_compression_format format;
  int width, height, bits;
  bool alpha;
  std::string icc;
};

// The file's bytes, or "" where the library has no encoder for the format
// (Debian 12's libheif cannot encode AV1 with its libaom).
std::string EncodeHeif(const HeifForm& form, const std::string& dir) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(context, form.format, &encoder).code != heif_error_Ok) {
    heif_context_free(context);
    return "";
  }
  heif_encoder_set_lossy_quality(encoder, 40);
  const bool deep = form.bits > 8;
  // Above 8 bits each sample takes two bytes, low byte first, which is why the pixel loop below
  // splits the value and doubles its offsets.
  const heif_chroma chroma =
      deep ? (form.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (form.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* image = nullptr;
  heif_image_create(form.width, form.height, heif_colorspace_RGB, chroma, &image);
  heif_image_add_plane(image, heif_channel_interleaved, form.width, form.height, form.bits);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const int channels = form.alpha ? 4 : 3;
  const uint32_t max = (1u << form.bits) - 1;
  for (int y = 0; y < form.height; ++y)
    for (int x = 0; x < form.width; ++x)
      for (int c = 0; c < channels; ++c) {
        // Alpha rises from 0 at the left edge to max at the right: for width 40 and 8 bits, x 20
        // gives 20 * 255 / 39 = 130. The lower bound of 1 keeps a one-pixel width from dividing by
        // zero.
        const uint32_t v = c == 3 ? static_cast<uint32_t>(x * max / std::max(1, form.width - 1)) : Sample(x, y, c, max);
        // Rows are found by the stride, which libheif may make longer than the pixels need. Within
        // a row of 12-bit RGBA, x 5 and c 2 lie (5 * 4 + 2) * 2 = 44 bytes in.
        uint8_t* at = plane + static_cast<size_t>(y) * stride + static_cast<size_t>(x * channels + c) * (deep ? 2 : 1);
        if (deep) {
          at[0] = static_cast<uint8_t>(v), at[1] = static_cast<uint8_t>(v >> 8);
        } else {
          at[0] = static_cast<uint8_t>(v);
        }
      }
  if (!form.icc.empty()) heif_image_set_raw_color_profile(image, "prof", form.icc.data(), form.icc.size());
  const std::string path = dir + "/heif-tmp";
  const bool ok = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
                  heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
  // Everything is released before the result is looked at, so a failed encode takes the same path;
  // it then returns the same empty string as a missing encoder.
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  if (!ok) return "";
  std::string bytes = Read(path);
  std::remove(path.c_str());
  return bytes;
}

// --- JPEG 2000 ---

struct Jp2Form {
  const char* name;
  OPJ_CODEC_FORMAT format;
  int width, height, components, precision;
  int tile;         // 0: one tile
  int resolutions;  // 0: four (OpenJPEG's six need 32 pixels a side)
  OPJ_COLOR_SPACE space;
  int x0, y0;  // the image's offset on the reference grid
};

std::string EncodeJp2(const Jp2Form& form, const std::string& dir) {
  std::vector<opj_image_cmptparm_t> parameters(static_cast<size_t>(form.components));
  for (auto& p : parameters) {
    p = {};
    p.dx = p.dy = 1;
    p.w = static_cast<OPJ_UINT32>(form.width), p.h = static_cast<OPJ_UINT32>(form.height);
    p.x0 = static_cast<OPJ_UINT32>(form.x0), p.y0 = static_cast<OPJ_UINT32>(form.y0);
    p.prec = static_cast<OPJ_UINT32>(form.precision);
  }
  opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(form.components), parameters.data(), form.space);
  // The far edges are positions on the reference grid, not sizes: 37 x 29 at offset 3, 5 ends at
  // 40, 34.
  image->x0 = static_cast<OPJ_UINT32>(form.x0), image->y0 = static_cast<OPJ_UINT32>(form.y0);
  image->x1 = image->x0 + static_cast<OPJ_UINT32>(form.width),
  image->y1 = image->y0 + static_cast<OPJ_UINT32>(form.height);
  const uint32_t max = (1u << form.precision) - 1;
  for (int c = 0; c < form.components; ++c) {
    if (c == 3 || (form.components == 2 && c == 1)) image->comps[c].alpha = 1;
    for (int y = 0; y < form.height; ++y)
      for (int x = 0; x < form.width; ++x)
        image->comps[c].data[y * form.width + x] = static_cast<OPJ_INT32>(Sample(x, y, c, max));
  }
  opj_cparameters_t coding;
  opj_set_default_encoder_parameters(&coding);
  coding.tcp_numlayers = 1;
  coding.tcp_rates[0] = 8;
  coding.cp_disto_alloc = 1;
  if (form.tile > 0) {
    coding.tile_size_on = OPJ_TRUE;
    // A 100 x 70 picture in tiles of 32 gives 4 x 3 tiles, the last column 4 pixels wide and the
    // last row 6 high.
    coding.cp_tdx = coding.cp_tdy = form.tile;
  }
  // Each resolution after the first halves the picture once more, so four need 2 * 2 * 2 = 8
  // pixels a side.
  coding.numresolution = form.resolutions > 0 ? form.resolutions : 4;
  // The multiple component transform turns RGB into luma and chroma, so it is left off for sYCC,
  // which is already in that form, and for CMYK.
  coding.tcp_mct = form.components >= 3 && form.space == OPJ_CLRSPC_SRGB ? 1 : 0;
  coding.image_offset_x0 = form.x0, coding.image_offset_y0 = form.y0;
  opj_codec_t* codec = opj_create_compress(form.format);
  const std::string path = dir + "/jp2-tmp";
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  const bool ok = opj_setup_encoder(codec, &coding, image) && opj_start_compress(codec, image, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  // Destroying the stream closes the file, which has to happen before Read opens it.
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) throw std::runtime_error("OpenJPEG could not encode the seed " + std::string(form.name));
  std::string bytes = Read(path);
  std::remove(path.c_str());
  return bytes;
}

// A raw codestream's start and size marker segment (8-bit components, no
// subsampling), then the end of the codestream.
std::string ClaimingCodestream(uint32_t width, uint32_t height, uint32_t tile, uint32_t components) {
  std::string siz = BigEndian16(0) + BigEndian32(width) + BigEndian32(height) + BigEndian32(0) + BigEndian32(0) +
                    BigEndian32(tile) + BigEndian32(tile) + BigEndian32(0) + BigEndian32(0) + BigEndian16(components);
  for (uint32_t c = 0; c < components; ++c) siz += std::string("\x07\x01\x01", 3);
  return std::string("\xFF\x4F\xFF\x51", 4) + BigEndian16(static_cast<uint32_t>(siz.size())) + siz + "\xFF\xD9";
}

// The codestream box of a JP2 file (its last box) in the other two ways a
// box may give its length: 0 for "to the end of the file", and 1 followed
// by a 64-bit length; and the file with more boxes before it than a reader
// looks through.
void WriteBoxForms(const std::string& dir, const std::string& jp2) {
  const size_t type = jp2.rfind("jp2c");
  // The length field lies four bytes before the type, so a smaller position would make type - 4
  // wrap around.
  if (type == std::string::npos || type < 4) throw std::runtime_error("no codestream box in the JP2 seed");
  const uint32_t length = static_cast<uint32_t>(jp2.size() - (type - 4));
  Write(dir + "/jp2-codestream-to-end.jpg", jp2.substr(0, type - 4) + BigEndian32(0) + jp2.substr(type));
  // The 64-bit length adds eight bytes to the header and counts them too: a box of 1000 bytes now
  // says 1008, as a zero high word and a low word.
  Write(dir + "/jp2-codestream-64bit.jpg", jp2.substr(0, type - 4) + BigEndian32(1) + "jp2c" + BigEndian32(0) +
                                               BigEndian32(length + 8) + jp2.substr(type + 4));
  std::string free_boxes;
  for (int i = 0; i < 80; ++i) free_boxes += BigEndian32(8) + "free";
  // The 12-byte signature box has to stay first, so the 80 empty boxes, 640 bytes in all, go right
  // after it.
  Write(dir + "/jp2-boxes-without-end.jpg", jp2.substr(0, 12) + free_boxes + jp2.substr(12));
}

}  // namespace

void WriteHeifSeeds(const std::string& dir) {
  const std::string p3 = seed_profiles::RgbProfiles().size() > 1 ? seed_profiles::RgbProfiles()[1].bytes : "";
  const HeifForm forms[] = {
      {"rgb", heif_compression_HEVC, 64, 48, 8, false, ""},
      {"odd", heif_compression_HEVC, 33, 17, 8, false, ""},
      {"alpha", heif_compression_HEVC, 40, 32, 8, true, ""},
      {"10bit", heif_compression_HEVC, 48, 32, 10, false, ""},
      {"12bit-alpha", heif_compression_HEVC, 32, 32, 12, true, ""},
      {"profile", heif_compression_HEVC, 32, 24, 8, false, p3},
      {"avif", heif_compression_AV1, 48, 32, 8, false, ""},
      {"avif-10bit-alpha", heif_compression_AV1, 32, 32, 10, true, ""},
  };
  for (const HeifForm& form : forms) {
    const std::string bytes = EncodeHeif(form, dir);
    if (bytes.empty()) continue;
    Write(dir + "/heif-" + form.name + ".jpg", bytes);
    if (std::string(form.name) != "rgb") continue;
    // Damaged and forged copies of the plain one.
    Write(dir + "/heif-cut.jpg", bytes.substr(0, bytes.size() * 2 / 3));
    Write(dir + "/heif-claims-gigapixel.jpg", Patched(bytes, "ispe", 8, BigEndian32(30000) + BigEndian32(30000)));
    Write(dir + "/heif-claims-items.jpg", Patched(bytes, "iinf", 8, BigEndian16(50000)));
    Write(dir + "/heif-zero-size.jpg", Patched(bytes, "ispe", 8, BigEndian32(0) + BigEndian32(0)));
    Write(dir + "/heif-huge-box.jpg", Patched(bytes, "meta", -4, BigEndian32(0xFFFFFFF0)));
  }
}

void WriteJp2Seeds(const std::string& dir) {
  const Jp2Form forms[] = {
      {"jp2-rgb", OPJ_CODEC_JP2, 64, 48, 3, 8, 0, 0, OPJ_CLRSPC_SRGB, 0, 0},
      {"j2k-rgb", OPJ_CODEC_J2K, 64, 48, 3, 8, 0, 0, OPJ_CLRSPC_SRGB, 0, 0},
      {"jp2-grey", OPJ_CODEC_JP2, 40, 30, 1, 8, 0, 0, OPJ_CLRSPC_GRAY, 0, 0},
      {"jp2-grey-alpha", OPJ_CODEC_JP2, 40, 30, 2, 8, 0, 0, OPJ_CLRSPC_GRAY, 0, 0},
      {"jp2-rgba", OPJ_CODEC_JP2, 40, 30, 4, 8, 0, 0, OPJ_CLRSPC_SRGB, 0, 0},
      {"jp2-16bit", OPJ_CODEC_JP2, 32, 24, 3, 16, 0, 0, OPJ_CLRSPC_SRGB, 0, 0},
      {"jp2-12bit-grey", OPJ_CODEC_JP2, 32, 24, 1, 12, 0, 0, OPJ_CLRSPC_GRAY, 0, 0},
      {"jp2-tiles", OPJ_CODEC_JP2, 100, 70, 3, 8, 32, 3, OPJ_CLRSPC_SRGB, 0, 0},
      {"jp2-offset", OPJ_CODEC_JP2, 37, 29, 3, 8, 0, 0, OPJ_CLRSPC_SRGB, 3, 5},
      {"jp2-sycc", OPJ_CODEC_JP2, 32, 24, 3, 8, 0, 0, OPJ_CLRSPC_SYCC, 0, 0},
      {"jp2-cmyk", OPJ_CODEC_JP2, 32, 24, 4, 8, 0, 0, OPJ_CLRSPC_CMYK, 0, 0},
      {"j2k-one-level", OPJ_CODEC_J2K, 48, 32, 3, 8, 0, 2, OPJ_CLRSPC_SRGB, 0, 0},
  };
  for (const Jp2Form& form : forms) {
    const std::string bytes = EncodeJp2(form, dir);
    Write(dir + "/" + form.name + ".jpg", bytes);
    if (std::string(form.name) == "jp2-tiles") Write(dir + "/jp2-tiles-cut.jpg", bytes.substr(0, bytes.size() / 2));
    if (std::string(form.name) == "j2k-rgb") Write(dir + "/j2k-cut.jpg", bytes.substr(0, bytes.size() * 2 / 3));
    if (std::string(form.name) == "jp2-rgb") WriteBoxForms(dir, bytes);
  }
  Write(dir + "/j2k-claims-gigapixel.jpg", ClaimingCodestream(60000, 60000, 60000, 3));
  // One-pixel tiles make 100 x 100 = 10,000 of them.
  Write(dir + "/j2k-claims-tiles.jpg", ClaimingCodestream(100, 100, 1, 3));
  Write(dir + "/j2k-claims-components.jpg", ClaimingCodestream(64, 64, 64, 300));
  // The explicit 12 keeps the leading zero bytes, at which a plain literal would end. The box
  // after it has 4 + 8 + 4 + 4 = 20 bytes, and the file stops there.
  Write(dir + "/jp2-no-codestream.jpg",
        std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) + BigEndian32(20) + "ftypjp2 " + BigEndian32(0) + "jp2 ");
}
