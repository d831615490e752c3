#pragma once
// What the Plugins page's files share: its fonts and labels, button looks, the properties a
// remove button carries, and the row of marks beside a card's title.
#include "ui/elided_label.h"

#include <QFont>
#include <QHBoxLayout>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <vector>

class QLabel;

namespace ostrel {
namespace plugins_page_kit {

QFont mono(int pt, QFont::Weight weight = QFont::Normal);
QFont disp(int pt, QFont::Weight weight = QFont::Normal);
QLabel* text_label(const QString& text, const QFont& font, const QString& color, bool wrap = false);
// One line that holds a name (a plugin's, its publisher's): shortened with "…" and whole under
// the pointer, never widening its card.
ElidedLabel* name_label(const QString& text, const QFont& font, const QString& color);
QString btn_ss(const QString& bg, const QString& fg, const QString& hover_bg, const QString& extra = QString());
QString iconbtn_ss(const QString& bg, const QString& hover);

inline constexpr const char* kRemoveTarget = "s5RemoveTarget";
inline constexpr const char* kArmSerial = "s5ArmSerial";

// The marks beside a card's title: the ones that fit are shown whole, the rest hidden; the
// alerts (restart, new version) get their room first. A mark is wanted unless its "s5Off"
// property is set.
class BadgeRow : public QWidget {
 public:
  explicit BadgeRow(QWidget* parent) : QWidget(parent) {}
  void fit() {
    auto* lay = qobject_cast<QHBoxLayout*>(layout());
    if (!lay) return;
    std::vector<QWidget*> marks, order;
    for (int i = 0; i < lay->count(); ++i) {
      if (QWidget* w = lay->itemAt(i)->widget()) marks.push_back(w);
    }
    for (QWidget* w : marks)
      if (w->property("s5Alert").toBool()) order.push_back(w);
    for (QWidget* w : marks)
      if (!w->property("s5Alert").toBool()) order.push_back(w);
    if (!isVisible()) {
      // Not laid out yet: every wanted mark stays, the first resize on screen fits them.
      for (QWidget* w : marks) w->setVisible(!w->property("s5Off").toBool());
      return;
    }
    int used = 0;
    for (QWidget* w : order) {
      const bool wanted = !w->property("s5Off").toBool();
      const int need = w->sizeHint().width() + (used ? lay->spacing() : 0);
      const bool fits = wanted && used + need <= width();
      if (fits) used += need;
      w->setVisible(fits);
    }
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    fit();
  }
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    QPointer<BadgeRow> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) self->fit();
    });
  }
};

}  // namespace plugins_page_kit
}  // namespace ostrel
