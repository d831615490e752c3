#pragma once
// Pictures that claim a huge canvas in a small file, as a hostile pack, download or drop would
// bring them: a PNG of any declared size and depth, its rows all black, compressed as it is
// written (a 40000 x 40000 one is about 1.5 MB and takes a few seconds to make). And the
// process's peak resident memory, to hold a decode to what it may cost.
#include <QByteArray>
#include <QString>

namespace ostrel::test {

// The PNG's bytes (every row one filter byte and its samples, all zero): 8-bit grey unless a
// bit depth and colour type (2 RGB, 4 grey and alpha, 6 RGBA) are given.
QByteArray png_declaring(int width, int height, int bit_depth = 8, int colour_type = 0);
// A PNG of zeros as above, its rows in seven passes when `interlaced` (the reader then needs the
// whole picture before it can scale it), and `zeros_after_rows` more zero bytes in its
// compressed stream after its last row (about a thousandth of that on disk).
QByteArray png_of_zeros(int width, int height, int bit_depth, int colour_type, bool interlaced,
                        qint64 zeros_after_rows = 0);
// The same, written to `path`; false when it cannot be written.
bool write_png_declaring(const QString& path, int width, int height);

// A GIF of one width x height frame of four colours whose codes stand for `pixels` pixels in
// all: each new code its predecessor and one more pixel, up to 4,091 pixels a code, the longest
// then repeated. width x height pixels make an honest picture in a few kilobytes (2896 x 2896
// in 6 KB); more make a frame whose codes go on long past its last pixel (a 16 x 16 frame whose
// codes stand for a billion pixels takes about 400 KB).
QByteArray gif_of_long_codes(int width, int height, qint64 pixels);

// A progressive grey JPEG of width x height: its DC scan, then the same band of coefficients
// (1 to 63) coded `scans` times over, each scan a few end-of-band runs (about 40 bytes).
QByteArray jpeg_scanning_again(int width, int height, int scans);

// A lossless WebP of width x height pixels, all black, whose entropy image (one pixel a block
// of 4 x 4) names `groups` groups of prefix codes (at most one a block, up to 65,536), each
// group's codes of one symbol: its pixels take no bits, its groups about 3.5 bytes each (a
// 1024 x 1024 picture naming 65,536 groups is about 350 KB).
QByteArray webp_of_groups(int width, int height, int groups);

// One PNG chunk (its length, type, data and check sum), to be put among a picture's chunks.
QByteArray png_chunk(const char* type, const QByteArray& data);

// A gzip stream of `head`, `fill_mb` megabytes of blanks and `tail`: a few hundred kilobytes
// that inflate to hundreds of megabytes (an SVGZ, or any other gzip-wrapped text).
QByteArray gzip_bomb(const QByteArray& head, int fill_mb, const QByteArray& tail);

// A size field of a process's status ("VmHWM", "VmRSS") in MiB; `pid` 0 is this process. -1
// where the system cannot tell.
double status_mib(qint64 pid, const char* field);
// The process's peak resident memory in KiB (Linux: VmHWM), and a fresh start for it; -1
// and false where the system cannot tell.
qint64 peak_resident_kib();
bool reset_peak_resident();
// The process's resident memory now in MiB (VmRSS), what the allocator keeps included; -1
// where the system cannot tell.
double resident_mib();

}  // namespace ostrel::test
