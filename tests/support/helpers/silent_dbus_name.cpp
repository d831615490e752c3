// Takes a well-known name on a session bus and never answers a call made to it: every method
// call on any object path is accepted and left without a reply, so the caller waits for its
// own time-out. Usage: ostrel-silent-dbus-name <bus address> <name>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <cstdio>

namespace {

class Silent : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return QString(); }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    std::fprintf(stderr, "silent: %s.%s on %s\n", qPrintable(message.interface()), qPrintable(message.member()),
                 qPrintable(message.path()));
    return true;  // "handled": no reply, ever
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: ostrel-silent-dbus-name <bus address> <name>\n");
    return 2;
  }
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("silent"));
  if (!bus.isConnected()) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  Silent silent;
  if (!bus.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath)) {
    std::fprintf(stderr, "cannot register the silent object\n");
    return 1;
  }
  if (!bus.registerService(QString::fromLocal8Bit(argv[2]))) {
    std::fprintf(stderr, "cannot take %s\n", argv[2]);
    return 1;
  }
  return app.exec();
}
