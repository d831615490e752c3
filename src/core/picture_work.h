#pragma once
// The work a picture's decode may do, judged before it starts, and the input its reader reads
// from, which ends once the decode has run past its time. The decoder's own parts (any thread).
//
// A picture's header bounds the memory of its decode, not the work: a small file can make the
// reader run for minutes over the same few pixels (a GIF whose every code stands for four
// thousand pixels of a 16 x 16 frame, a JPEG that codes the same coefficients twenty thousand
// times, a PNG whose compressed rows go on inflating to gigabytes of zeros after its last
// row). So the work is held to what the pixels need: a GIF frame's codes may stand for no more
// pixels than the frame has, nor take more bytes than coding each pixel twice would; a JPEG's
// scans may code no more blocks than a few dozen passes over the picture; a PNG's rows may
// inflate to no more than the rows are, counted as the reader reads them (they are inflated
// once, here, and handed over uncompressed). What still runs long is stopped by its input.
#include <QIODevice>
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace ostrel {

// Most processor time one decode may take.
inline constexpr qint64 kMaxDecodeCpuMs = 5000;

// The bytes a PNG's rows take before compression: every row a filter byte and its samples, in
// each of the seven passes of an interlaced one.
qint64 _png_row_bytes(qint64 width, qint64 height, int bits_per_pixel, bool interlaced);

// Whether a PNG's compressed rows (its IDAT chunks) could inflate past `row_bytes` by more than
// a decode may spend unchecked: such rows are counted as they are read (PngRows).
bool _png_rows_need_counting(const QByteArray& png, qint64 row_bytes);

// A PNG's compressed rows handed to its reader inflated once, here, as the reader reads them:
// IDAT chunks of stored (uncompressed) deflate blocks holding exactly `row_bytes`, which the
// reader's own inflate only copies. What the stream yields past its rows is never handed over;
// more than an encoder leaves there refuses the picture (the reader, on its own, would go on
// inflating it once its last row is read, however far it goes). A stream that yields fewer
// bytes than the rows ends the chunks early, and the reader fails as it would have.
class PngRows {
 public:
  PngRows(const QByteArray& png, qint64 row_bytes);
  ~PngRows();
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;
  // The bytes of the IDAT chunks it hands over.
  qint64 size() const { return _size; }
  // Up to `max` of them from `at`, read in order; -1 once they cannot be had (see refusal()).
  qint64 read(qint64 at, char* out, qint64 max);
  // Why the rows are refused (empty when they are not).
  const QString& refusal() const { return _refusal; }

 private:
  bool next_chunk();
  bool inflate_into(uchar* out, qint64 count);
  void check_the_rest();

  const QByteArray _png;
  std::vector<std::pair<qint64, qint64>> _spans;  // every IDAT's data: (offset, length)
  size_t _span = 0;
  qint64 _span_used = 0;
  qint64 _rows;
  qint64 _size = 0;
  qint64 _made = 0;  // row bytes inflated so far
  QByteArray _chunk;  // the chunk being read, from _chunk_at on
  qint64 _chunk_at = 0;
  bool _ended = false;
  QString _refusal;
  struct Inflater;
  std::unique_ptr<Inflater> _z;
};

// Why the JPEG's scans are refused: together they code more blocks than passes over the
// picture would (every scan codes each block of its components once). Empty when they do not.
QString _jpeg_work_refusal(const QByteArray& jpeg);

// A GIF's first frame: how many of its bytes the reader is handed (its screen, what comes
// before that frame and the frame itself; the trailer is added), or why it is refused: its
// codes stand for more pixels than the frame has, or take more bytes than they could need.
struct GifFirstFrame {
  qint64 end = 0;
  QString refusal;
};
GifFirstFrame _gif_first_frame(const QByteArray& gif);

// What a reader reads a picture from: pieces of the picture's own bytes (never copied), a
// few bytes of its own (a header rewritten, a trailer) and a PNG's rows inflated once (PngRows);
// the bytes as they are when no piece is added. It stops once the decode has taken more than its
// processor time (kMaxDecodeCpuMs, on the decoding thread's own clock), is cancelled
// (_decode_cancelled()) or its rows are refused: from then on nothing more is read, so the
// reader ends where it stands, and `stopped()` tells why. Not a QBuffer: a reader that finds one
// reads its bytes directly.
class PictureInput : public QIODevice {
 public:
  explicit PictureInput(const QByteArray& bytes);
  ~PictureInput() override;
  // The pieces, in order, before it is opened.
  void add_range(qint64 from, qint64 length);
  void add_bytes(const QByteArray& own);
  void add_png_rows(qint64 row_bytes);
  enum class Stop { None, TimeRanOut, Cancelled, Refused };
  Stop stopped() const { return _stopped; }
  // Why the PNG's rows were refused.
  QString refusal() const;
  bool isSequential() const override { return false; }
  qint64 size() const override;
  bool seek(qint64 pos) override;

 protected:
  qint64 readData(char* data, qint64 max) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  struct Piece {
    qint64 at = 0;      // where it starts in what is read
    qint64 length = 0;
    qint64 from = -1;   // a range of the bytes; -1: its own bytes or the rows
    QByteArray own;
    bool rows = false;
  };
  void add(Piece piece);
  bool time_ran_out();
  const QByteArray _bytes;
  std::vector<Piece> _pieces;
  std::unique_ptr<PngRows> _rows;
  size_t _piece = 0;
  qint64 _at = 0;
  qint64 _started_ms;
  qint64 _seen_ms;       // the decode's clock when it was last looked at
  qint64 _seen_wall_ms;  // and the wall clock then
  Stop _stopped = Stop::None;
};

// Tests: the clock (milliseconds) a decode's time is read on; null restores the decoding
// thread's processor time.
void _set_decode_clock_for_tests(std::function<qint64()> clock);

}  // namespace ostrel
