#pragma once
// The Port page: the serial ports found by a repeated scan, the likely one preselected, and
// "Connect", which turns the same list into a small terminal that wipes the list, types what
// it does, reads the deck's firmware version on the chosen port and types the outcome. A
// success hands the port to the window; a failure offers Retry, Skip this Step and tips.
//
// Leaving the page cancels a check under way: its probe still ends on its own thread, but its
// outcome no longer reaches the page or the window.
#include "device/serial_port_scanner.h"

#include <QList>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>

#include <functional>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace ostrel {

class PrimaryBtn;
class _FwProbe;

// The list's one caret: ">" in the accent colour before the current row.
class _CursorDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit _CursorDelegate(QListWidget* list);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // `font` scaled by `factor`, in the unit it was given in (points or pixels).
  static QFont _scaled_font(const QFont& font, double factor);

 private:
  QListWidget* _list;
};

class PortPage : public QWidget {
  Q_OBJECT
 public:
  PortPage(std::function<void(const QString&)> on_complete, std::function<void()> on_back,
           std::function<void()> on_skip = {}, QWidget* parent = nullptr);
  ~PortPage() override;

  // The ports to list: the device session's enumerator (the same fake deck in tests).
  void set_port_enumerator(SerialPortScanner::Enumerate enumerate) { _enumerate = std::move(enumerate); }
  // Sets the progress bar's step while a check runs ("Firmware").
  void set_progress_hook(std::function<void(int)> set_step) { _set_step = std::move(set_step); }

  // Quit: timers stop, a check is cancelled, and the scans and the probe still running are
  // waited for.
  void shutdown();

  // Seconds the probe waits for the version (tests shorten it).
  double _probe_reply_s = 2.5;

  struct TermLine {
    QString chars;
    QString style;  // ok, err, warn, tip, skip, type, dim
  };
  static QColor _style_color(const QString& style);

  // State the tests read.
  QString _selected_port;
  QString _probed_port;
  bool _searching = false;
  int _dots = 0;
  bool _check_running = false;
  bool _check_shown = false;
  bool _tips_shown = false;
  QString _phase;
  QList<TermLine> _term;
  QStringList _tips;
  QListWidget* _list = nullptr;
  PrimaryBtn* _connect_btn = nullptr;
  QPushButton* _back_btn = nullptr;
  QLabel* _title = nullptr;
  QLabel* _subtitle = nullptr;
  QWidget* _serial_warning = nullptr;
  QTimer _dots_timer;
  QTimer _rescan_timer;
  QTimer _stop_timer;

  void _start_search();
  void _connect();
  void _on_item_clicked(QListWidgetItem* item);
  void _on_item_double_clicked(QListWidgetItem* item);
  void _on_item_activated(QListWidgetItem* item);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void _stop_search();
  void _scan();
  void _on_ports_found(const QList<ScannedPort>& ports);
  QString _search_text() const;
  void _refresh_search_line();
  void _on_current_changed(QListWidgetItem* item);
  void _select_port(const QString& port);
  bool _is_search_line(QListWidgetItem* item) const;

  void _begin_check();
  void _retry();
  void _cancel_check();
  void _restore_selection_view();
  void _tick();
  void _hash_step();
  void _erase_step();
  void _begin_type();
  void _type_step();
  void _start_read();
  void _on_probe_done(bool ok, const QString& text);
  void _type_out(const QList<TermLine>& lines, std::function<void()> done);
  void _type_out_tick();
  void _toggle_tips();
  void _render(const QString* caret = nullptr);
  void _fade_heading(bool out);
  QTimer* _fresh_timer(QTimer*& slot, void (PortPage::*fn)());

  std::function<void(const QString&)> _on_complete;
  std::function<void()> _on_back;
  std::function<void()> _on_skip;
  std::function<void(int)> _set_step;
  SerialPortScanner::Enumerate _enumerate;

  QListWidgetItem* _search_item = nullptr;
  QList<QPointer<SerialPortScanner>> _scanners;
  QList<QPointer<_FwProbe>> _probes;
  QList<QPointer<QObject>> _fade_anims;
  bool _terminal = false;  // the list shows the terminal, not ports
  // Bumped when a check starts, is retried or is cancelled: a late outcome of an earlier one
  // is dropped.
  int _check_gen = 0;
  bool _left = true;  // the page was left (or never shown): the next show restores it

  int _hash_row = 0;
  int _hash_col = 0;
  QStringList _type_lines;
  int _type_idx = 0;
  int _type_chars = 0;
  int _type_pause = 0;
  QList<TermLine> _out_lines;
  int _out_idx = 0;
  int _out_chars = 0;
  int _out_pause = 0;
  std::function<void()> _out_done;
  QTimer* _tick_timer = nullptr;
  QTimer* _out_timer = nullptr;
  QTimer _complete_timer;
};

}  // namespace ostrel
