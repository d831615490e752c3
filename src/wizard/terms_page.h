#pragma once
// The terms of service: the text in a scrolling box and one button that first scrolls to the
// end and, once the end has been reached, agrees. Agreeing is not recorded anywhere.
#include <QPointer>
#include <QWidget>

#include <functional>

class QPlainTextEdit;
class QPropertyAnimation;
class QPushButton;

namespace ostrel {

class PrimaryBtn;

class TermsPage : public QWidget {
  Q_OBJECT
 public:
  TermsPage(std::function<void()> on_agree, std::function<void()> on_back, QWidget* parent = nullptr);

  // The text the box shows: the resource file `assets/terms.txt` as UTF-8, or a short note
  // that points to the terms on the maker's site when the file cannot be read.
  static QString _terms_text(const QString& path);
  static QString _fallback_text();

  bool _is_ready() const { return _ready; }
  // The scroll to the end for `distance` scroll units lasts this long.
  static int _scroll_ms(int distance);

  QPlainTextEdit* _box = nullptr;
  PrimaryBtn* _primary = nullptr;
  QPushButton* _back_btn = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _on_primary();
  void _on_scrolled(int value);
  void _check_nothing_to_scroll();
  void _make_ready();

  std::function<void()> _on_agree;
  std::function<void()> _on_back;
  bool _ready = false;
  QPointer<QPropertyAnimation> _scroll_anim;
};

}  // namespace ostrel
