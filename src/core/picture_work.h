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
// inflate to no more than the rows are. What still runs long is stopped by its input.
#include <QIODevice>
#include <QByteArray>
#include <QString>

#include <functional>

namespace ostrel {

// Most processor time one decode may take.
inline constexpr qint64 kMaxDecodeCpuMs = 5000;

// The bytes a PNG's rows take before compression: every row a filter byte and its samples, in
// each of the seven passes of an interlaced one.
qint64 _png_row_bytes(qint64 width, qint64 height, int bits_per_pixel, bool interlaced);
// Why the PNG's compressed rows (its IDAT chunks) are refused: they inflate to more than
// `row_bytes`. Empty when they do not. Inflated only as far as needed to tell.
QString _png_work_refusal(const QByteArray& png, qint64 row_bytes);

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

// What a reader reads a picture from: the bytes, until the decode has taken more than its
// processor time (kMaxDecodeCpuMs, on the decoding thread's own clock) or is cancelled
// (_decode_cancelled()). From then on nothing more is read, so the reader ends where it stands,
// and `stopped()` tells why. Not a QBuffer: a reader that finds one reads its bytes directly.
class PictureInput : public QIODevice {
 public:
  explicit PictureInput(const QByteArray& bytes);
  enum class Stop { None, TimeRanOut, Cancelled };
  Stop stopped() const { return _stopped; }
  bool isSequential() const override { return false; }
  qint64 size() const override { return _bytes.size(); }
  bool seek(qint64 pos) override;

 protected:
  qint64 readData(char* data, qint64 max) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  const QByteArray _bytes;
  qint64 _at = 0;
  qint64 _started_ms;
  Stop _stopped = Stop::None;
};

// Tests: the clock (milliseconds) a decode's time is read on; null restores the decoding
// thread's processor time.
void _set_decode_clock_for_tests(std::function<qint64()> clock);

}  // namespace ostrel
