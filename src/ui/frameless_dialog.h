#pragma once
// The base of almost every dialog: modal, frameless, translucent, deleted on close, with a
// 36 px title bar (title and close button) over the body widget `_content` that subclasses
// fill. Centres itself on a visible parent, drags by its title bar, swallows Return/Enter.
// It opens within the free area of its screen (ui/screen_fit.h): a body taller or wider than
// that area scrolls inside the dialog.
// It deletes itself when closed (also through accept, reject and done): create it with new.
#include <QColor>
#include <QDialog>
#include <optional>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace ostrel {

class IconHoverButton;

class FramelessDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int _CORNER_R = 12;
  static constexpr int _TB_H = 36;

  explicit FramelessDialog(const QString& title = QString(), QWidget* parent = nullptr);

  void setWindowTitle(const QString& title);

  // Re-colours the title and close button for the current theme. The body stays dark glass in
  // both themes, so the chrome keeps light colours that read on it.
  void _restyle_chrome();
  // Colours of the chrome for the current theme.
  static QString _title_color();
  static QString _close_idle_color();
  static QString _close_hover_color();
  // What text on the body reads against at worst: the translucent glass over a white window,
  // or the window's own panel where a lifted-out body lies (the lighter of the two).
  static QColor _glass_ground();
  // `wish` as a text colour on the glass: unchanged where it reads at 4.5:1, else moved just
  // far enough toward white (links and notes in a brand or caption tone).
  static QString _on_glass(const QString& wish);
  // The text rules this dialog adds to its own sheet in the light theme (empty in the dark).
  static QString _readable_text_rules();

  // Set by forms drawn for a fixed size whose body may need more height than that (larger
  // fonts, a line that wraps): on show the dialog grows to its body's size hint at its width
  // instead of squashing the fields. It never shrinks.
  // It grows again while shown when its body asks for more (a status line that wraps).
  void set_grow_to_contents(bool on) { _grow_to_contents = on; }
  // `measure_again`: drop the layout's cached hints first. Never from the layout's own request:
  // dropping them asks for another, and the window's thread would lay the form out for ever.
  void _fit_height_to_contents(bool measure_again = true);
  // Within the free area of its screen: a body that needs more room than that scrolls.
  void _fit_screen();
  // The scroll area the body went into when the dialog had to be smaller than it, or null.
  QScrollArea* _body_scroll = nullptr;

  QWidget* _content = nullptr;
  QLabel* _dlg_title = nullptr;
  IconHoverButton* _dlg_close_btn = nullptr;
  QVBoxLayout* _outer = nullptr;
  QWidget* _dlg_tb = nullptr;
  std::optional<QPoint> _drag_pos;

 private:
  void apply_readable_text();
  bool _restyling = false;
  bool _grow_to_contents = false;
  bool _fitting = false;
  void scroll_body();

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace ostrel
