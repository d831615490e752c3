#pragma once
// What a lossless WebP's decoder builds before it reaches the first pixel, read from the
// bitstream the way the decoder reads it (any thread; the decoder's own part).
//
// A lossless picture is coded with groups of five prefix codes; a small "entropy image" says
// which group codes each block of pixels. The decoder builds lookup tables for every group the
// entropy image names (up to 65,536), about 12 KB a group, before it decodes a pixel: a file of
// a few hundred kilobytes and 1024 x 1024 pixels can name 65,536 groups and so take 800 MB of
// tables. Honest encoders name a few dozen. So the groups are counted here, from the
// transforms and the entropy image that come before them, and the decode is charged for their
// tables.
#include <QtGlobal>
#include <QString>

namespace ostrel {

struct WebpLosslessCost {
  int groups = 0;           // the groups of prefix codes the decoder builds tables for
  int cache_bits = 0;       // the colour cache of the picture's own codes (0: none)
  qint64 table_bytes = 0;   // what those tables take
  qint64 sub_image_bytes = 0;  // the transforms' and the entropy image's pixels, kept while the picture is decoded
  QString refusal;          // the bitstream cannot be read as far as the groups (empty: it can)
};

// `bits` are the lossless bitstream of a `width` x `height` picture: after its five-byte header
// (signature and size) for a VP8L chunk, or from the start for the lossless alpha of a lossy
// picture (`headerless`).
WebpLosslessCost _webp_lossless_cost(const uchar* bits, qint64 size, int width, int height, bool headerless);

// Bytes the decoder's tables take for one group of five prefix codes with a colour cache of
// `cache_bits` (0-11).
qint64 _webp_group_table_bytes(int cache_bits);

}  // namespace ostrel
