#include "core/contained_application.h"

#include "core/log.h"

#include <QHelpEvent>
#include <QMetaObject>
#include <QPointer>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace ostrel {

namespace {

class PlainToolTips : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    const QString tip = widget->toolTip();
    if (tip.isEmpty() || !Qt::mightBeRichText(tip)) return false;
    // Shown escaped, line breaks kept: what the widget would have shown, read as text.
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), Qt::convertFromPlainText(tip, Qt::WhiteSpacePre),
                       widget, QRect(), widget->toolTipDuration());
    return true;
  }
};

}  // namespace

void _show_tool_tips_as_plain_text(QApplication* app) {
  static QPointer<QObject> installed;
  if (!app || (installed && installed->parent() == app)) return;
  installed = new PlainToolTips(app);
  app->installEventFilter(installed);
}

ContainedApplication::ContainedApplication(int& argc, char** argv) : QApplication(argc, argv) {
  _show_tool_tips_as_plain_text(this);
}

bool ContainedApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    QString where;
    if (receiver) where = QString::fromLatin1(receiver->metaObject()->className());
    _excepthook(std::current_exception(), where);
    return false;
  }
}

}  // namespace ostrel
