#pragma once
// A flat square icon button: the icon idles in GRAY and brightens to WHITE under the mouse.
#include <QPushButton>
#include <QString>

namespace ostrel {

class IconHoverButton : public QPushButton {
  Q_OBJECT
 public:
  explicit IconHoverButton(const QString& icon_name, int size = 32, QWidget* parent = nullptr,
                           double icon_ratio = 0.6);

  // Sets the icon in `color` at width x icon_ratio (rounded down).
  void _set_icon(const QString& color);

  // Colours used on leave and enter instead of the current GRAY and WHITE (empty: palette).
  // For buttons that sit on a surface the theme does not recolour.
  void _set_hover_colors(const QString& idle, const QString& hover);

  QString _icon_name;
  double _icon_ratio;

 protected:
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString idle_color() const;
  QString hover_color() const;
  QString _idle_override;
  QString _hover_override;
};

}  // namespace ostrel
