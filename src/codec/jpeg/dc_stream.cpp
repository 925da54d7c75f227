#include "codec/jpeg/dc_stream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

#include "codec/jpeg/entropy/bit_reader.h"
#include "codec/jpeg/entropy/block_decoders.h"
#include "codec/jpeg/entropy/huffman_lookup.h"
#include "codec/jpeg/syntax/huffman_tables.h"
#include "codec/jpeg/syntax/markers.h"
#include "codec/jpeg/syntax/mcu_geometry.h"
#include "codec/jpeg/syntax/scan_rules.h"
#include "codec/jpeg/syntax/segments.h"
#include "sys/interrupt.h"

namespace pixtrim::jpeg {
namespace {

// A DC scan's entropy-coded data in memory, then an end-of-image marker
// (past which the bit reader feeds zeros and a read that uses them fails),
// then nothing; a scan found irregular throws DcScanIrregular.
struct DcScanIrregular {};
struct MemoryFeed {
  Feed base;  // first: a Feed* is this feed's address
  const uint8_t* data;
  const uint8_t* end;
  bool data_given = false, marker_given = false;
  uint8_t marker[2] = {0xFF, static_cast<uint8_t>(kEoi)};
};

void MemoryRefill(Feed* feed, const uint8_t** pos, const uint8_t** end) {
  auto* f = reinterpret_cast<MemoryFeed*>(feed);
  if (!f->data_given && f->data < f->end) {
    f->data_given = true;
    *pos = f->data;
    *end = f->end;
    return;
  }
  if (!f->marker_given) {
    f->marker_given = true;
    *pos = f->marker;
    *end = f->marker + 2;
    return;
  }
  Fail(feed, "the data ended inside a scan");
}

void MemoryFail(Feed*, const char*) { throw DcScanIrregular{}; }

// Huffman-coded bits into a JPEG stream: FF bytes stuffed, the last byte
// padded with ones.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Put(uint32_t value, int count) {
    buffer_ = buffer_ << count | (value & ((uint32_t{1} << count) - 1));
    count_ += count;
    while (count_ >= 8) {
      count_ -= 8;
      const auto byte = static_cast<uint8_t>(buffer_ >> count_);
      out_.push_back(byte);
      if (byte == 0xFF) out_.push_back(0);
    }
  }
  void Finish() {
    if (count_ > 0) Put(0x7F, 8 - count_);
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t buffer_ = 0;
  int count_ = 0;
};

struct Component {
  int id = 0, h = 1, v = 1, quant_slot = 0;
  size_t columns = 0, rows = 0;            // of the DC array: whole MCUs
  size_t real_columns = 0, real_rows = 0;  // blocks of the component's own area
  std::vector<JCOEF> dc;
  int shift = -1;  // the bit the DC terms are known down to; -1 before the first DC scan
  bool quant_wide = false;
  std::array<uint16_t, 64> quant{};  // as libjpeg latches it at the component's first scan
};

struct QuantSlot {
  bool defined = false, wide = false;
  std::array<uint16_t, 64> values{};
};

class DcStreamBuilder {
 public:
  DcStreamBuilder(const uint8_t* data, size_t size, const JpegLayout& layout)
      : data_(data), size_(size), layout_(layout) {}

  std::vector<uint8_t> Run() {
    if (!layout_.progressive || layout_.arithmetic || !layout_.complete || layout_.scans.empty()) return {};
    if (size_ < 2 || data_[0] != 0xFF || data_[1] != kSoi || !SetUpFrame()) return {};
    uint64_t pos = 2;
    for (const JpegScan& scan : layout_.scans) {
      if (!ReadSegments(pos, scan.begin) || !ReadScan(scan)) return {};
      pos = scan.end;
    }
    // What follows the last DC scan is read by libjpeg too (the AC scans are
    // the layout's to vouch for): a second frame, a table it refuses there
    // would end the decode of every scan.
    if (!ReadSegments(pos, size_)) return {};
    for (const Component& c : components_)
      if (c.shift != 0) return {};  // a DC term left short of full precision
    return Write();
  }

 private:
  // The segments between two scans (or before the first, or after the last
  // up to the end of the image), each right where the last one ended:
  // tables, restart interval, the frame; APPn and COM passed over; anything
  // else is not for this rewrite.
  bool ReadSegments(uint64_t pos, uint64_t end) {
    ByteReader reader(data_, end);
    reader.Seek(pos);
    Segment found;
    while (reader.Position() < end) {
      if (!NextSegment(reader, Between::kNothing, &found)) return false;
      if (found.marker == kEoi) return true;
      if (found.length == 0) return false;
      const uint64_t payload = reader.Position();
      if (payload + found.length - 2 > end) return false;
      const uint8_t* segment = data_ + payload;
      const size_t bytes = found.length - 2;
      reader.Seek(payload + bytes);
      bool ok = true;
      if (found.marker == kDqt)
        ok = ReadQuantTables(segment, bytes);
      else if (found.marker == kDht)
        ok = ReadHuffmanTables(segment, bytes);
      else if (found.marker == kDri && bytes == 2)
        restart_interval_ = Be16(segment);
      else if (found.marker == kSof2 && !frame_seen_)
        frame_seen_ = true;  // the layout's frame, read by SetUpFrame
      else
        ok = IsMetadata(found.marker);
      if (!ok) return false;
    }
    return true;
  }

  bool ReadQuantTables(const uint8_t* p, size_t bytes) {
    while (bytes > 0) {
      const int precision = p[0] >> 4, slot = p[0] & 15;
      const size_t need = 1 + 64 * (precision ? 2 : 1);
      if (precision > 1 || slot > 3 || bytes < need) return false;
      QuantSlot& q = quant_[static_cast<size_t>(slot)];
      q.defined = true;
      q.wide = precision == 1;
      for (int k = 0; k < 64; ++k) q.values[k] = precision ? static_cast<uint16_t>(Be16(p + 1 + 2 * k)) : p[1 + k];
      p += need;
      bytes -= need;
    }
    return true;
  }

  // The DC tables, as libjpeg would build them; the AC tables belong to the
  // scans left out.
  bool ReadHuffmanTables(const uint8_t* p, size_t bytes) {
    bool ok = true;
    const bool read = ReadHuffmanSegment(p, bytes, [this, &ok](const HuffmanDefinition& table) {
      if (!ok || table.ac) return;
      const auto slot = static_cast<size_t>(table.slot);
      dc_defined_[slot] = false;
      ok = DcSymbols(table.symbols, table.symbol_count) && BuildLookup(table.counts, table.symbols, dc_tables_[slot]);
      dc_defined_[slot] = ok;
    });
    return read && ok;
  }

  // The frame as the layout read it: 8-bit samples, 1 to 4 components of
  // sampling factors 1 to 4 and distinct ids, the size the layout has.
  bool SetUpFrame() {
    const size_t count = layout_.components.size();
    if (!layout_.has_frame || layout_.frame_marker != kSof2 || layout_.precision != 8) return false;
    if (count < 1 || count > 4 || layout_.width == 0 || layout_.height == 0) return false;
    width_ = layout_.width;
    height_ = layout_.height;
    for (const JpegFrameComponent& frame : layout_.components) {
      Component c;
      c.id = frame.id;
      c.h = frame.h;
      c.v = frame.v;
      c.quant_slot = frame.quant_slot;
      if (!frame.sampling_in_range || c.quant_slot > 3) return false;
      for (const Component& other : components_)
        if (other.id == c.id) return false;
      components_.push_back(c);
    }
    const McuGeometry geometry(width_, height_, components_);
    mcu_columns_ = geometry.mcu_columns;
    mcu_rows_ = geometry.mcu_rows;
    int blocks_in_mcu = 0;
    for (Component& c : components_) {
      c.real_columns = geometry.BlockColumns(c.h);
      c.real_rows = geometry.BlockRows(c.v);
      // A lone component is coded block by block; several, MCU by MCU.
      c.columns = count == 1 ? c.real_columns : mcu_columns_ * size_t(c.h);
      c.rows = count == 1 ? c.real_rows : mcu_rows_ * size_t(c.v);
      c.dc.assign(c.columns * c.rows, 0);
      blocks_in_mcu += c.h * c.v;
    }
    // The baseline stream is one interleaved scan, so the MCU must fit.
    return count == 1 || blocks_in_mcu <= kMaxBlocksInMcu;
  }

  // One scan: a DC scan is decoded into the DC terms; an AC scan (of one
  // component, as a progressive file must have it) is only checked to come
  // after its component's first DC scan.
  bool ReadScan(const JpegScan& scan) {
    const uint8_t* p = data_ + scan.begin;
    const size_t count = scan.components.size();
    if (!frame_seen_ || !scan.header_exact || count < 1 || count > 4) return false;
    const unsigned length = Be16(p + 2);
    std::vector<size_t> members;
    std::vector<int> tables;
    for (size_t i = 0; i < count; ++i) {
      const auto index = static_cast<size_t>(scan.components[i]);
      if (std::find(members.begin(), members.end(), index) != members.end()) return false;
      members.push_back(index);
      tables.push_back(scan.dc_tables[i]);
    }
    const int ss = scan.ss, se = scan.se, ah = scan.ah, al = scan.al;
    if (ss != 0) return count == 1 && ss <= se && se <= 63 && components_[members[0]].shift >= 0;
    if (ScanParametersRefused(ss, se, ah, al, static_cast<int>(count))) return false;
    if (count > 1) {
      int blocks = 0;
      for (size_t m : members) blocks += components_[m].h * components_[m].v;
      if (blocks > kMaxBlocksInMcu) return false;
    }
    for (size_t i = 0; i < count; ++i) {
      Component& c = components_[members[i]];
      if (ah == 0) {
        if (c.shift >= 0 || tables[i] >= kHuffmanTables || !dc_defined_[static_cast<size_t>(tables[i])]) return false;
        const QuantSlot& q = quant_[static_cast<size_t>(c.quant_slot)];
        if (!q.defined) return false;
        c.quant = q.values;
        c.quant_wide = q.wide;
      } else if (c.shift != ah) {
        return false;
      }
      c.shift = al;
    }
    return DecodeDc(p + 2 + length, data_ + scan.end, members, tables, ah, al);
  }

  // Calls `mcu(blocks, member, index)` for every MCU of a scan of
  // `members`, in the scan's order (block b of the MCU is block index[b] of
  // member member[b]), and `restart()` where each restart interval ends.
  // Control-C ends it between rows, as a failure.
  template <class Mcu, class Restart>
  bool ForEachMcu(const std::vector<size_t>& members, unsigned interval, Mcu mcu, Restart restart) {
    int member[kMaxBlocksInMcu] = {};
    size_t index[kMaxBlocksInMcu] = {};
    size_t units = 0;
    if (members.size() == 1) {
      const Component& c = components_[members[0]];
      for (size_t y = 0; y < c.real_rows; ++y) {
        if (StopRequested()) return false;
        for (size_t x = 0; x < c.real_columns; ++x) {
          if (interval != 0 && units > 0 && units % interval == 0 && !restart()) return false;
          ++units;
          index[0] = y * c.columns + x;
          if (!mcu(1, member, index)) return false;
        }
      }
      return true;
    }
    for (size_t my = 0; my < mcu_rows_; ++my) {
      if (StopRequested()) return false;
      for (size_t mx = 0; mx < mcu_columns_; ++mx) {
        if (interval != 0 && units > 0 && units % interval == 0 && !restart()) return false;
        ++units;
        int b = 0;
        for (size_t m = 0; m < members.size(); ++m) {
          const Component& c = components_[members[m]];
          for (int by = 0; by < c.v; ++by)
            for (int bx = 0; bx < c.h; ++bx, ++b) {
              member[b] = static_cast<int>(m);
              index[b] = (my * size_t(c.v) + size_t(by)) * c.columns + mx * size_t(c.h) + size_t(bx);
            }
        }
        if (!mcu(b, member, index)) return false;
      }
    }
    return true;
  }

  // The scan's data, [begin, end), decoded by the entropy decoder's DC
  // decoders (entropy/block_decoders.h) into the DC terms: a first scan
  // adds each difference to the component's running DC and keeps it shifted
  // left by Al (in a 16-bit coefficient); a refinement scan sets bit Al
  // where its bit is one. The data may end with bytes the scan does not
  // use, as libjpeg allows.
  bool DecodeDc(const uint8_t* begin, const uint8_t* end, const std::vector<size_t>& members,
                const std::vector<int>& tables, int ah, int al) {
    MemoryFeed feed{Feed{MemoryRefill, MemoryFail}, begin, end};
    Reader r;
    r.feed = &feed.base;
    ScanState s;
    s.al = al;
    for (size_t m = 0; m < members.size(); ++m) s.dc[m] = &dc_tables_[static_cast<size_t>(tables[m])];
    int restarts = 0;
    auto restart = [&] {
      TakeRestartMarker(r, s, restarts++ % 8);
      return true;
    };
    auto mcu = [&](int blocks, const int* member, const size_t* index) {
      JCOEF* at[kMaxBlocksInMcu];
      for (int b = 0; b < blocks; ++b) at[b] = &components_[members[static_cast<size_t>(member[b])]].dc[index[b]];
      auto dc = [&at](int b) -> JCOEF& { return *at[b]; };
      if (ah != 0)
        DcRefineMcu(s, r, dc, blocks);
      else
        DcFirstMcu(s, r, dc, blocks, member);
      CheckDataNotOverrun(r);
      return true;
    };
    try {
      return ForEachMcu(members, restart_interval_, mcu, restart);
    } catch (const DcScanIrregular&) {
      return false;
    }
  }

  // The baseline stream: the frame and its quantisation tables, a DC table
  // of 4-bit codes for differences of up to 15 bits and a 5-bit one for
  // 15-bit ones, an AC table whose only code is end-of-block, then one scan.
  std::vector<uint8_t> Write() {
    std::vector<uint8_t> out = {0xFF, kSoi};
    auto segment = [&out](uint8_t marker, const std::vector<uint8_t>& body) {
      const size_t length = body.size() + 2;
      out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)});
      out.insert(out.end(), body.begin(), body.end());
    };
    std::vector<uint8_t> body;
    for (size_t i = 0; i < components_.size(); ++i) {
      const Component& c = components_[i];
      body.push_back(static_cast<uint8_t>((c.quant_wide ? 0x10 : 0) | i));
      for (uint16_t q : c.quant) {
        if (c.quant_wide) body.push_back(static_cast<uint8_t>(q >> 8));
        body.push_back(static_cast<uint8_t>(q & 0xFF));
      }
    }
    segment(kDqt, body);
    body = {8,
            static_cast<uint8_t>(height_ >> 8),
            static_cast<uint8_t>(height_ & 0xFF),
            static_cast<uint8_t>(width_ >> 8),
            static_cast<uint8_t>(width_ & 0xFF),
            static_cast<uint8_t>(components_.size())};
    for (size_t i = 0; i < components_.size(); ++i) {
      const Component& c = components_[i];
      body.insert(body.end(),
                  {static_cast<uint8_t>(c.id), static_cast<uint8_t>(c.h << 4 | c.v), static_cast<uint8_t>(i)});
    }
    segment(kSof0, body);
    body = {0x00, 0, 0, 0, 15, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t s = 0; s <= 15; ++s) body.push_back(s);
    body.insert(body.end(), {0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
    segment(kDht, body);
    body = {static_cast<uint8_t>(components_.size())};
    for (const Component& c : components_) body.insert(body.end(), {static_cast<uint8_t>(c.id), 0x00});
    body.insert(body.end(), {0, 63, 0});
    segment(kSos, body);

    std::vector<size_t> members(components_.size());
    size_t blocks = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      members[i] = i;
      blocks += components_[i].dc.size();
    }
    out.reserve(out.size() + blocks * 3 / 2 + 2);  // about 10 bits a block
    std::vector<int32_t> previous(members.size(), 0);
    BitWriter bits(out);
    bool fits = true;
    auto block = [&](size_t m, size_t index) {
      const int32_t dc = components_[m].dc[index];
      const int32_t diff = dc - previous[m];
      previous[m] = dc;
      const uint32_t magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
      const int s = std::bit_width(magnitude);
      if (s > 15) return fits = false;
      if (s < 15)
        bits.Put(static_cast<uint32_t>(s), 4);
      else
        bits.Put(0x1E, 5);
      if (s > 0) bits.Put(static_cast<uint32_t>(diff < 0 ? diff + (1 << s) - 1 : diff), s);
      bits.Put(0, 1);  // end of block
      return true;
    };
    auto mcu = [&block](int blocks, const int* member, const size_t* index) {
      for (int b = 0; b < blocks; ++b)
        if (!block(static_cast<size_t>(member[b]), index[b])) return false;
      return true;
    };
    if (!ForEachMcu(members, 0, mcu, [] { return true; }) || !fits) return {};
    bits.Finish();
    out.insert(out.end(), {0xFF, kEoi});
    return out;
  }

  const uint8_t* data_;
  size_t size_;
  const JpegLayout& layout_;
  std::vector<Component> components_;
  std::array<QuantSlot, 4> quant_{};
  std::array<HuffmanLookup, kHuffmanTables> dc_tables_{};
  std::array<bool, kHuffmanTables> dc_defined_{};
  unsigned restart_interval_ = 0;
  size_t width_ = 0, height_ = 0;
  bool frame_seen_ = false;  // the walk between scans has passed the frame
  size_t mcu_columns_ = 0, mcu_rows_ = 0;
};

}  // namespace

std::vector<uint8_t> DcOnlyBaseline(const uint8_t* data, size_t size, const JpegLayout& layout) {
  return DcStreamBuilder(data, size, layout).Run();
}

}  // namespace pixtrim::jpeg
