#include "ui/open_for_user.h"

#include "core/log.h"
#include "core/off_gui.h"
#include "core/platform_utils.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

namespace ostrel {

namespace {

void tell(bool folder, const QString& what, const QPointer<QWidget>& over) {
  QWidget* parent = over ? over->window() : QApplication::activeWindow();
  QMessageBox box(QMessageBox::Information, _not_opened_title(folder), _not_opened_text(folder, what), QMessageBox::Ok,
                  parent);
  box.setObjectName(QStringLiteral("notOpenedBox"));
  // The path or address is there to be copied.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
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
#if defined(Q_OS_LINUX)
  const QString needs = folder ? QStringLiteral(" (xdg-open, from xdg-utils, and a file manager)")
                               : QStringLiteral(" (xdg-open, from xdg-utils, and a web browser)");
#else
  const QString needs;
#endif
  if (folder) return QStringLiteral("No program on this computer opens folders%1. The folder is:\n\n%2").arg(needs, what);
  return QStringLiteral("No program on this computer opens web pages%1. The address is:\n\n%2").arg(needs, what);
}

void _open_folder_for_user(const QString& folder, QWidget* over) { open_for_user(true, folder, over); }

void _open_address_for_user(const QString& url, QWidget* over) { open_for_user(false, url, over); }

void _open_address_for_user(const QString& url, QWidget* over, QObject* asker, std::function<void()> not_opened) {
  open_for_user(false, url, over, asker, std::move(not_opened));
}

}  // namespace ostrel
