#include "codec/jpeg/dc_stream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

#include "codec/jpeg/segments.h"
#include "sys/interrupt.h"

namespace pixtrim {
namespace {

using jpeg::Be16;
using jpeg::CeilDiv;
constexpr uint8_t kSoi = jpeg::kSoi, kEoi = jpeg::kEoi, kSos = jpeg::kSos, kDqt = jpeg::kDqt, kDht = jpeg::kDht,
                  kDri = jpeg::kDri, kSof0 = jpeg::kSof0, kSof2 = jpeg::kSof2, kRst0 = jpeg::kRst0;
// libjpeg's limits: blocks in an interleaved scan's MCU, and the precision a
// DC term can be sent at.
constexpr int kMaxBlocksInMcu = 10;
constexpr int kMaxDcShift = 13;


// The entropy-coded data of one scan. FF 00 is a data FF; where a marker or
// the end comes, zero bits follow, and consuming any of them makes the read
// fail (libjpeg would warn and make up the rest).
class BitReader {
 public:
  BitReader(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

  // The next `n` bits (1 to 16), left in the reader.
  uint32_t Peek(int n) {
    if (count_ < n) Refill();
    return static_cast<uint32_t>(buffer_ >> (64 - n));
  }
  void Skip(int n) {
    buffer_ <<= n;
    count_ -= n;
  }
  uint32_t Bits(int n) {
    const uint32_t value = Peek(n);
    Skip(n);
    return value;
  }
  bool ok() const { return count_ >= zeros_; }

  // Where a restart interval ends: what is left of the byte is padding, then
  // comes the marker RST`number` (fill bytes before it allowed).
  bool Restart(int number) {
    if (count_ - zeros_ >= 8) return false;  // data left over in the interval
    while (end_ - p_ >= 2 && p_[0] == 0xFF && p_[1] == 0xFF) ++p_;
    if (end_ - p_ < 2 || p_[0] != 0xFF || p_[1] != kRst0 + number) return false;
    p_ += 2;
    buffer_ = 0;
    count_ = zeros_ = 0;
    return true;
  }

 private:
  void Refill() {
    while (count_ <= 56) {
      uint64_t byte = 0;
      if (p_ < end_ && *p_ != 0xFF) {
        byte = *p_++;
      } else if (end_ - p_ >= 2 && p_[1] == 0) {
        byte = 0xFF;
        p_ += 2;
      } else {
        zeros_ += 8;
      }
      buffer_ |= byte << (56 - count_);
      count_ += 8;
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t buffer_ = 0;  // the next bits, from the top
  int count_ = 0;        // bits in buffer_
  int zeros_ = 0;        // of which made up past the data
};

// A DC Huffman table as libjpeg accepts it (jdhuff.c: at most 256 codes,
// none past its length's room, symbols 0 to 15). Codes of up to 9 bits are
// looked up at once, longer ones bit by bit.
class HuffmanTable {
 public:
  // From a DHT segment's 16 counts and the symbols that follow them.
  bool Define(const uint8_t* counts, const uint8_t* symbols) {
    defined_ = false;
    size_t total = 0;
    int32_t code = 0;
    lookup_.fill(0);
    for (int length = 1; length <= 16; ++length) {
      const int count = counts[length - 1];
      // No more codes than the length has room for, and its all-ones code
      // left free, as libjpeg demands.
      if (total + static_cast<size_t>(count) > 256 || (count > 0 && code + count >= (1 << length))) return false;
      offset_[length] = static_cast<int32_t>(total) - code;
      max_code_[length] = count == 0 ? -1 : code + count - 1;
      for (int i = 0; i < count && length <= kLookupBits; ++i) {
        const int first = (code + i) << (kLookupBits - length);
        for (int j = 0; j < 1 << (kLookupBits - length); ++j)
          lookup_[static_cast<size_t>(first + j)] = static_cast<uint16_t>(length << 8 | symbols[total + static_cast<size_t>(i)]);
      }
      total += static_cast<size_t>(count);
      code = (code + count) << 1;
    }
    symbols_.assign(symbols, symbols + total);
    for (uint8_t s : symbols_)
      if (s > 15) return false;
    defined_ = true;
    return true;
  }
  bool defined() const { return defined_; }

  // The next symbol, or -1 for a code the table does not have.
  int Decode(BitReader& bits) const {
    const uint16_t entry = lookup_[bits.Peek(kLookupBits)];
    if (entry != 0) {
      bits.Skip(entry >> 8);
      return entry & 0xFF;
    }
    const uint32_t next = bits.Peek(16);
    for (int length = kLookupBits + 1; length <= 16; ++length) {
      const auto code = static_cast<int32_t>(next >> (16 - length));
      if (code <= max_code_[length]) {
        bits.Skip(length);
        return symbols_[static_cast<size_t>(offset_[length] + code)];
      }
    }
    return -1;
  }

 private:
  static constexpr int kLookupBits = 9;
  bool defined_ = false;
  int32_t max_code_[17] = {};
  int32_t offset_[17] = {};
  std::array<uint16_t, 1 << kLookupBits> lookup_{};  // length << 8 | symbol; 0 for longer codes
  std::vector<uint8_t> symbols_;
};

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
  size_t columns = 0, rows = 0;          // of the DC array: whole MCUs
  size_t real_columns = 0, real_rows = 0;  // blocks of the component's own area
  std::vector<int16_t> dc;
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
  DcStreamBuilder(const uint8_t* data, size_t size, const JpegLayout& layout) : data_(data), size_(size), layout_(layout) {}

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
    jpeg::ByteReader reader(data_, end);
    reader.Seek(pos);
    jpeg::Segment found;
    while (reader.Position() < end) {
      if (!jpeg::NextSegment(reader, jpeg::Between::kNothing, &found)) return false;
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
        ok = jpeg::IsMetadata(found.marker);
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

  bool ReadHuffmanTables(const uint8_t* p, size_t bytes) {
    while (bytes > 0) {
      if (bytes < 17) return false;
      const int table_class = p[0] >> 4, slot = p[0] & 15;
      size_t count = 0;
      for (int i = 0; i < 16; ++i) count += p[1 + i];
      if (table_class > 1 || slot > 3 || count > 256 || bytes < 17 + count) return false;
      // The AC tables belong to the scans left out.
      if (table_class == 0 && !dc_tables_[static_cast<size_t>(slot)].Define(p + 1, p + 17)) return false;
      p += 17 + count;
      bytes -= 17 + count;
    }
    return true;
  }

  // The frame as the layout read it: 8-bit samples, 1 to 4 components of
  // sampling factors 1 to 4 and distinct ids, the size the layout has.
  bool SetUpFrame() {
    const size_t count = layout_.components.size();
    if (!layout_.has_frame || layout_.frame_marker != kSof2 || layout_.precision != 8) return false;
    if (count < 1 || count > 4 || layout_.width == 0 || layout_.height == 0) return false;
    width_ = layout_.width;
    height_ = layout_.height;
    int max_h = 1, max_v = 1;
    for (const JpegFrameComponent& frame : layout_.components) {
      Component c;
      c.id = frame.id;
      c.h = frame.h;
      c.v = frame.v;
      c.quant_slot = frame.quant_slot;
      if (!frame.sampling_in_range || c.quant_slot > 3) return false;
      for (const Component& other : components_)
        if (other.id == c.id) return false;
      max_h = std::max(max_h, c.h);
      max_v = std::max(max_v, c.v);
      components_.push_back(c);
    }
    mcu_columns_ = CeilDiv(width_, 8 * size_t(max_h));
    mcu_rows_ = CeilDiv(height_, 8 * size_t(max_v));
    int blocks_in_mcu = 0;
    for (Component& c : components_) {
      c.real_columns = CeilDiv(CeilDiv(width_ * size_t(c.h), size_t(max_h)), 8);
      c.real_rows = CeilDiv(CeilDiv(height_ * size_t(c.v), size_t(max_v)), 8);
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
    if (se != 0 || al > kMaxDcShift) return false;
    if (count > 1) {
      int blocks = 0;
      for (size_t m : members) blocks += components_[m].h * components_[m].v;
      if (blocks > kMaxBlocksInMcu) return false;
    }
    for (size_t i = 0; i < count; ++i) {
      Component& c = components_[members[i]];
      if (ah == 0) {
        if (c.shift >= 0 || tables[i] > 3 || !dc_tables_[static_cast<size_t>(tables[i])].defined()) return false;
        const QuantSlot& q = quant_[static_cast<size_t>(c.quant_slot)];
        if (!q.defined) return false;
        c.quant = q.values;
        c.quant_wide = q.wide;
      } else if (c.shift != ah || al != ah - 1) {
        return false;
      }
      c.shift = al;
    }
    BitReader bits(p + 2 + length, data_ + scan.end);
    return DecodeDc(bits, members, tables, ah, al);
  }

  // Calls `block(member, index)` for every block of a scan of `members`, in
  // the scan's order, and `restart()` where each restart interval ends.
  // Control-C ends it between rows, as a failure.
  template <class Block, class Restart>
  bool ForEachBlock(const std::vector<size_t>& members, unsigned interval, Block block, Restart restart) {
    size_t units = 0;
    if (members.size() == 1) {
      const Component& c = components_[members[0]];
      for (size_t y = 0; y < c.real_rows; ++y) {
        if (StopRequested()) return false;
        for (size_t x = 0; x < c.real_columns; ++x) {
          if (interval != 0 && units > 0 && units % interval == 0 && !restart()) return false;
          ++units;
          if (!block(0, y * c.columns + x)) return false;
        }
      }
      return true;
    }
    for (size_t my = 0; my < mcu_rows_; ++my) {
      if (StopRequested()) return false;
      for (size_t mx = 0; mx < mcu_columns_; ++mx) {
        if (interval != 0 && units > 0 && units % interval == 0 && !restart()) return false;
        ++units;
        for (size_t m = 0; m < members.size(); ++m) {
          const Component& c = components_[members[m]];
          for (int by = 0; by < c.v; ++by)
            for (int bx = 0; bx < c.h; ++bx)
              if (!block(m, (my * size_t(c.v) + size_t(by)) * c.columns + mx * size_t(c.h) + size_t(bx))) return false;
        }
      }
    }
    return true;
  }

  // As libjpeg-turbo's jdphuff.c: a first scan adds each difference to the
  // component's running DC and keeps it shifted left by Al (in a 16-bit
  // coefficient); a refinement scan sets bit Al where its bit is one.
  bool DecodeDc(BitReader& bits, const std::vector<size_t>& members, const std::vector<int>& tables, int ah, int al) {
    std::vector<int64_t> running(members.size(), 0);
    int restarts = 0;
    auto restart = [&] {
      std::fill(running.begin(), running.end(), 0);
      return bits.ok() && bits.Restart(restarts++ % 8);
    };
    auto block = [&](size_t m, size_t index) {
      int16_t& dc = components_[members[m]].dc[index];
      if (ah != 0) {
        if (bits.Bits(1)) dc = static_cast<int16_t>(dc | (1 << al));
        return true;
      }
      const int s = dc_tables_[static_cast<size_t>(tables[m])].Decode(bits);
      if (s < 0) return false;
      int64_t diff = 0;
      if (s > 0) {
        diff = bits.Bits(s);
        if (diff < (int64_t{1} << (s - 1))) diff -= (int64_t{1} << s) - 1;
      }
      running[m] += diff;
      if (running[m] > INT_MAX || running[m] < INT_MIN) return false;
      dc = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(running[m]) << al));
      return true;
    };
    return ForEachBlock(members, restart_interval_, block, restart) && bits.ok();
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
    body = {8, static_cast<uint8_t>(height_ >> 8), static_cast<uint8_t>(height_ & 0xFF), static_cast<uint8_t>(width_ >> 8),
            static_cast<uint8_t>(width_ & 0xFF), static_cast<uint8_t>(components_.size())};
    for (size_t i = 0; i < components_.size(); ++i) {
      const Component& c = components_[i];
      body.insert(body.end(), {static_cast<uint8_t>(c.id), static_cast<uint8_t>(c.h << 4 | c.v), static_cast<uint8_t>(i)});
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
    if (!ForEachBlock(members, 0, block, [] { return true; }) || !fits) return {};
    bits.Finish();
    out.insert(out.end(), {0xFF, kEoi});
    return out;
  }

  const uint8_t* data_;
  size_t size_;
  const JpegLayout& layout_;
  std::vector<Component> components_;
  std::array<QuantSlot, 4> quant_{};
  std::array<HuffmanTable, 4> dc_tables_{};
  unsigned restart_interval_ = 0;
  size_t width_ = 0, height_ = 0;
  bool frame_seen_ = false;  // the walk between scans has passed the frame
  size_t mcu_columns_ = 0, mcu_rows_ = 0;
};

}  // namespace

std::vector<uint8_t> DcOnlyBaseline(const uint8_t* data, size_t size, const JpegLayout& layout) {
  return DcStreamBuilder(data, size, layout).Run();
}

}  // namespace pixtrim
