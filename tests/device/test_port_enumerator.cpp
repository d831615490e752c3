// Port enumeration: USB interface numbers from sysfs and location texts, the injectable
// enumerator and the port scanner's order.
#include "device/port_enumerator.h"
#include "device/serial_port_scanner.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

using namespace ostrel;

namespace {
// Checks how ports are described and ordered without needing real hardware. The sysfs test uses
// this helper to build a small device tree in a temporary home and points a SystemPortEnumerator
// at it. The scanner tests feed fixed port lists, through the process-wide enumerator or the
// scanner's constructor, and read the outcome from the ports_found signal. Those that install a
// process-wide enumerator clear it again at the end, since it outlives the test.
void write_file(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(data);
}
}  // namespace

class TestPortEnumerator : public QObject {
  Q_OBJECT

 private slots:
  void interface_number_from_location() {
    QFETCH(QString, location);
    QFETCH(int, expected);
    QCOMPARE(_usb_interface_number(location), expected);
  }
  // Each row runs the test above once. The number is what follows the last dot, so "1-3.2:1.0"
  // gives 0 although an earlier dot is followed by 2, and "1-3:1." gives -1 because nothing
  // follows. -1 means no interface number was found.
  void interface_number_from_location_data() {
    QTest::addColumn<QString>("location");
    QTest::addColumn<int>("expected");
    QTest::newRow("acm interface 1") << "1-3:1.1" << 1;
    QTest::newRow("interface 0") << "1-3.2:1.0" << 0;
    QTest::newRow("two digits") << "2-1:1.12" << 12;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("no dot") << "1-3" << -1;
    QTest::newRow("dot at end") << "1-3:1." << -1;
    QTest::newRow("digits only") << "13" << -1;
  }

  void sysfs_gives_location_and_interface() {
    test::TestEnv env;
    const QString root = env.home() + "/sys";
    const QString acm = root + "/devices/pci0000:00/usb1/1-3/1-3:1.1";
    write_file(acm + "/bInterfaceNumber", "01\n");
    // A USB serial converter: the tty's device sits one level below the interface.
    const QString conv_if = root + "/devices/pci0000:00/usb1/1-4/1-4:1.0";
    write_file(conv_if + "/bInterfaceNumber", "00\n");
    QDir().mkpath(conv_if + "/ttyUSB0");
    QDir().mkpath(root + "/class/tty/ttyACM0");
    QDir().mkpath(root + "/class/tty/ttyUSB0");
    // The two links differ in depth: ttyACM0's leads straight to the interface folder, ttyUSB0's
    // to a folder inside it, so the lookup has to climb one level to find bInterfaceNumber.
    QVERIFY(QFile::link(acm, root + "/class/tty/ttyACM0/device"));
    QVERIFY(QFile::link(conv_if + "/ttyUSB0", root + "/class/tty/ttyUSB0/device"));
    SystemPortEnumerator e(root);
    // The location starts empty and the interface at -1, so the values checked below can only come
    // from the tree.
    PortInfo a{"/dev/ttyACM0", "Ostrel Deck", "", 0x303A, 0x1001, -1};
    e.add_sysfs_details(a);
    QCOMPARE(a.location, QString("1-3:1.1"));
    QCOMPARE(a.interface_number, 1);
    PortInfo u{"/dev/ttyUSB0", "CP2102 USB to UART", "", 0x10C4, 0xEA60, -1};
    e.add_sysfs_details(u);
    QCOMPARE(u.location, QString("1-4:1.0"));
    QCOMPARE(u.interface_number, 0);
    // The tree has no entry for ttyS0, so both fields must keep their starting values.
    PortInfo s{"/dev/ttyS0", "", "", -1, -1, -1};
    e.add_sysfs_details(s);
    QCOMPARE(s.location, QString());
    QCOMPARE(s.interface_number, -1);
  }

  // The ports found depend on the machine, so only an escaping exception fails this test.
  void system_enumeration_does_not_throw() { port_enumerator()->ports(); }

  void scanner_orders_likely_first() {
    set_port_enumerator(std::make_shared<StaticPortEnumerator>([] {
      return QList<PortInfo>{{"COM1", "Communications Port", "", -1, -1, -1},
                             {"COM3", "USB Serial Device", "", -1, -1, -1},
                             {"COM10", "Silicon Labs CP210x", "", -1, -1, -1},
                             {"COM2", "", "", -1, -1, -1},
                             {"COM4", "usb serial", "", -1, -1, -1}};
    }));
    SerialPortScanner scanner;
    QSignalSpy spy(&scanner, &SerialPortScanner::ports_found);
    scanner.start();
    QVERIFY(spy.wait(ostrel::test::deadline_ms(5000)) || spy.count() == 1);
    QCOMPARE(spy.count(), 1);
    const auto ports = spy.at(0).at(0).value<QList<ScannedPort>>();
    QStringList order;
    for (const ScannedPort& p : ports) order << p.device + (p.likely ? "*" : "");
    // The star marks a likely port. COM10 precedes COM3, as in a plain text comparison, and "usb
    // serial" in lower case does not make COM4 likely.
    QCOMPARE(order, QStringList({"COM10*", "COM3*", "COM1", "COM2", "COM4"}));
    set_port_enumerator(nullptr);
  }

  void scanner_takes_the_session_s_port_list_over_the_process_wide_one() {
    set_port_enumerator(std::make_shared<StaticPortEnumerator>([] {
      return QList<PortInfo>{{"/dev/ttyS0", "", "", -1, -1, -1}};
    }));
    SerialPortScanner scanner([] { return QList<PortInfo>{{"/dev/pts/7", "Ostrel Deck", "", -1, -1, -1}}; });
    QSignalSpy spy(&scanner, &SerialPortScanner::ports_found);
    scanner.start();
    // The signal may already have been recorded when the wait begins, in which case wait() times
    // out and returns false, so the count is accepted as well.
    QVERIFY(spy.wait(ostrel::test::deadline_ms(5000)) || spy.count() == 1);
    const auto ports = spy.at(0).at(0).value<QList<ScannedPort>>();
    QCOMPARE(ports.size(), 1);
    QCOMPARE(ports.at(0).device, QString("/dev/pts/7"));
    QVERIFY(ports.at(0).likely);
    set_port_enumerator(nullptr);
  }

  // An exception from the enumerator must end in an empty list, not in a missing signal, so
  // whoever waits for ports_found still gets an answer.
  void scanner_survives_a_failing_enumerator() {
    set_port_enumerator(std::make_shared<StaticPortEnumerator>([]() -> QList<PortInfo> {
      throw std::runtime_error("no sysfs");
    }));
    SerialPortScanner scanner;
    QSignalSpy spy(&scanner, &SerialPortScanner::ports_found);
    scanner.start();
    // Waits for the scan itself to finish first; the signal may be recorded by then or still need
    // the event loop.
    QVERIFY(scanner.wait(ostrel::test::deadline_ms(5000)));
    QVERIFY(spy.wait(ostrel::test::deadline_ms(1000)) || spy.count() == 1);
    QVERIFY(spy.at(0).at(0).value<QList<ScannedPort>>().isEmpty());
    set_port_enumerator(nullptr);
  }
};

OSTREL_QTEST_CORE_MAIN(TestPortEnumerator)
#include "test_port_enumerator.moc"
