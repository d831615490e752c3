#include "core/contained_application.h"

#include "core/log.h"
#include "core/whole_characters.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QProgressDialog>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace ostrel {

namespace {

// Shown escaped, line breaks kept: what the widget would have shown, read as text. A word
// longer than a line (a path, an id, a token) gets places to break: a tip wraps a line wider
// than the screen, but only between words, and would run one such word past the screen's edge.
void show_plain_tip(const QPoint& global_pos, const QString& tip, QWidget* widget, const QRect& rect) {
  const QString breakable = _breakable(tip);
  const QString shown = breakable != tip ? Qt::convertFromPlainText(breakable, Qt::WhiteSpaceNormal)
                                         : Qt::convertFromPlainText(tip, Qt::WhiteSpacePre);
  QToolTip::showText(global_pos, shown, widget, rect, widget->toolTipDuration());
}

bool shown_by_us(const QString& tip) {
  return !tip.isEmpty() && (Qt::mightBeRichText(tip) || _breakable(tip) != tip);
}

// The standard dialogs' texts: a message box's words, an input dialog's prompt, a progress
// dialog's line. The program puts no markup in them; what it puts in often quotes outside
// words (a file's name, a device's or a server's error).
bool is_standard_dialog(QObject* o) {
  return qobject_cast<QMessageBox*>(o) || qobject_cast<QInputDialog*>(o) || qobject_cast<QProgressDialog*>(o);
}

class PlainOutsideWords : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish && is_standard_dialog(watched)) {
      // Before the dialog is first laid out: the text is read as markup when its size is asked.
      for (QLabel* l : watched->findChildren<QLabel*>())
        if (l->textFormat() == Qt::AutoText) l->setTextFormat(Qt::PlainText);
      return false;
    }
    if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    auto* help = static_cast<QHelpEvent*>(event);
    // An item view's tips are its items' own (an entity's id, a file's name), asked of the
    // view's viewport.
    if (auto* view = qobject_cast<QAbstractItemView*>(widget->parentWidget()); view && view->viewport() == widget) {
      const QModelIndex index = view->indexAt(help->pos());
      const QString tip = index.isValid() ? index.data(Qt::ToolTipRole).toString() : QString();
      if (!shown_by_us(tip)) return false;
      show_plain_tip(help->globalPos(), tip, widget, view->visualRect(index));
      return true;
    }
    const QString tip = widget->toolTip();
    if (!shown_by_us(tip)) return false;
    show_plain_tip(help->globalPos(), tip, widget, QRect());
    return true;
  }
};

}  // namespace

void _show_outside_words_as_plain_text(QApplication* app) {
  static QPointer<QObject> installed;
  if (!app || (installed && installed->parent() == app)) return;
  installed = new PlainOutsideWords(app);
  app->installEventFilter(installed);
}

ContainedApplication::ContainedApplication(int& argc, char** argv) : QApplication(argc, argv) {
  _show_outside_words_as_plain_text(this);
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
