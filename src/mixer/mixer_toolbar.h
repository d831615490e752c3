#pragma once
// The macro card's bottom toolbar: Profiles, Widgets, Plugins and Settings, with the update
// dot on Settings. Text-only (compact) while the macro card is narrower than 380 px.
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QPushButton;

namespace ostrel {

class MixerToolbar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCompactBelow = 380;

  struct Actions {
    std::function<void()> profiles, widgets, plugins, settings;
  };
  explicit MixerToolbar(Actions actions, QWidget* parent = nullptr);

  // Compact exactly when `card_width` is below 380; only a change of state acts.
  void _update_toolbar_compact(int card_width);
  // The toolbar's width with every button showing its icon and its whole label.
  int _full_width_needed() const;
  bool compact() const { return _compact; }
  // Rebuilds the colours and icons for the current theme.
  void restyle();
  void _set_update_dot(bool on);
  void _pin_settings_dot();

  const std::vector<QPushButton*>& buttons() const { return _btns; }
  QLabel* update_dot() const { return _dot; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPushButton* _make_tool_btn(const QString& icon, const QString& label, std::function<void()> action);

  std::vector<QPushButton*> _btns;
  QLabel* _dot = nullptr;
  bool _compact = false;
};

}  // namespace ostrel
