#include "core/webp_codes.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <vector>

namespace ostrel {

namespace webp_codes {

// The bits of the stream, least significant first. Reading past the end sets `eos` (the
// decoder refuses such a stream) and reads zeros.
class BitReader {
 public:
  BitReader(const uchar* p, qint64 n) : _p(p), _n(std::max<qint64>(n, 0)) {}
  bool eos() const { return _eos; }
  quint32 read(int n) {
    const quint32 v = peek(n);
    skip(n);
    return v;
  }
  quint32 peek(int n) {
    fill();
    return n == 0 ? 0 : static_cast<quint32>(_buf & ((quint64(1) << n) - 1));
  }
  void skip(int n) {
    fill();
    if (n > _avail) {
      _eos = true;
      _buf = 0;
      _avail = 0;
      return;
    }
    _buf >>= n;
    _avail -= n;
  }

 private:
  void fill() {
    while (_avail <= 56 && _at < _n) {
      _buf |= quint64(_p[_at++]) << _avail;
      _avail += 8;
    }
  }
  const uchar* _p;
  qint64 _n;
  qint64 _at = 0;
  quint64 _buf = 0;
  int _avail = 0;
  bool _eos = false;
};

constexpr int kMaxCodeLength = 15;

// A prefix code as the decoder builds it: canonical codes, read a bit at a time from the first
// (most significant) bit of the code. Only complete codes are taken, or a code of one symbol,
// which is read with no bits at all.
class PrefixCode {
 public:
  bool build(const std::vector<quint8>& lengths, int alphabet) {
    std::array<int, kMaxCodeLength + 1> count{};
    int used = 0, only = -1, longest = 0;
    for (int s = 0; s < alphabet; ++s) {
      const int len = lengths[static_cast<size_t>(s)];
      if (len > kMaxCodeLength) return false;
      if (len == 0) continue;
      ++count[static_cast<size_t>(len)];
      ++used;
      only = s;
      longest = std::max(longest, len);
    }
    if (used == 0) return false;
    if (used == 1) {
      _single = only;
      return true;
    }
    int open = 1;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      open = (open << 1) - count[static_cast<size_t>(len)];
      if (open < 0) return false;
    }
    if (open != 0) return false;
    _longest = longest;
    _table.assign(size_t(1) << longest, 0);
    std::array<quint32, kMaxCodeLength + 1> next{};
    quint32 code = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      next[static_cast<size_t>(len)] = code;
      code = (code + static_cast<quint32>(count[static_cast<size_t>(len)])) << 1;
    }
    for (int s = 0; s < alphabet; ++s) {
      const int len = lengths[static_cast<size_t>(s)];
      if (len == 0) continue;
      const quint32 c = next[static_cast<size_t>(len)]++;
      quint32 reversed = 0;
      for (int i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
      for (quint32 at = reversed; at < _table.size(); at += quint32(1) << len)
        _table[at] = (static_cast<quint32>(s) << 4) | static_cast<quint32>(len);
    }
    return true;
  }
  int read(BitReader& br) const {
    if (_single >= 0) return _single;
    const quint32 entry = _table[br.peek(_longest)];
    br.skip(static_cast<int>(entry & 15));
    return static_cast<int>(entry >> 4);
  }

 private:
  int _single = -1;
  int _longest = 0;
  std::vector<quint32> _table;
};

// The order in which the lengths of the code-length code are stored.
constexpr std::array<int, 19> kCodeLengthOrder = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int kLiterals = 256, kLengthCodes = 24, kDistanceCodes = 40;
constexpr int kMaxCacheBits = 11;

bool read_code(BitReader& br, int alphabet, PrefixCode* out) {
  std::vector<quint8> lengths(static_cast<size_t>(std::max(alphabet, 256)), 0);
  if (br.read(1)) {  // a simple code: one or two symbols given as they are
    const int symbols = static_cast<int>(br.read(1)) + 1;
    const int first_bits = br.read(1) ? 8 : 1;
    lengths[br.read(first_bits)] = 1;
    if (symbols == 2) lengths[br.read(8)] = 1;
  } else {  // lengths coded with a code of their own
    std::vector<quint8> length_lengths(19, 0);
    const int stored = static_cast<int>(br.read(4)) + 4;
    if (stored > 19) return false;
    for (int i = 0; i < stored; ++i) length_lengths[static_cast<size_t>(kCodeLengthOrder[static_cast<size_t>(i)])] = static_cast<quint8>(br.read(3));
    PrefixCode length_code;
    if (!length_code.build(length_lengths, 19)) return false;
    int max_symbol = alphabet;
    if (br.read(1)) {
      const int bits = 2 + 2 * static_cast<int>(br.read(3));
      max_symbol = 2 + static_cast<int>(br.read(bits));
      if (max_symbol > alphabet) return false;
    }
    int previous = 8;
    for (int s = 0; s < alphabet;) {
      if (max_symbol-- == 0) break;
      const int len = length_code.read(br);
      if (br.eos()) return false;
      if (len < 16) {
        lengths[static_cast<size_t>(s++)] = static_cast<quint8>(len);
        if (len != 0) previous = len;
        continue;
      }
      static const int extra[3] = {2, 3, 7}, offset[3] = {3, 3, 11};
      const int repeat = static_cast<int>(br.read(extra[len - 16])) + offset[len - 16];
      if (s + repeat > alphabet) return false;
      std::fill_n(lengths.begin() + s, repeat, static_cast<quint8>(len == 16 ? previous : 0));
      s += repeat;
    }
  }
  return !br.eos() && out->build(lengths, alphabet);
}

int copy_value(int symbol, BitReader& br) {
  if (symbol < 4) return symbol + 1;
  const int extra = (symbol - 2) >> 1;
  return ((2 + (symbol & 1)) << extra) + static_cast<int>(br.read(extra)) + 1;
}

int sub_sample(int size, int bits) { return (size + (1 << bits) - 1) >> bits; }

// The groups an entropy image names: its pixels' red and green bytes, as literals came (a
// copy repeats earlier pixels; a colour cache lookup may also give a slot never filled, zero).
struct GroupsSeen {
  std::bitset<65536> seen;
  int highest = 0;
  bool cache_lookup = false;
};

// The pixels of an image coded with one group of codes (a transform's data, the entropy image).
bool read_pixels(BitReader& br, int width, int height, int cache_bits, GroupsSeen* groups) {
  std::array<PrefixCode, 5> codes;
  const int cache = cache_bits > 0 ? 1 << cache_bits : 0;
  const int alphabets[5] = {kLiterals + kLengthCodes + cache, kLiterals, kLiterals, kLiterals, kDistanceCodes};
  for (int i = 0; i < 5; ++i)
    if (!read_code(br, alphabets[i], &codes[static_cast<size_t>(i)])) return false;
  const qint64 total = qint64(width) * height;
  for (qint64 at = 0; at < total;) {
    const int green = codes[0].read(br);
    if (green < kLiterals) {
      const int red = codes[1].read(br);
      codes[2].read(br);
      codes[3].read(br);
      if (groups) {
        const int group = (red << 8) | green;
        groups->seen.set(static_cast<size_t>(group));
        groups->highest = std::max(groups->highest, group);
      }
      ++at;
    } else if (green < kLiterals + kLengthCodes) {
      const int length = copy_value(green - kLiterals, br);
      copy_value(codes[4].read(br), br);
      if (at == 0 || length > total - at) return false;
      at += length;
    } else {
      if (groups) groups->cache_lookup = true;
      ++at;
    }
    if (br.eos()) return false;
  }
  return true;
}

// A coded image as the decoder reads it before its pixels. At the top level: its transforms
// (each may carry an image of its own), its colour cache and its entropy image, whose groups
// are counted; inside a transform: its colour cache and its pixels.
bool read_stream(BitReader& br, int width, int height, bool top, WebpLosslessCost* cost) {
  int coded_width = width;
  if (top) {
    unsigned seen = 0;
    while (br.read(1)) {
      const int type = static_cast<int>(br.read(2));
      if (seen & (1u << type)) return false;
      seen |= 1u << type;
      if (type == 0 || type == 1) {  // predictor, cross colour: one pixel a block
        const int bits = static_cast<int>(br.read(3)) + 2;
        const int w = sub_sample(coded_width, bits), h = sub_sample(height, bits);
        if (!read_stream(br, w, h, false, cost)) return false;
        cost->sub_image_bytes += qint64(w) * h * 4;
      } else if (type == 3) {  // colour indexing: a palette, the pixels packed into fewer
        const int colours = static_cast<int>(br.read(8)) + 1;
        const int bits = colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3;
        if (!read_stream(br, colours, 1, false, cost)) return false;
        cost->sub_image_bytes += 256 * 4;
        coded_width = sub_sample(coded_width, bits);
      }
      if (br.eos()) return false;
    }
  }
  int cache_bits = 0;
  if (br.read(1)) {
    cache_bits = static_cast<int>(br.read(4));
    if (cache_bits < 1 || cache_bits > kMaxCacheBits) return false;
  }
  if (br.eos()) return false;
  if (!top) return read_pixels(br, coded_width, height, cache_bits, nullptr);

  cost->cache_bits = cache_bits;
  cost->groups = 1;
  if (br.read(1)) {
    const int bits = static_cast<int>(br.read(3)) + 2;
    const int w = sub_sample(coded_width, bits), h = sub_sample(height, bits);
    const auto groups = std::make_unique<GroupsSeen>();
    int entropy_cache = 0;
    if (br.read(1)) {
      entropy_cache = static_cast<int>(br.read(4));
      if (entropy_cache < 1 || entropy_cache > kMaxCacheBits) return false;
    }
    if (!read_pixels(br, w, h, entropy_cache, groups.get())) return false;
    cost->sub_image_bytes += qint64(w) * h * 4;
    // The decoder builds a table for each group up to the highest it meets; above a thousand
    // (or more than the picture's pixels) only for the groups in use, renumbered.
    const int highest = groups->highest + 1;
    if (highest > 1000 || qint64(highest) > qint64(coded_width) * height) {
      if (groups->cache_lookup) groups->seen.set(0);
      cost->groups = static_cast<int>(groups->seen.count());
      cost->sub_image_bytes += qint64(highest) * 4;
    } else {
      cost->groups = highest;
    }
  }
  return !br.eos();
}

}  // namespace webp_codes

qint64 _webp_group_table_bytes(int cache_bits) {
  // The decoder's tables for the five codes of a group, sized for the longest codes its
  // alphabets allow (the green one grows with the colour cache), and the group's own record.
  static const int kGreenTable[12] = {654, 656, 658, 662, 670, 686, 718, 782, 910, 1166, 1678, 2704};
  constexpr int kOtherTables = 630 * 3 + 410;
  constexpr qint64 kEntryBytes = 4, kGroupRecord = 576;
  return (kOtherTables + kGreenTable[std::clamp(cache_bits, 0, 11)]) * kEntryBytes + kGroupRecord;
}

WebpLosslessCost _webp_lossless_cost(const uchar* bits, qint64 size, int width, int height, bool headerless) {
  WebpLosslessCost cost;
  const qint64 skip = headerless ? 0 : 5;
  if (width <= 0 || height <= 0 || size < skip) {
    cost.refusal = QStringLiteral("its lossless WebP codes cannot be read");
    return cost;
  }
  webp_codes::BitReader br(bits + skip, size - skip);
  if (!webp_codes::read_stream(br, width, height, true, &cost)) {
    cost = WebpLosslessCost();
    cost.refusal = QStringLiteral("its lossless WebP codes cannot be read");
    return cost;
  }
  cost.table_bytes = qint64(cost.groups) * _webp_group_table_bytes(cost.cache_bits);
  return cost;
}

}  // namespace ostrel
