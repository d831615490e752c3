#pragma once
// The MIDI page: the deck's dedicated MIDI mode, with the maker's MIDI setup guide as a QR
// code, a link and a fold-out how-to. Optional; it has no Back.
#include <QList>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace ostrel {

class PrimaryBtn;

// The guide's address: https, the maker site's host, path /midisetup.
QString _midi_guide_url();

// The QR code of the guide, whose modules fade in one by one at random moments each time it
// is shown.
class _MidiQR : public QWidget {
  Q_OBJECT
 public:
  static constexpr double _FADE = 0.14;
  static constexpr int kTicks = 90;
  // Light modules around the code, on every side.
  static constexpr int _QUIET = 4;
  static constexpr const char* _PLATE = "#ffffff";
  static constexpr const char* _INK = "#111214";

  // `url` is the address to encode (the guide's unless given).
  explicit _MidiQR(QWidget* parent = nullptr, const QString& url = QString());

  // The modules as rows, true for dark; empty when the address could not be encoded.
  static QVector<QVector<bool>> _encode(const QString& url);

  void start_reveal();
  // One step of the reveal (the 16 ms timer's).
  void _tick();

  const QString _URL;
  QVector<QVector<bool>> _matrix;
  double _reveal = 0.0;
  QVector<double> _delays;  // one per module, row by row
  QTimer _timer;
  bool _revealed_once = false;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

class MidiSetupPage : public QWidget {
  Q_OBJECT
 public:
  explicit MidiSetupPage(std::function<void()> on_done, QWidget* parent = nullptr);

  void _toggle_howto();

  bool _howto_open = false;
  QPushButton* _howto_btn = nullptr;
  QWidget* _howto_block = nullptr;
  _MidiQR* _qr = nullptr;
  QPushButton* _link = nullptr;
  PrimaryBtn* _done_btn = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::function<void()> _on_done;
};

}  // namespace ostrel
