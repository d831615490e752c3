// Choosing the deck's port from the system's port list.
#include "session/port_rules.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

namespace {
PortInfo port(const QString& dev, const QString& desc, int vid = -1, const QString& loc = QString()) {
  PortInfo p;
  p.name = dev;
  p.description = desc;
  p.vid = vid;
  p.location = loc;
  return p;
}
}  // namespace

class TestPortRules : public QObject {
  Q_OBJECT
 private slots:
  void interface_numbers() {
    QCOMPARE(_port_interface(port("a", "", 0x303A, "1-1.2:1.1")), 1);
    QCOMPARE(_port_interface(port("a", "", 0x303A, "1-1:1.10")), 10);
    QCOMPARE(_port_interface(port("a", "", 0x303A, "1-1.2:1.")), -1);
    QCOMPARE(_port_interface(port("a", "", 0x303A, "12")), -1);
    QCOMPARE(_port_interface(port("a", "", 0x303A, "")), -1);
    PortInfo known = port("a", "", 0x303A, "1-1:1.0");
    known.interface_number = 1;  // read from the system directly: wins over the location text
    QCOMPARE(_port_interface(known), 1);
  }

  void classify() {
    // Both of the chip's ports: ".1" is the firmware's, ".0" only download mode.
    ClassifiedPorts c = _classify_ostrel_ports({port("/dev/ttyACM0", "", 0x303A, "1-1:1.0"),
                                                port("/dev/ttyACM1", "", 0x303A, "1-1:1.1")});
    QCOMPARE(c.fw, QString("/dev/ttyACM1"));
    QCOMPARE(c.dl, QString());
    c = _classify_ostrel_ports({port("/dev/ttyS0", "UART"), port("/dev/ttyACM0", "", 0x303A, "1-1:1.0")});
    QCOMPARE(c.fw, QString());
    QCOMPARE(c.dl, QString("/dev/ttyACM0"));
    // A single port without a location is taken as the firmware port...
    c = _classify_ostrel_ports({port("/dev/ttyACM3", "", 0x303A)});
    QCOMPARE(c.fw, QString("/dev/ttyACM3"));
    // ...two of them are not: the first is download mode.
    c = _classify_ostrel_ports({port("/dev/ttyACM3", "", 0x303A), port("/dev/ttyACM4", "", 0x303A)});
    QCOMPARE(c.fw, QString());
    QCOMPARE(c.dl, QString("/dev/ttyACM3"));
    c = _classify_ostrel_ports({port("/dev/ttyUSB0", "Ostrel Deck", 0x1A86)});
    QVERIFY(c.fw.isEmpty() && c.dl.isEmpty());
  }

  void autodetect() {
    QCOMPARE(_autodetect_ostrel_port({port("u0", "USB Serial CH340", 0x1A86), port("d", "", 0x303A),
                                      port("u1", "CH340")}),
             QString("d"));
    QCOMPARE(_autodetect_ostrel_port({port("u0", "CH340"), port("u1", "CH340")}), QString("u0"));
    QCOMPARE(_autodetect_ostrel_port({port("a", "CH340"), port("o", "Ostrel Deck")}), QString("o"));
    QCOMPARE(_autodetect_ostrel_port({port("s", "ttyS0"), port("acm", "ACM device")}), QString("acm"));
    QCOMPARE(_autodetect_ostrel_port({port("s", "ttyS0"), port("l", "usb serial")}), QString());  // case matters
    QCOMPARE(_autodetect_ostrel_port({}), QString());
  }

  void best_port() {
    QCOMPARE(_best_device_port({port("x", "CH340"), port("fw", "", 0x303A, "1-1:1.1")}, "old"), QString("fw"));
    QCOMPARE(_best_device_port({port("s", "ttyS0"), port("x", "CP2102 UART")}, "old"), QString("x"));
    // "ACM" alone is not enough for the fallback, unlike auto-detect.
    QCOMPARE(_best_device_port({port("acm", "ACM device")}, "old"), QString("old"));
    // Only download mode present: the previous choice stays.
    QCOMPARE(_best_device_port({port("dl", "", 0x303A, "1-1:1.0")}, "old"), QString("old"));
  }
};

OSTREL_QTEST_MAIN(TestPortRules)
#include "test_port_rules.moc"
