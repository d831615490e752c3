#include "core/contained_application.h"

#include "core/log.h"

#include <QMetaObject>

namespace ostrel {

ContainedApplication::ContainedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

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
