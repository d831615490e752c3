#pragma once
// The first setup page: a short greeting with "Get Started" and "Skip setup". Building it
// registers the brand fonts, once per process; its entrance plays on the first show only.
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

class QAbstractAnimation;
class QLabel;
class QPushButton;

namespace ostrel {

class WelcomePage : public QWidget {
  Q_OBJECT
 public:
  WelcomePage(std::function<void()> on_next, std::function<void()> on_skip, QWidget* parent = nullptr);

  // Registers the brand fonts found in the resource folder's `fonts`; once per process, and
  // missing or broken files are passed over. Returns the families registered this call.
  static QStringList _load_brand_fonts();
  static bool _brand_fonts_loaded() { return _fonts_loaded; }
  // The font files tried, in order.
  static const QStringList _BRAND_FONT_FILES;

  bool _intro_played() const { return _played; }

  QLabel* _eyebrow = nullptr;
  QLabel* _headline = nullptr;
  QLabel* _text = nullptr;
  QWidget* _button_row = nullptr;
  QPushButton* _start_btn = nullptr;
  QPushButton* _skip_btn = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _play_intro();

  static bool _fonts_loaded;
  std::function<void()> _on_next;
  std::function<void()> _on_skip;
  bool _played = false;
  QList<QPointer<QAbstractAnimation>> _intro_anims;
};

}  // namespace ostrel
