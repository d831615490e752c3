// The Port page against the fake deck: the list and its search cycle, the check from the
// morph to the typed outcome, Retry, Skip, the tips, and leaving the page during a check.
#include "support/fake_deck.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "ui/palette.h"
#include "ui/primary_btn.h"
#include "ui/theme.h"
#include "wizard/port_page.h"
#include "wizard/wizard_style.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QSemaphore>
#include <QtTest>

#include <mutex>

using namespace ostrel;
using test::wait_until;

namespace {

QStringList rows(const PortPage& page) {
  QStringList out;
  for (int i = 0; i < page._list->count(); ++i) out << page._list->item(i)->text();
  return out;
}

int row_of(const PortPage& page, const QString& trimmed) {
  for (int i = 0; i < page._list->count(); ++i)
    if (page._list->item(i)->text().trimmed() == trimmed) return i;
  return -1;
}

int row_starting(const PortPage& page, const QString& prefix) {
  for (int i = 0; i < page._list->count(); ++i)
    if (page._list->item(i)->text().startsWith(prefix)) return i;
  return -1;
}

PortInfo port(const QString& name, const QString& description) {
  PortInfo p;
  p.name = name;
  p.description = description;
  return p;
}

struct PortRig {
  test::FakeDeck deck;
  std::mutex m;
  QList<PortInfo> ports;
  QStringList completed;
  int backs = 0;
  int skips = 0;
  QList<int> steps;
  std::unique_ptr<PortPage> page;

  void set_ports(const QList<PortInfo>& p) {
    std::lock_guard<std::mutex> lk(m);
    ports = p;
  }
  PortPage* make() {
    page = std::make_unique<PortPage>([this](const QString& p) { completed << p; }, [this] { ++backs; },
                                      [this] { ++skips; });
    page->set_port_enumerator([this] {
      std::lock_guard<std::mutex> lk(m);
      return ports;
    });
    page->set_progress_hook([this](int s) { steps << s; });
    page->resize(448, 640);
    return page.get();
  }
  bool listed(const QString& device) {
    return wait_until([&] { return row_starting(*page, device) >= 0; }, 5000);
  }
  void click_row(int row) {
    QListWidgetItem* item = page->_list->item(row);
    QTest::mouseClick(page->_list->viewport(), Qt::LeftButton, {}, page->_list->visualItemRect(item).center());
  }
  bool shows(const QString& trimmed, int timeout_ms = 10000) {
    return wait_until([&] { return row_of(*page, trimmed) >= 0; }, timeout_ms);
  }
};

}  // namespace

class TestPortPage : public QObject {
  Q_OBJECT

 private slots:
  void list_prefers_the_likely_port_and_keeps_the_user_s_choice() {
    PortRig r;
    QVERIFY(r.deck.start());
    r.set_ports({port("/dev/ttyS0", ""), port(r.deck.path(), "Ostrel Deck"), port("/dev/ttyUSB9", "CP2102 USB to UART")});
    PortPage* p = r.make();
    p->show();
    QVERIFY(r.listed("/dev/ttyUSB9"));
    const QStringList texts = rows(*p);
    // Likely ports first (accent), by name; the search line last.
    QVERIFY(texts.at(0).startsWith(r.deck.path()) || texts.at(0).startsWith("/dev/ttyUSB9"));
    QVERIFY(texts.at(2).startsWith("/dev/ttyS0"));
    QVERIFY(texts.last().startsWith("Searching Ports"));
    // The accent as it reads on the terminal's plate.
    QCOMPARE(p->_list->item(0)->foreground().color(), _wz_on_plate(QColor(ACCENT)));
    QCOMPARE(p->_list->item(2)->foreground().color() == _wz_on_plate(QColor(ACCENT)), false);
    QCOMPARE(p->_list->currentRow(), 0);
    QCOMPARE(p->_selected_port, p->_list->item(0)->text().section(' ', 0, 0));
    QVERIFY(p->_connect_btn->isEnabled());

    // The user picks the unlikely port: later scans keep it.
    r.click_row(2);
    QCOMPARE(p->_selected_port, QString("/dev/ttyS0"));
    p->hide();
    p->show();
    QVERIFY(r.listed("/dev/ttyS0"));
    QCOMPARE(p->_list->currentItem()->text().section(' ', 0, 0), QString("/dev/ttyS0"));

    // Gone from the next scan, with no likely port to take its place: it stays chosen and
    // Connect stays on.
    r.set_ports({port("/dev/ttyS1", "")});
    p->hide();
    p->show();
    QVERIFY(wait_until([&] { return rows(*p).size() == 2; }, 5000));
    QCOMPARE(p->_selected_port, QString("/dev/ttyS0"));
    QVERIFY(p->_connect_btn->isEnabled());
  }

  void no_ports_only_the_search_line() {
    PortRig r;
    PortPage* p = r.make();
    p->_stop_timer.setInterval(1500);
    p->show();
    QVERIFY(wait_until([&] { return rows(*p) == QStringList{"Searching Ports"}; }, 3000));
    QVERIFY(wait_until([&] { return rows(*p) == QStringList{"Searching Ports."}; }, 3000));
    QVERIFY(wait_until([&] { return rows(*p) == QStringList{"Locate Device"}; }, 5000));
    QVERIFY(!p->_searching);
    QCOMPARE(p->_list->item(0)->foreground().color(), _wz_on_plate(QColor(ACCENT)));
    QVERIFY(!p->_connect_btn->isEnabled());
    p->_connect();  // nothing to connect to
    QVERIFY(!p->_check_running);

    // "Locate Device" searches again, and finds the deck plugged in meanwhile.
    QVERIFY(r.deck.start());
    r.set_ports({port(r.deck.path(), "")});
    r.click_row(0);
    QVERIFY(p->_searching);
    QVERIFY(r.listed(r.deck.path()));
    // Not a likely description, so nothing is preselected.
    QVERIFY(!p->_connect_btn->isEnabled());
  }

  void a_check_types_its_way_to_the_firmware_version() {
    PortRig r;
    QVERIFY(r.deck.start());
    r.deck.set_identity("1.2.3", "SN1");
    r.set_ports({port(r.deck.path(), "Ostrel Deck")});
    PortPage* p = r.make();
    p->show();
    QVERIFY(r.listed(r.deck.path()));
    QTest::mouseClick(p->_connect_btn, Qt::LeftButton);
    QVERIFY(p->_check_running);
    QCOMPARE(r.steps, QList<int>{3});
    QVERIFY(p->_connect_btn->isHidden());
    // The list's own lines are overwritten with "#", blanks kept, then erased.
    QVERIFY(wait_until([&] { return rows(*p).value(0).startsWith('#'); }, 3000));
    QVERIFY(wait_until([&] { return rows(*p).join('|').contains("###   #####"); }, 5000));
    QVERIFY(r.shows("Checking for updates..."));
    QVERIFY(r.shows("Reading firmware version"));
    QVERIFY(r.shows("Firmware v1.2.3"));
    QVERIFY(p->_title->isHidden());
    QVERIFY(r.completed.isEmpty());  // 700 ms after the line
    QVERIFY(wait_until([&] { return !r.completed.isEmpty(); }, 3000));
    QCOMPARE(r.completed, QStringList{r.deck.path()});
    QCOMPARE(r.deck.count("VER"), 1);
    QVERIFY(p->_check_shown);
    QVERIFY(!p->_check_running);

    // Back on the page later: the port view is restored and a new search runs.
    p->hide();
    p->show();
    QVERIFY(!p->_title->isHidden());
    QVERIFY(!p->_connect_btn->isHidden());
    QVERIFY(p->_connect_btn->isEnabled());
    QCOMPARE(p->_list->maximumHeight(), 140);
    QVERIFY(p->_searching);
    QVERIFY(r.listed(r.deck.path()));
  }

  void failure_offers_tips_retry_and_skip() {
    PortRig r;
    QVERIFY(r.deck.start());
    r.deck.set_silent(true);
    r.set_ports({port(r.deck.path(), "Ostrel Deck")});
    PortPage* p = r.make();
    p->_probe_reply_s = 0.6;
    p->show();
    QVERIFY(r.listed(r.deck.path()));
    p->_connect();
    const QString reason = QStringLiteral("  No response from %1 (device not answering)   \u24D8").arg(r.deck.path());
    QVERIFY(r.shows("Skip this Step"));
    QVERIFY(wait_until([&] { return !p->_check_running; }, 3000));
    // The typed status lines stay above the outcome.
    QCOMPARE(rows(*p), QStringList({"Checking for updates...", "Reading firmware version", "Could Not Read Version",
                                    "  Connection error", reason, "", "Retry", "Skip this Step"}));
    QCOMPARE(p->_list->item(2)->foreground().color(), QColor("#ff5a4d"));
    QCOMPARE(p->_list->item(4)->foreground().color(), QColor(ORANGE));
    QCOMPARE(p->_list->currentRow(), 6);  // the caret points at Retry
    QVERIFY(r.completed.isEmpty());

    // The info line folds the tips out under itself and back.
    const QStringList before = rows(*p);
    r.click_row(4);
    QCOMPARE(rows(*p).mid(5, 3), QStringList({"   No device is answering here.", "   Try another cable or USB port,",
                                              "   power-cycle the device, then Retry."}));
    // The tips' dim white as it reads on the terminal's plate, made opaque.
    QCOMPARE(p->_list->item(5)->foreground().color(), _wz_on_plate(_wz_ink_for_test(125)));
    QCOMPARE(p->_list->item(5)->foreground().color().alpha(), 255);
    r.click_row(4);
    QCOMPARE(rows(*p), before);

    // Retry reads the same port again, straight into the typed lines.
    r.deck.set_silent(false);
    r.click_row(row_of(*p, "Retry"));
    QVERIFY(p->_check_running);
    QVERIFY(!rows(*p).join('|').contains('#'));
    QVERIFY(r.shows("Firmware v1.4.0"));
    QVERIFY(wait_until([&] { return !r.completed.isEmpty(); }, 5000));
    QCOMPARE(r.completed, QStringList{r.deck.path()});
    QCOMPARE(r.skips, 0);
  }

  // The failed check's info mark is drawn with a smaller font in the unit the list's font
  // has: the application's sheet sizes list text in pixels, and scaling its unset point size
  // logged a warning on every repaint (the caret blinks about twenty times a second).
  void info_mark_scales_a_pixel_sized_font_quietly() {
    QFont px;
    px.setPixelSize(13);
    QCOMPARE(_CursorDelegate::_scaled_font(px, 0.62).pixelSize(), 8);
    QFont pt;
    pt.setPointSizeF(12.0);
    QCOMPARE(_CursorDelegate::_scaled_font(pt, 0.5).pointSizeF(), 6.0);

    apply_theme(QStringLiteral("dark"));
    test::LogCapture log;
    PortRig r;
    QVERIFY(r.deck.start());
    r.deck.set_silent(true);
    r.set_ports({port(r.deck.path(), "Ostrel Deck")});
    PortPage* p = r.make();
    p->_probe_reply_s = 0.6;
    p->show();
    QVERIFY(r.listed(r.deck.path()));
    QCOMPARE(p->_list->font().pixelSize(), 13);  // the sheet's size, as the window has it
    p->_connect();
    QVERIFY(r.shows("Skip this Step"));
    QVERIFY(row_starting(*p, "  No response from") >= 0);
    for (int i = 0; i < 5; ++i) {
      p->_list->viewport()->grab();
      QTest::qWait(60);
    }
    QVERIFY2(!log.contains(QStringLiteral("Point size <= 0")), qPrintable(log.messages().join('\n')));
    qApp->setStyleSheet(QString());
  }

  void skip_after_a_failure_and_keyboard_activation() {
    PortRig r;
    const QString gone = QDir::home().filePath("ttyACM-gone");
    r.set_ports({port(gone, "USB Serial Device")});
    PortPage* p = r.make();
    p->show();
    QVERIFY(r.listed(gone));
    // Enter on the row connects.
    p->_list->setFocus();
    p->_list->setCurrentRow(0);
    QTest::keyClick(p->_list, Qt::Key_Return);
    QVERIFY(p->_check_running);
    QVERIFY(r.shows("Skip this Step"));
    QVERIFY(wait_until([&] { return !p->_check_running; }, 3000));
    QCOMPARE(rows(*p).at(4), QStringLiteral("  %1 not found — check the cable   \u24D8").arg(gone));
    // Enter on "Skip this Step" acts like a click.
    p->_list->setCurrentRow(row_of(*p, "Skip this Step"));
    QTest::keyClick(p->_list, Qt::Key_Return);
    QCOMPARE(r.skips, 1);
    QVERIFY(r.completed.isEmpty());
  }

  void double_click_starts_one_check() {
    PortRig r;
    QVERIFY(r.deck.start());
    r.set_ports({port(r.deck.path(), "Ostrel Deck")});
    PortPage* p = r.make();
    p->show();
    QVERIFY(r.listed(r.deck.path()));
    const QPoint at = p->_list->visualItemRect(p->_list->item(0)).center();
    QTest::mouseDClick(p->_list->viewport(), Qt::LeftButton, {}, at);
    p->_on_item_activated(p->_list->item(0));  // where activation also follows a double click
    QVERIFY(p->_check_running);
    QVERIFY(wait_until([&] { return !r.completed.isEmpty(); }, 10000));
    QCOMPARE(r.deck.count("VER"), 1);
    QCOMPARE(r.completed.size(), 1);
  }

  // Leaving mid-check: the deck still answers, but the wizard does not move on.
  void leaving_cancels_a_check() {
    PortRig r;
    QVERIFY(r.deck.start());
    r.set_ports({port(r.deck.path(), "Ostrel Deck")});
    PortPage* p = r.make();
    p->show();
    QVERIFY(r.listed(r.deck.path()));
    p->_connect();
    QVERIFY(wait_until([&] { return r.deck.count("VER") == 1; }, 10000));
    p->hide();  // the window shows another page
    QTest::qWait(1500);
    QVERIFY(r.completed.isEmpty());
    QVERIFY(!p->_check_running);
    p->show();
    QVERIFY(!p->_title->isHidden());
    QVERIFY(!p->_connect_btn->isHidden());
    QVERIFY(r.listed(r.deck.path()));
    QVERIFY(r.completed.isEmpty());

    // Back during the wait after the success line.
    p->_connect();
    QVERIFY(r.shows("Firmware v1.4.0"));
    QTest::mouseClick(p->_back_btn, Qt::LeftButton);
    QCOMPARE(r.backs, 1);
    QTest::qWait(1200);
    QVERIFY(r.completed.isEmpty());
  }

  // A scan that was still running when the check began does not wipe the terminal.
  void a_late_scan_leaves_the_terminal_alone() {
    PortRig r;
    QVERIFY(r.deck.start());
    QSemaphore release;
    std::atomic<int> calls{0};
    PortPage* p = r.make();
    const QString path = r.deck.path();
    p->set_port_enumerator([&, path] {
      if (calls++ == 1) release.acquire();  // the second scan hangs until released
      return QList<PortInfo>{port(path, "Ostrel Deck")};
    });
    p->show();
    QVERIFY(r.listed(path));
    p->hide();
    p->show();  // a second scan, held
    QVERIFY(wait_until([&] { return calls.load() == 2; }, 3000));
    p->_selected_port = path;
    p->_connect();
    QVERIFY(r.shows("Checking for updates..."));
    release.release();
    QVERIFY(r.shows("Firmware v1.4.0"));
    QVERIFY(wait_until([&] { return !r.completed.isEmpty(); }, 5000));
    QVERIFY(!rows(*p).join('|').contains("Searching"));
  }

 private:
  static QColor _wz_ink_for_test(int alpha) {
    QColor c(255, 255, 255);
    c.setAlpha(alpha);
    return c;
  }
};

OSTREL_QTEST_MAIN(TestPortPage)
#include "test_port_page.moc"
