#include "ui/open_for_user.h"

#include "core/log.h"
#include "core/off_gui.h"
#include "core/platform_utils.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QTextDocument>
#include <QTextEdit>
#include <QDebug>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// The folder or address in the message, there to be copied: selectable, copied exactly as it is,
// and wrapped at any character. The box's own label wraps only between words, and an address's
// query has none: it ran past the box's edge, cut off.
class WholeText : public QTextEdit {
 public:
  explicit WholeText(const QString& text) {
    setObjectName(QStringLiteral("notOpenedWhat"));
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setWordWrapMode(QTextOption::WrapAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(0);
    // A line's room under the lead, as the empty line between them once was.
    setViewportMargins(0, kGap, 0, 0);
    // Read as the message's own text, not as a field to type in.
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; border: none; padding: 0; }"));
    setPlainText(text);
    QSizePolicy p(QSizePolicy::Expanding, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    QTextDocument doc;
    doc.setDocumentMargin(0);
    doc.setDefaultFont(font());
    doc.setDefaultTextOption(document()->defaultTextOption());
    doc.setPlainText(toPlainText());
    doc.setTextWidth(std::max(1, width));
    return kGap + static_cast<int>(std::ceil(doc.size().height())) + 1;
  }
  QSize sizeHint() const override { return QSize(320, heightForWidth(320)); }
  QSize minimumSizeHint() const override { return QSize(120, kGap + fontMetrics().height()); }

 private:
  static constexpr int kGap = 10;
};

// The message: its lead in the box's own label, the folder or address under it in a view that
// wraps it whole. The box builds its layout anew whenever its style changes (the theme's sheet
// reaches it as it is first shown): the view is put back in after each build.
class NotOpenedBox : public QMessageBox {
 public:
  NotOpenedBox(bool folder, const QString& what, QWidget* parent)
      : QMessageBox(QMessageBox::Information, _not_opened_title(folder), _not_opened_lead(folder), QMessageBox::Ok,
                    parent),
        _what(new WholeText(what)) {
    setObjectName(QStringLiteral("notOpenedBox"));
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    _what->setParent(this);
    place_what();
  }

 protected:
  void changeEvent(QEvent* event) override {
    QMessageBox::changeEvent(event);
    if (event->type() == QEvent::StyleChange) place_what();
  }
  void showEvent(QShowEvent* event) override {
    place_what();
    QMessageBox::showEvent(event);
  }

 private:
  // Under the box's text, in the text's column.
  void place_what() {
    auto* grid = qobject_cast<QGridLayout*>(layout());
    auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!grid || !label || grid->indexOf(_what) >= 0) return;
    int row = 0, col = 0, rows = 0, cols = 0;
    const int at = grid->indexOf(label);
    if (at < 0) return;
    grid->getItemPosition(at, &row, &col, &rows, &cols);
    if (grid->itemAtPosition(row + 1, col)) return;
    grid->addWidget(_what, row + 1, col);
  }

  WholeText* _what;
};

void tell(bool folder, const QString& what, const QPointer<QWidget>& over) {
  QWidget* parent = over ? over->window() : QApplication::activeWindow();
  NotOpenedBox box(folder, what, parent);
  box.exec();
}

void open_for_user(bool folder, const QString& what, QWidget* over, QObject* asker = nullptr,
                   std::function<void()> not_opened = {}) {
  QPointer<QWidget> where(over);
  QPointer<QObject> app(QCoreApplication::instance());
  QPointer<QObject> asked(asker);
  // Told at once when no opener could start, or later (from the reaping thread) when it found
  // no program: either way on the window's thread, once.
  auto failed = [folder, what, where, app, asked, not_opened](const QString& why) {
    qWarning().noquote() << QStringLiteral("Could not open %1: %2").arg(what, why);
    deliver_to_gui(app, [folder, what, where, asked, not_opened] {
      if (not_opened && asked) run_contained(not_opened, QStringLiteral("open"));
      run_contained([&] { tell(folder, what, where); }, QStringLiteral("open"));
    });
  };
  if (folder) {
    platform_utils::open_folder(what, failed);
  } else {
    platform_utils::open_address(what, failed);
  }
}

}  // namespace

QString _not_opened_title(bool folder) {
  return folder ? QStringLiteral("Folder Not Opened") : QStringLiteral("Page Not Opened");
}

QString _not_opened_text(bool folder, const QString& what) {
  return _not_opened_lead(folder) + QStringLiteral("\n\n") + what;
}

QString _not_opened_lead(bool folder) {
#if defined(Q_OS_LINUX)
  const QString needs = folder ? QStringLiteral(" (xdg-open, from xdg-utils, and a file manager)")
                               : QStringLiteral(" (xdg-open, from xdg-utils, and a web browser)");
#else
  const QString needs;
#endif
  if (folder) return QStringLiteral("No program on this computer opens folders%1. The folder is:").arg(needs);
  return QStringLiteral("No program on this computer opens web pages%1. The address is:").arg(needs);
}

void _open_folder_for_user(const QString& folder, QWidget* over) { open_for_user(true, folder, over); }

void _open_address_for_user(const QString& url, QWidget* over) { open_for_user(false, url, over); }

void _open_address_for_user(const QString& url, QWidget* over, QObject* asker, std::function<void()> not_opened) {
  open_for_user(false, url, over, asker, std::move(not_opened));
}

}  // namespace ostrel
