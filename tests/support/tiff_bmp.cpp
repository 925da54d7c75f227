/*
 * Makes TIFF and BMP files in many layouts, in three ways. WriteTiff hands a described picture to
 * libtiff, which writes well-formed files to a path. HandTiff collects tags and strips and lays
 * them out itself in Bytes, so that a file can hold offsets and counts libtiff would not write.
 * EncodeBmp returns a BMP as a string, calling EncodeRle for compressed pixels; it shares the bit
 * packing with WriteTiff and the little-endian writers with HandTiff.
 */
#include "support/tiff_bmp.h"

#include <tiffio.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace testing_support {
namespace {

// Keeps the low 16 bits only; a larger value is cut without notice.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Samples packed at `bits` a sample, the first in the high bits of a byte;
// 16-bit samples in the machine's order, as libtiff takes them.
void PackSamples(const uint16_t* values, size_t count, int bits, std::vector<uint8_t>& out) {
  if (bits == 16) {
    const size_t at = out.size();
    out.resize(at + count * 2);
    std::copy_n(reinterpret_cast<const uint8_t*>(values), count * 2, out.data() + at);
    return;
  }
  uint32_t acc = 0;
  int filled = 0;
  for (size_t i = 0; i < count; ++i) {
    // Older bits pile up above the `filled` ones and are dropped by the cast. Each value must fit
    // in `bits`, or it would spill into the sample before it. Two 12-bit samples 0xABC and 0x123
    // come out as AB C1 23.
    acc = acc << bits | values[i];
    filled += bits;
    while (filled >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (filled - 8)));
      filled -= 8;
    }
  }
  // Pads the last byte with zeros on the right: 1, 0, 1 at one bit each gives 0xA0. Each call
  // starts on a new byte, so callers that need byte-aligned rows pack one row a call.
  if (filled > 0) out.push_back(static_cast<uint8_t>(acc << (8 - filled)));
}

int Colours(TiffPicture::Colour colour) {
  return colour == TiffPicture::Colour::kRgb ? 3 : colour == TiffPicture::Colour::kCmyk ? 4 : 1;
}

}  // namespace

void WriteTiff(const std::string& path, const TiffPicture& p) {
  // libtiff's mode letters: "w8b" is a big-endian BigTIFF, "wl" a little-endian classic file.
  const std::string mode = std::string("w") + (p.big_tiff ? "8" : "") + (p.big_endian ? "b" : "l");
  TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
  if (tif == nullptr) throw std::runtime_error("cannot write " + path);
  const int spp = Colours(p.colour) + (p.alpha != TiffPicture::Alpha::kNone ? 1 : 0);
  // RGB with alpha has 4 samples a pixel: 4 planes of 1 sample when planar, else 1 plane of 4.
  const int planes = p.planar ? spp : 1;
  const int per_plane = p.planar ? 1 : spp;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(p.bits));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(spp));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<uint16_t>(p.compression));
  // Indexed by the value of Colour, so the order here must follow that enum.
  static const uint16_t kPhotometric[] = {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_RGB,
                                          PHOTOMETRIC_PALETTE, PHOTOMETRIC_SEPARATED};
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kPhotometric[static_cast<int>(p.colour)]);
  // The quality and colour mode belong to libtiff's JPEG codec and exist only once the compression
  // is set. The samples handed over stay RGB; libtiff converts them to the YCbCr that the file
  // declares.
  if (p.compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (p.alpha != TiffPicture::Alpha::kNone) {
    const uint16_t type = p.alpha == TiffPicture::Alpha::kAssociated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &type);
  }
  std::vector<uint16_t> map[3];
  if (p.colour == TiffPicture::Colour::kPalette) {
    // A colour map has 2^bits entries a channel whatever the palette's size: with 8 bits and 10
    // colours, the other 246 stay black. Colours beyond the map are left out.
    for (auto& m : map) m.assign(size_t{1} << p.bits, 0);
    for (size_t i = 0; i < p.palette.size() && i < map[0].size(); ++i)
      for (int c = 0; c < 3; ++c) map[c][i] = p.palette[i][static_cast<size_t>(c)];
    TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  if (p.colour == TiffPicture::Colour::kCmyk) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  if (!p.icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(p.icc.size()), p.icc.data());

  // The values of plane `plane` for pixels [x0, x1) of row y (zeros outside
  // the image, as tiles at the edges have).
  auto row_values = [&](int plane, int y, int x0, int x1) {
    std::vector<uint16_t> values;
    for (int x = x0; x < x1; ++x)
      for (int s = 0; s < per_plane; ++s) {
        const int sample = p.planar ? plane : s;
        // The source samples are interleaved even for a planar file. With width 10 and 3 samples a
        // pixel, sample 1 of pixel (2, 1) is at (10 + 2) * 3 + 1 = 37.
        values.push_back(x < p.width && y < p.height ? p.samples[(static_cast<size_t>(y) * p.width + x) * spp + sample]
                                                     : 0);
      }
    return values;
  };
  // Tiles are written whole, also at the edges: at width 20 with tiles of 16, the second holds 4
  // real columns and 12 of zeros.
  if (p.tile > 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(p.tile));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(p.tile));
    for (int plane = 0; plane < planes; ++plane)
      for (int ty = 0; ty < p.height; ty += p.tile)
        for (int tx = 0; tx < p.width; tx += p.tile) {
          std::vector<uint8_t> data;
          for (int y = ty; y < ty + p.tile; ++y) {
            const std::vector<uint16_t> values = row_values(plane, y, tx, tx + p.tile);
            PackSamples(values.data(), values.size(), p.bits, data);
          }
          TIFFWriteEncodedTile(tif,
                               TIFFComputeTile(tif, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0,
                                               static_cast<uint16_t>(plane)),
                               data.data(), static_cast<tmsize_t>(data.size()));
        }
  } else {
    // A JPEG strip must hold whole rows of coding blocks, which are 16 lines high with libtiff's
    // default chroma subsampling. Otherwise libtiff picks the height.
    const uint32_t rows = p.rows_per_strip > 0                ? static_cast<uint32_t>(p.rows_per_strip)
                          : p.compression == COMPRESSION_JPEG ? 16
                                                              : TIFFDefaultStripSize(tif, 0);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    // Rounds up: 20 rows in strips of 16 make 2 strips, and the last is cut to 4 rows by the min
    // below, as strips are not padded.
    const uint32_t strips = (static_cast<uint32_t>(p.height) + rows - 1) / rows;
    for (int plane = 0; plane < planes; ++plane)
      for (uint32_t s = 0; s < strips; ++s) {
        std::vector<uint8_t> data;
        for (uint32_t y = s * rows; y < std::min((s + 1) * rows, static_cast<uint32_t>(p.height)); ++y) {
          const std::vector<uint16_t> values = row_values(plane, static_cast<int>(y), 0, p.width);
          PackSamples(values.data(), values.size(), p.bits, data);
        }
        // Strips are numbered plane after plane: with 2 strips a plane, plane 1 starts at strip 2.
        TIFFWriteEncodedStrip(tif, static_cast<uint32_t>(plane) * strips + s, data.data(),
                              static_cast<tmsize_t>(data.size()));
      }
  }
  // The directory of tags is written at the close, so the file cannot be read before it.
  TIFFClose(tif);
}

// A tag given again replaces the earlier entry, so a test can call GreyHeader and then change one
// field.
void HandTiff::Tag(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values) {
  for (Entry& e : entries_)
    if (e.tag == tag) return (void)(e = Entry{tag, type, values});
  entries_.push_back({tag, type, values});
}

// Appends without looking for the same tag, so it can add a duplicate. Bytes writes the count and
// offset as given, with no values behind them.
void HandTiff::Claim(uint16_t tag, uint16_t type, uint32_t count, uint32_t offset) {
  entries_.push_back({tag, type, {}, count, offset});
}

void HandTiff::GreyHeader(uint32_t width, uint32_t height, int bits, int compression, uint32_t rows_per_strip) {
  Tag(256, 4, {width});
  Tag(257, 4, {height});
  Tag(258, 3, {static_cast<uint32_t>(bits)});
  Tag(259, 3, {static_cast<uint32_t>(compression)});
  Tag(262, 3, {1});
  Tag(277, 3, {1});
  Tag(278, 4, {rows_per_strip});
}

// The shift is added only to the offset written for this strip; the data itself stays in its
// place.
void HandTiff::Strip(const std::string& data, int64_t offset_shift) {
  strips_.push_back(data);
  shifts_.push_back(offset_shift);
}

std::string HandTiff::Bytes() const {
  // Works on a copy, so the strip tags added below do not pile up from one call to the next.
  std::vector<Entry> entries = entries_;
  if (!strips_.empty()) {
    // Zeros for now: the layout depends on how many offsets there are, not on their values.
    entries.push_back({273, 4, std::vector<uint32_t>(strips_.size())});
    std::vector<uint32_t> counts;
    for (const std::string& s : strips_) counts.push_back(static_cast<uint32_t>(s.size()));
    entries.push_back({279, 4, counts});
  }
  // TIFF wants the entries in ascending order of tag, whatever the order of the calls.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  auto size_of = [](const Entry& e) { return e.values.size() * (e.type == 3 ? 2 : 4); };
  // File header, entry count, 12 bytes an entry and the offset of the next directory. GreyHeader
  // and two strips make 9 entries, so this is 122; the two strip tables take 8 bytes each outside
  // it, and the first strip starts at 138.
  const size_t ifd_end = 8 + 2 + 12 * entries.size() + 4;
  size_t extra = 0;
  for (const Entry& e : entries)
    if (size_of(e) > 4) extra += size_of(e);
  // The strips' offsets, now that the layout is known.
  size_t at = ifd_end + extra;
  for (Entry& e : entries)
    if (e.tag == 273)
      for (size_t i = 0; i < strips_.size(); ++i) {
        e.values[i] = static_cast<uint32_t>(static_cast<int64_t>(at) + shifts_[i]);
        at += strips_[i].size();
      }
  // The length is given because the string holds a zero byte, at which a plain literal would end.
  std::string out = std::string("II*\0", 4);
  Put32(out, 8);
  Put16(out, static_cast<uint32_t>(entries.size()));
  std::string data;
  for (const Entry& e : entries) {
    Put16(out, e.tag);
    Put16(out, e.type);
    // Only a claim with a count above 0 comes here; the rest are written from their values.
    if (e.claimed > 0) {
      Put32(out, e.claimed);
      Put32(out, e.offset);
      continue;
    }
    Put32(out, static_cast<uint32_t>(e.values.size()));
    std::string value;
    for (uint32_t v : e.values) e.type == 3 ? Put16(value, v) : Put32(value, v);
    // Up to 4 bytes sit in the entry itself, from the left: a short of 1 becomes 01 00 00 00.
    if (value.size() <= 4) {
      value.resize(4, '\0');
      out += value;
    } else {
      // The values go out in the order of the entries, right after the directory, which fills
      // exactly the space set aside as `extra`.
      Put32(out, static_cast<uint32_t>(ifd_end + data.size()));
      data += value;
    }
  }
  Put32(out, 0);
  out += data;
  for (const std::string& s : strips_) out += s;
  return out;
}

std::string EncodeRle(const BmpPicture& p) {
  const bool rle4 = p.compression == 2;
  std::string out;
  for (int r = 0; r < p.height; ++r) {
    const int y = p.top_down ? r : p.height - 1 - r;
    const uint32_t* row = &p.pixels[static_cast<size_t>(y) * p.width];
    for (int x = 0; x < p.width;) {
      int run = 1;
      while (x + run < p.width && run < 255 && row[x + run] == row[x]) ++run;
      int literal = 0;
      // Counts pixels that differ from their right neighbour, and so stops before a pixel that
      // starts a run. In 1 2 3 3 3 it counts 2.
      while (run == 1 && x + literal < p.width && literal < 255 &&
             (x + literal + 1 >= p.width || row[x + literal] != row[x + literal + 1]))
        ++literal;
      // After a zero byte, counts 0, 1 and 2 mean end of line, end of bitmap and a jump, so a
      // literal needs at least 3 pixels. Shorter ones go out as runs of 1.
      if (run == 1 && literal >= 3) {
        out += '\0';
        out += static_cast<char>(literal);
        std::string bytes;
        for (int i = 0; i < literal; ++i) {
          if (!rle4)
            bytes += static_cast<char>(row[x + i]);
          else if (i % 2 == 0)
            bytes += static_cast<char>(row[x + i] << 4);
          else
            bytes.back() = static_cast<char>(bytes.back() | row[x + i]);
        }
        // Literals are padded to an even number of bytes: 3 pixels take 4 bytes in RLE8, but 2 in
        // RLE4 and no padding.
        if (bytes.size() % 2) bytes += '\0';
        out += bytes;
        x += literal;
      } else {
        out += static_cast<char>(run);
        // In RLE4 a run alternates between the two halves of the byte, so both hold the same
        // colour: 5 becomes 0x55.
        out += static_cast<char>(rle4 ? (row[x] << 4 | row[x]) : row[x]);
        x += run;
      }
    }
    out += std::string("\0\0", 2);
  }
  return out + std::string("\0\1", 2);
}

std::string EncodeBmp(const BmpPicture& p) {
  using Header = BmpPicture::Header;
  std::string info;
  const bool core = p.header == Header::kCore;
  if (core) {
    Put32(info, 12);
    Put16(info, static_cast<uint32_t>(p.width));
    Put16(info, static_cast<uint32_t>(p.height));
    Put16(info, 1);
    Put16(info, static_cast<uint32_t>(p.bits));
  } else {
    // The sizes must agree with the fields appended below: 40 bytes, then 16 of masks, 4 of colour
    // space and 48 of end points and gamma make 108, and 16 more make 124.
    const uint32_t size = p.header == Header::kOs2    ? 64
                          : p.header == Header::kInfo ? 40
                          : p.header == Header::kV4   ? 108
                                                      : 124;
    Put32(info, size);
    Put32(info, static_cast<uint32_t>(p.width));
    // A negative height marks rows stored from the top.
    Put32(info, static_cast<uint32_t>(p.top_down ? -p.height : p.height));
    Put16(info, 1);
    Put16(info, static_cast<uint32_t>(p.bits));
    Put32(info, p.compression);
    Put32(info, 0);
    Put32(info, 2835);
    Put32(info, 2835);
    Put32(info, p.colours_used);
    Put32(info, 0);
    if (p.header == Header::kV4 || p.header == Header::kV5) {
      for (uint32_t m : p.masks) Put32(info, m);
      Put32(info, p.icc.empty() ? 0x73524742 : 0x4D424544);  // 'sRGB' or 'MBED'
      info.append(48, '\0');                                 // end points, gamma
    }
    if (p.header == Header::kV5) info.append(16, '\0');  // intent, profile offset and size, reserved
    // Fills the OS/2 header from 40 to 64 bytes; the others already have their size.
    info.resize(size, '\0');
    // The 40-byte header has no room for masks, so with bit fields they follow it. They count in
    // info.size() and so move the pixels' offset by 12.
    if (p.header == Header::kInfo && p.compression == 3)
      for (int i = 0; i < 3; ++i) Put32(info, p.masks[static_cast<size_t>(i)]);
  }
  std::string palette;
  // Colours are stored blue first, in 4 bytes each, or 3 after the core header.
  for (const auto& c : p.palette) {
    palette += static_cast<char>(c[2]);
    palette += static_cast<char>(c[1]);
    palette += static_cast<char>(c[0]);
    if (!core) palette += '\0';
  }
  std::string pixels;
  if (p.compression == 1 || p.compression == 2) {
    // A stream given by the caller is used as it stands, so it need not match the pixels.
    pixels = p.rle.empty() ? EncodeRle(p) : p.rle;
  } else {
    for (int r = 0; r < p.height; ++r) {
      const int y = p.top_down ? r : p.height - 1 - r;
      std::string row;
      if (p.bits <= 8) {
        std::vector<uint16_t> values;
        for (int x = 0; x < p.width; ++x)
          values.push_back(static_cast<uint16_t>(p.pixels[static_cast<size_t>(y) * p.width + x]));
        std::vector<uint8_t> packed;
        PackSamples(values.data(), values.size(), p.bits, packed);
        row.assign(packed.begin(), packed.end());
      } else {
        for (int x = 0; x < p.width; ++x) {
          const uint32_t v = p.pixels[static_cast<size_t>(y) * p.width + x];
          // The low byte goes first at each depth: 0x332211 at 24 bits is written 11 22 33.
          if (p.bits == 16)
            Put16(row, v);
          else if (p.bits == 32)
            Put32(row, v);
          else
            row += std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                               static_cast<char>(v >> 16)};
        }
      }
      // Rows fill whole groups of 4 bytes: 3 pixels of 24 bits take 9 bytes, padded to 12.
      row.resize((row.size() + 3) / 4 * 4, '\0');
      pixels += row;
    }
  }
  const uint32_t data_at = static_cast<uint32_t>(14 + info.size() + palette.size());
  if (p.header == Header::kV5 && !p.icc.empty()) {
    // The profile follows the pixels; its offset counts from the header.
    const uint32_t profile_at = static_cast<uint32_t>(info.size() + palette.size() + pixels.size());
    // Patched in only now because the offset depends on the size of the pixels. Bytes 112 to 119
    // hold the offset and the size, and the last 4 are kept.
    std::string v5 = info.substr(0, 112);
    Put32(v5, profile_at);
    Put32(v5, static_cast<uint32_t>(p.icc.size()));
    info = v5 + info.substr(120);
  }
  std::string file = "BM";
  Put32(file, static_cast<uint32_t>(data_at + pixels.size() + p.icc.size()));
  Put32(file, 0);
  Put32(file, data_at);
  file += info + palette + pixels;
  if (p.header == Header::kV5) file += p.icc;
  return file;
}

}  // namespace testing_support
