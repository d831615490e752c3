// The icon manager and the upload queue against the fake deck on a pseudo-terminal.
#include "../device/reader_fixture.h"
#include "core/icon_files.h"
#include "core/paths.h"
#include "device/file_stream_worker.h"
#include "device_icons/edit_icons_dialog.h"
#include "device_icons/icon_manager_dialog.h"
#include "device/serial_request_worker.h"
#include "ui/theme.h"
#include "device_icons/icon_upload_queue_dialog.h"
#include "modal_driver.h"
#include "support/timers_due.h"
#include "support/contrast_kit.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace ostrel;

namespace {
// The upload queue's pause before its first upload.
constexpr int kQueueFirstStartMs = 150;

// Dialogs delete themselves after closing; the deferred delete needs a push in a test.
template <class T>
bool gone(QPointer<T>& p) {
  // Events of the DeferredDelete type are normally held back until control returns to an outer
  // event loop, which does not happen inside a test slot. Sending them by hand lets a finished
  // dialog be destroyed, and the QPointer then reads null. Callers poll this through wait_until,
  // because the close itself may take a few rounds.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return p.isNull();
}
}  // namespace
using namespace ostrel::test;

namespace {

// Writes a 32 by 32 image of one colour and returns its full path. The format is given explicitly,
// so the case of the extension in the file name has no influence on what is written.
QString write_manager_png(const QString& dir, const QString& file, QColor color) {
  QImage img(32, 32, QImage::Format_ARGB32);
  img.fill(color);
  const QString path = QDir(dir).filePath(file);
  img.save(path, "PNG");
  return path;
}

// Fills a file with the letter x, so only its size matters and it is not a readable picture. The
// QFile closes when the function returns, which puts the bytes on disk before a caller uses the
// path.
QString write_bytes(const QString& dir, const QString& file, qint64 size) {
  const QString path = QDir(dir).filePath(file);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(QByteArray(int(size), 'x'));
  return path;
}

// A file that cannot be opened gives an empty array, the same as an empty file. Comparing the
// result with known non-empty bytes therefore also proves that the file exists.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Picks a card of the mode picker with a real click.
void pick(ModalDriver& d, const QString& choice) {
  // This only registers the click: the picker opens later, inside _stream_new_icon, which blocks
  // until the picker is answered. For that reason choice is captured by value, as the argument is
  // gone by the time the lambda runs. A choice other than "add" clicks the edit card.
  d.expect(QStringLiteral("ostrel::_StreamModePickerDialog"), [choice](QWidget* w) {
    auto* p = static_cast<_StreamModePickerDialog*>(w);
    QVERIFY(ostrel::test::window_exposed(p));
    QTest::mouseClick(choice == QLatin1String("add") ? p->_add_card : p->_edit_card, Qt::LeftButton);
  });
}

// Takes the first line edit found below the dialog and gives null when there is none, so it suits
// only a prompt with a single input field.
QLineEdit* prompt_edit(QWidget* w) { return w->findChild<QLineEdit*>(); }
// Finds the button by its visible text, so a changed label makes this return null and the callers
// that click the result would crash.
QPushButton* prompt_upload(QWidget* w) {
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == QLatin1String("Upload")) return b;
  return nullptr;
}

QStringList deck_icon_names(const FakeDeck& deck) { return deck.icons(); }

}  // namespace

// Qt Test runs the private slots one after another. A slot ending in _data fills the table for the
// slot of the same name, which then runs once per row and reads its values with QFETCH. The
// dialogs' own members are used directly, so renaming one of them breaks this class as well. Cases
// that need a device build their own deck and reader, so no deck state passes from one to the
// next.
class TestIconManager : public QObject {
  Q_OBJECT

 private slots:
  void suggested_names_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("name");
    // The blank and the opening bracket together give one underscore, and the closing bracket
    // leaves nothing at the end: "My Photo (1)" becomes "my_photo_1". The capital extension is
    // lowered too.
    QTest::newRow("blanks and brackets") << "/x/My Photo (1).PNG" << "my_photo_1.png";
    QTest::newRow("dashes trimmed") << "--x--.png" << "x.png";
    // Trimming the separators leaves an empty stem here, so the fallback stem "icon" is expected.
    QTest::newRow("nothing left") << "___.png" << "icon.png";
    // The stem is cut to 28 characters because the four of ".png" bring the total to 32, the
    // longest name the validator accepts.
    QTest::newRow("long stem cut") << QString(40, 'a') + ".png" << QString(28, 'a') + ".png";
    QTest::newRow("last extension only") << "a.b.c.png" << "a.b.c.png";
    QTest::newRow("no extension") << "Gear" << "gear.png";
    // The two neighbouring letters outside ASCII fold into a single underscore, not one for each.
    QTest::newRow("unicode folded") << "Größe.png" << "gr_e.png";
  }
  void suggested_names() {
    QFETCH(QString, file);
    QFETCH(QString, name);
    QCOMPARE(_suggest_icon_name(file), name);
    // A suggestion must pass the validator as it stands, because the name prompt opens with it
    // filled in and its Upload button already enabled.
    QVERIFY(_validate_icon_name(name));
  }

  void name_rules_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "sun.png" << true;
    QTest::newRow("capital") << "Sun.png" << false;
    QTest::newRow("inner blank") << "s un.png" << false;
    // One character short of the minimum: the shortest possible name is a one-letter stem plus
    // ".png", which makes five.
    QTest::newRow("four chars") << "a.pn" << false;
    QTest::newRow("not png") << "sun.jpg" << false;
    // 28 + 4 = 32 characters is the last length that passes, and the next row with 29 + 4 = 33 is
    // the first that does not.
    QTest::newRow("32 chars") << QString(28, 'a') + ".png" << true;
    QTest::newRow("33 chars") << QString(29, 'a') + ".png" << false;
    QTest::newRow("leading dot") << ".sun.png" << false;
    QTest::newRow("leading dash") << "-sun.png" << false;
    // The accepted name is also used as a file name in the local icons folder, so anything with a
    // path in it has to be refused.
    QTest::newRow("path") << "../x.png" << false;
  }
  void name_rules() {
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(_validate_icon_name(name), valid);
  }

  void reason_texts() {
    // Only the field after the first comma picks the text; the further field "extra" must not
    // disturb the lookup.
    QCOMPARE(_single_upload_reason_text("ICON_UPLOAD_ERR,EXISTS,extra"),
             QString("An icon with that name already exists.\nRename it or remove it via storage mode."));
    QCOMPARE(_single_upload_reason_text("ICON_UPLOAD_ERR,BUSY"), QString("The device is busy with another transfer."));
    // A code without a known text comes back whole, prefix included, so the user still sees what
    // the device said.
    QCOMPARE(_single_upload_reason_text("ICON_UPLOAD_ERR,WHATEVER"), QString("ICON_UPLOAD_ERR,WHATEVER"));
    QCOMPARE(_single_upload_reason_text("Device did not respond"), QString("Device did not respond"));
    // The queue has its own shorter wording for the same codes, since the phrase has to fit in a
    // row's status.
    QCOMPARE(_queue_reason_phrase("ICON_UPLOAD_ERR,EXISTS"), QString("Already on device"));
    QCOMPARE(_queue_reason_phrase("ICON_UPLOAD_ERR,PARSE"), QString("Parse error"));
    // Messages that do not come from the device's error line, such as a worker's timeout, pass
    // through both functions unchanged.
    QCOMPARE(_queue_reason_phrase("Timeout waiting for confirmation"), QString("Timeout waiting for confirmation"));
  }

  void free_names() {
    // Numbering starts at 2, as the name without a suffix counts as the first. With "sun-2.png"
    // taken as well, the next row moves on to 3.
    QCOMPARE(_next_free_icon_name("sun.png", {"sun.png"}), QString("sun-2.png"));
    QCOMPARE(_next_free_icon_name("sun.png", {"sun.png", "sun-2.png"}), QString("sun-3.png"));
    // A stem already at its full length has to give way to the suffix: 28 characters are cut to
    // 26, then "-2" and ".png" are added, and 26 + 2 + 4 is 32 again. Adding the suffix without
    // the cut would give 34 and fail the validator.
    const QString stem28(28, 'k');
    const QString n = _next_free_icon_name(stem28 + ".png", {stem28 + ".png"});
    QCOMPARE(n, QString(26, 'k') + "-2.png");
    QCOMPARE(n.size(), 32);
    QVERIFY(_validate_icon_name(n));
  }

  // Empty, exactly the limit, one byte more, missing.
  void reading_limits() {
    TestEnv env;
    QTemporaryDir dir;
    auto* dlg = new IconManagerDialog(nullptr, {});
    ModalDriver d;
    // A box blocks the call that opens it, so its answer has to be queued before the read that
    // fails.
    d.expect_box();
    QVERIFY(!dlg->_read_icon_file(write_bytes(dir.path(), "empty.png", 0)));
    constexpr int kMost = int(IconManagerDialog::kMaxIconBytes);
    // No box is queued for the file of exactly the limit. One that opened here would be recorded
    // in d.unexpected and fail the check at the end.
    const auto exact = dlg->_read_icon_file(write_bytes(dir.path(), "exact.png", kMost));
    QVERIFY(exact);
    QCOMPARE(exact->size(), kMost);
    d.expect_box();
    QVERIFY(!dlg->_read_icon_file(write_bytes(dir.path(), "big.png", kMost + 1)));
    d.expect_box();
    QVERIFY(!dlg->_read_icon_file(dir.filePath("missing.png")));
    // value(i) gives an empty string when fewer boxes came up, so a missing box shows as a failed
    // comparison and not as an access past the end of the list.
    QCOMPARE(d.boxes.value(0), QString("Stream New Icon: empty.png is empty."));
    // The file is a single byte over the limit, which disappears when the size is given in whole
    // KB, so both figures in the message read 512.
    QCOMPARE(d.boxes.value(1), QString("Stream New Icon: big.png is too large (512 KB). Maximum is 512 KB."));
    // Only the beginning is compared, because what follows the line break is the reason for the
    // failed read and is left open here.
    QVERIFY(d.boxes.value(2).startsWith("Stream New Icon: Could not read missing.png:\n"));
    QVERIFY(d.unexpected.isEmpty());
    delete dlg;
  }

  // "Upload" follows the name rule on every edit; blanks at the ends do not count.
  void name_prompt_checks_every_edit() {
    TestEnv env;
    auto* dlg = new IconManagerDialog(nullptr, {});
    ModalDriver d;
    QStringList seen;
    // The lambda runs inside _prompt_icon_name_and_save further down, while that call blocks on
    // its dialog. The locals it captures by reference are therefore still alive.
    d.expect(QStringLiteral("QDialog"), [&](QWidget* w) {
      QLineEdit* e = prompt_edit(w);
      QPushButton* up = prompt_upload(w);
      QCOMPARE(e->maxLength(), 32);
      // Each entry holds the text, then 1 or 0 for an enabled Upload button, then 1 or 0 for the
      // red error colour. "gear.png:1:0" means the suggestion can be uploaded and is not marked as
      // wrong.
      seen << QString("%1:%2:%3").arg(e->text()).arg(up->isEnabled()).arg(e->styleSheet().contains("#FF453A"));
      for (const QString& t : {QString("Sun.png"), QString("s un.png"), QString("a.pn"), QString("  moon.png  ")}) {
        // setText emits textChanged but not textEdited, so the dialog has to check the name on the
        // former for this loop to see any change.
        e->setText(t);
        seen << QString("%1:%2:%3").arg(t).arg(up->isEnabled()).arg(e->styleSheet().contains("#FF453A"));
      }
      // The box for the local copy starts ticked, as the single upload test gets its copy without
      // touching it. Clearing it shows that the choice reaches the second part of the result.
      w->findChild<QCheckBox*>()->setChecked(false);
      up->click();
    });
    const auto [name, copy] = dlg->_prompt_icon_name_and_save("gear.png");
    QCOMPARE(seen, QStringList({"gear.png:1:0", "Sun.png:0:1", "s un.png:0:1", "a.pn:0:1", "  moon.png  :1:0"}));
    // The field still holds "  moon.png  " when Upload is clicked, and the returned name has lost
    // the blanks at both ends.
    QCOMPARE(name.value_or(QString()), QString("moon.png"));
    QVERIFY(!copy);

    d.expect(QStringLiteral("QDialog"), [](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    // A cancelled prompt is told apart by the missing name; the copy flag has no meaning in that
    // case and is not looked at.
    const auto cancelled = dlg->_prompt_icon_name_and_save("gear.png");
    QVERIFY(!cancelled.first);
    delete dlg;
  }

  // The orange Icon Streaming button brightens under the mouse and stays orange (it once
  // turned blue there).
  void streaming_button_stays_orange_under_the_mouse() {
    auto* dlg = new IconManagerDialog(nullptr, {});
    dlg->show();
    QVERIFY(ostrel::test::window_exposed(dlg));
    QPushButton* b = dlg->_stream_btn;
    // Left of the icon and the text, away from the rounded corners: the fill alone.
    const QPoint fill_at(12, b->height() / 2);
    const QColor rest = b->grab().toImage().pixelColor(fill_at);
    QTest::mouseMove(b, b->rect().center());
    // The hover state arrives through the event loop some time after the mouse move. Grabbing the
    // button without this wait could catch its resting colour again.
    QVERIFY(wait_until([&] { return b->underMouse(); }, 2000));
    const QColor hover = b->grab().toImage().pixelColor(fill_at);
    QVERIFY2(rest.red() > rest.blue() + 150, qPrintable(rest.name()));
    // The lighter hover colour may have more blue in it, so the required lead of red drops from
    // 150 to 100. A blue fill would fail the first half, and red may not fall below its resting
    // value either.
    QVERIFY2(hover.red() > hover.blue() + 100 && hover.red() >= rest.red(), qPrintable(hover.name()));
    QVERIFY2(hover.lightness() > rest.lightness(), qPrintable(rest.name() + " " + hover.name()));
    dlg->close();
  }

  void no_reader_warns_before_the_picker() {
    TestEnv env;
    auto* dlg = new IconManagerDialog(nullptr, [] { return std::shared_ptr<CDCReader>(); });
    ModalDriver d;
    // Just one box is queued and no picker. The exact list compared below also shows that the
    // missing reader is reported once, before anything else is asked.
    d.expect_box();
    dlg->_stream_new_icon();
    QCOMPARE(d.boxes, QStringList({"Icon Streaming: Device is not connected via USB."}));
    delete dlg;
  }

  // One PNG, name prompt, bytes on the deck unchanged, local copy, entry page again.
  void single_upload_end_to_end() {
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    QTemporaryDir dir;
    const QString path = write_manager_png(dir.path(), "Sun Icon.png", Qt::yellow);
    // Read before the upload, so that the deck's payload and the local copy are both compared with
    // the original content and not with a file the dialog might have changed.
    const QByteArray bytes = read_all(path);
    auto* dlg = new IconManagerDialog(nullptr, [&] { return c.reader; });
    // Replaces the file chooser with a fixed answer, so no file dialog opens during the test.
    dlg->_choose_files = [&] { return QStringList{path}; };
    dlg->show();
    ModalDriver d;
    // The expectations are queued in the order the dialogs appear: first the picker, then the name
    // prompt. Both are answered within the one _stream_new_icon call.
    pick(d, "add");
    QString suggested;
    d.expect(QStringLiteral("QDialog"), [&](QWidget* w) {
      suggested = prompt_edit(w)->text();
      prompt_upload(w)->click();
    });
    dlg->_stream_new_icon();
    QCOMPARE(suggested, QString("sun_icon.png"));
    // Page 0 of the stack is the entry page and page 1 the status page. The call returns as soon
    // as the upload has started, and the rest happens in the event loop.
    QCOMPARE(dlg->_stack->currentIndex(), 1);
    QVERIFY(wait_until([&] { return dlg->_status_title->text() == "Icon uploaded"; }, 15000));
    QCOMPARE(dlg->_status_sub->text(), QString("sun_icon.png saved to /icons/ · saved to PC icons folder"));
    QCOMPARE(c.deck.payloads().size(), 1);
    // The header announces the name and the exact number of bytes that follow it, so the size must
    // be that of the file on disk.
    QCOMPARE(c.deck.payloads()[0].header, QString("ICON_UPLOAD,sun_icon.png,%1").arg(bytes.size()));
    QCOMPARE(c.deck.payloads()[0].data, bytes);
    QCOMPARE(read_all(QDir(USER_ICONS_DIR()).filePath("sun_icon.png")), bytes);
    QVERIFY(deck_icon_names(c.deck).contains("sun_icon.png"));
    // The return to the entry page happens without a click after a success, whereas a failed
    // upload stays on page 1 until it is closed.
    QVERIFY(wait_until([&] { return dlg->_stack->currentIndex() == 0; }, 4000));
    QVERIFY(d.done());
    QVERIFY(d.unexpected.isEmpty());
    dlg->close();
  }

  // A refused upload stays on the status page with the reason; nothing closes the dialog
  // while the upload runs.
  void refused_upload_and_close_rules() {
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    c.deck.set_icons({"sun.png"});
    FakeDeck::Script slow;
    // The confirmation is held back for 1500 ms to leave a gap in which the upload is still
    // running. With times at 1 only the first transfer is slow, and the second gets the deck's
    // normal treatment.
    slow.ok_delay_ms = 1500;
    slow.times = 1;
    c.deck.set_transfer_script("ICON_UPLOAD", slow);
    QTemporaryDir dir;
    QString path = write_manager_png(dir.path(), "moon.png", Qt::blue);
    QPointer<IconManagerDialog> dlg = new IconManagerDialog(nullptr, [&] { return c.reader; });
    // path is captured by reference and is not const: giving it a new value further down changes
    // which file the next round picks.
    dlg->_choose_files = [&] { return QStringList{path}; };
    dlg->show();
    ModalDriver d;
    pick(d, "add");
    d.expect(QStringLiteral("QDialog"), [](QWidget* w) { prompt_upload(w)->click(); });
    dlg->_stream_new_icon();
    QVERIFY(dlg->upload_running());
    QVERIFY(!dlg->_status_cancel->isEnabled());
    // By now the deck has all the bytes but has not confirmed them, so the attempts to close that
    // follow really meet a running upload.
    QVERIFY(wait_until([&] { return c.deck.payloads().size() == 1; }, 5000));
    // Escape, reject() and close() reach a dialog by different routes, and all of them have to be
    // held off.
    QTest::keyClick(dlg, Qt::Key_Escape);
    dlg->reject();
    dlg->close();
    QCoreApplication::processEvents();
    // The QPointer is tested first, so a dialog that was wrongly deleted gives a failed check and
    // not a crash.
    QVERIFY(dlg && dlg->isVisible());
    QVERIFY(wait_until([&] { return dlg->_status_title->text() == "Icon uploaded"; }, 8000));

    // The same name again: the deck refuses it.
    path = write_manager_png(dir.path(), "sun.png", Qt::red);
    // The earlier success is still shown on the status page for a moment. The second round starts
    // only once the entry page is back.
    QVERIFY(wait_until([&] { return dlg->_stack->currentIndex() == 0; }, 4000));
    pick(d, "add");
    d.expect(QStringLiteral("QDialog"), [](QWidget* w) { prompt_upload(w)->click(); });
    dlg->_stream_new_icon();
    QVERIFY(wait_until([&] { return dlg->_status_title->text() == "Upload failed"; }, 8000));
    QCOMPARE(dlg->_status_sub->text(),
             QString("An icon with that name already exists.\nRename it or remove it via storage mode."));
    QCOMPARE(dlg->_status_cancel->text(), QString("Close"));
    // The local copy is written after the deck has confirmed the icon, so a refused name must
    // leave no file behind.
    QVERIFY(!QFile::exists(QDir(USER_ICONS_DIR()).filePath("sun.png")));
    QTest::mouseClick(dlg->_status_cancel, Qt::LeftButton);
    QVERIFY(wait_until([&] { return gone(dlg); }, 2000));
  }

  // A single upload the deck does not confirm, the ways a real deck fails one: the status
  // page says it failed with the reason, never that the icon was uploaded, nothing is kept as
  // if it had gone (no copy filed beside the user's icons), and the user's file is as it was.
  void single_upload_failures_data() {
    // The deck's behaviour passes through the table as an int and is turned back into
    // FakeDeck::Answer in the test. An empty "told" means that the exact wording is left open and
    // only some text is required.
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("told");
    using A = FakeDeck::Answer;
    QTest::newRow("refused before the bytes") << int(A::ErrOnHeader) << "MOUNT" << "Could not access device storage.";
    QTest::newRow("no ready answer") << int(A::Silent) << "" << "";
    // With no reason given, the deck sends its bare error word. That matches no known code and is
    // therefore shown as it came.
    QTest::newRow("refused after the bytes") << int(A::ErrAfterPayload) << "" << "ICON_UPLOAD_ERR";
    QTest::newRow("no answer after the bytes") << int(A::SilentAfterPayload) << "" << "";
    QTest::newRow("stops reading mid-transfer") << int(A::StallMidPayload) << "" << "";
    QTest::newRow("unplugged mid-transfer") << int(A::UnplugMidPayload) << "" << "";
    QTest::newRow("unplugged after the bytes") << int(A::UnplugAfterPayload) << "" << "";
  }
  void single_upload_failures() {
    QFETCH(int, answer);
    QFETCH(QString, reason);
    QFETCH(QString, told);
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    FakeDeck::Script script;
    script.answer = FakeDeck::Answer(answer);
    script.after_bytes = 40;
    script.reason = reason;
    c.deck.set_transfer_script("ICON_UPLOAD", script);
    QTemporaryDir dir;
    const QString path = write_manager_png(dir.path(), "Comet.png", Qt::darkMagenta);
    const QByteArray bytes = read_all(path);
    // The cases that break off mid-transfer act after 40 bytes, so a picture of 40 bytes or fewer
    // would turn them into a different case without notice.
    QVERIFY(bytes.size() > script.after_bytes);
    QPointer<IconManagerDialog> dlg = new IconManagerDialog(nullptr, [&] { return c.reader; });
    dlg->_choose_files = [&] { return QStringList{path}; };
    // Shorter deadlines let the silent cases run out well within the 15000 ms allowed for the
    // upload below.
    dlg->_tune_worker = [](FileStreamWorker& w) {
      w._kind.ready_deadline = 1.5;
      w._kind.ok_deadline = 1.5;
    };
    dlg->show();
    ModalDriver d;
    pick(d, "add");
    d.expect(QStringLiteral("QDialog"), [](QWidget* w) { prompt_upload(w)->click(); });  // a copy asked for
    dlg->_stream_new_icon();
    // Seeing the header on the deck proves that the failure comes from the scripted answer and not
    // from some step before the transfer.
    QVERIFY(c.deck.wait_for_line(QString("ICON_UPLOAD,comet.png,%1").arg(bytes.size()), 5000));
    // Waits for the end of the upload and not for the expected title, so a wrong title is reported
    // by the comparison that follows and does not just use up the time limit.
    QVERIFY2(wait_until([&] { return !dlg->upload_running(); }, 15000), qPrintable(dlg->_status_title->text()));
    QCOMPARE(dlg->_status_title->text(), QString("Upload failed"));
    QVERIFY(!dlg->_status_sub->text().isEmpty());
    if (!told.isEmpty()) QCOMPARE(dlg->_status_sub->text(), told);
    QCOMPARE(dlg->_status_cancel->text(), QString("Close"));
    QVERIFY(dlg->_status_cancel->isEnabled());
    QCOMPARE(dlg->_stack->currentIndex(), 1);  // the failure stays in view
    QVERIFY(!QFile::exists(QDir(USER_ICONS_DIR()).filePath("comet.png")));
    QVERIFY(!c.deck.icons().contains("comet.png"));
    QCOMPARE(read_all(path), bytes);
    QVERIFY(d.unexpected.isEmpty());
    QTest::mouseClick(dlg->_status_cancel, Qt::LeftButton);
    QVERIFY(wait_until([&] { return gone(dlg); }, 2000));
  }

  // Two or more files never show the name prompt; clashing suggestions get suffixes and
  // unreadable files are left out.
  void batch_preparation() {
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    QTemporaryDir dir;
    // Separate folders are needed because "Icon.png", "icon.png" and "ICON.png" would be one and
    // the same file in a folder that ignores case.
    QTemporaryDir sub1, sub2;
    const QStringList paths = {write_manager_png(dir.path(), "Icon.png", Qt::red), write_manager_png(sub1.path(), "icon.png", Qt::green),
                               write_bytes(dir.path(), "empty.png", 0), write_manager_png(sub2.path(), "ICON.png", Qt::blue)};
    auto* dlg = new IconManagerDialog(nullptr, [&] { return c.reader; });
    dlg->_choose_files = [&] { return paths; };
    ModalDriver d;
    pick(d, "add");
    d.expect_box();
    QStringList names;
    QPointer<_IconUploadQueueDialog> queue;
    d.expect(QStringLiteral("ostrel::_IconUploadQueueDialog"), [&](QWidget* w) {
      auto* q = static_cast<_IconUploadQueueDialog*>(w);
      queue = q;
      // The names are copied while the dialog is still open, since it deletes itself after
      // closing. Rejecting it right away comes before its first upload is due.
      for (const auto& it : q->_items) names << it.name;
      q->reject();
    });
    dlg->_stream_new_icon();
    // All three readable files suggest "icon.png", so the second and third get "-2" and "-3". The
    // empty file between them uses up no number, and the order is that of the selection.
    QCOMPARE(names, QStringList({"icon.png", "icon-2.png", "icon-3.png"}));
    QCOMPARE(d.boxes, QStringList({"Stream New Icon: empty.png is empty."}));
    QVERIFY(d.unexpected.isEmpty());
    // Closed before the first start: once that start was due, no upload began, and nothing
    // reached the deck.
    QVERIFY(timers_due_after({kQueueFirstStartMs}));
    // The window may already have been destroyed at this point. Its state is checked only if it
    // still exists, while the deck's count below holds in either case.
    if (queue) {
      QVERIFY(!queue->_worker);
      QVERIFY(!queue->_states.contains(_IconUploadQueueDialog::UPLOADING));
    }
    QCOMPARE(c.deck.payloads().size(), 0);

    // Every file unreadable: no window.
    dlg->_choose_files = [&] { return QStringList{paths[2], paths[2]}; };
    pick(d, "add");
    // The same unreadable file is chosen twice and gives one box per selection. No queue window is
    // expected, so one that opened would end up in d.unexpected.
    d.expect_box();
    d.expect_box();
    dlg->_stream_new_icon();
    QVERIFY(d.done());
    QVERIFY(d.unexpected.isEmpty());
    delete dlg;
  }

  // Five icons, one already on the deck: it fails alone, is renamed and retried.
  void queue_failure_rename_and_retry() {
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    c.deck.set_icons({"sun.png"});
    QTemporaryDir dir;
    QVector<IconQueueItem> items;
    for (const char* n : {"a.png", "b.png", "sun.png", "c.png", "d.png"}) {
      const QString p = write_manager_png(dir.path(), n, Qt::cyan);
      // An item carries its path, its name on the deck and its bytes, so the content is loaded
      // before the queue starts.
      items.push_back({p, n, read_all(p)});
    }
    QStringList saved;
    // The callback stands for filing the local copy. It notes the name first and then reports a
    // failure for "d.png", which must not turn that row's confirmed upload into a failed one.
    auto* q = new _IconUploadQueueDialog(nullptr, c.reader, items, true, [&](const QString& n, const QByteArray&) {
      saved << n;
      return n != "d.png";
    });
    q->show();
    QCOMPARE(q->windowTitle(), QString("Streaming 5 icons"));
    QVERIFY(wait_until([&] { return q->_close_btn->isEnabled(); }, 20000));
    // In these numbers 2 is a done row and 3 a failed one. The refused third icon does not stop
    // the two behind it.
    QCOMPARE(q->_states, QVector<int>({2, 2, 3, 2, 2}));
    QCOMPARE(q->_row_status[2]->text(), QString("Already on device · click to rename + retry"));
    QCOMPARE(q->_row_status[0]->text(), QString("Done · saved locally"));
    QCOMPARE(q->_row_status[4]->text(), QString("Done · local save failed"));
    QCOMPARE(q->_active_lbl->text(), QString("Queue finished — click any failed row to rename + retry."));
    // Done counts what the deck confirmed, saved locally counts what the callback accepted: a, b,
    // c and d are done, but d could not be filed, which leaves 3.
    QCOMPARE(q->_summary_text(), QString("4 done · 1 failed · 0 remaining · 3 saved locally"));
    // "sun.png" is missing because no copy is attempted for an icon the deck refused.
    QCOMPARE(saved, QStringList({"a.png", "b.png", "c.png", "d.png"}));

    // Clicking a done row does nothing; the failed row asks for a new name.
    QTest::mouseClick(q->_rows[0], Qt::LeftButton);
    ModalDriver d;
    QString offered;
    // Queues one answer for the rename prompt. The text is captured by value because the lambda
    // runs long after this call, when its argument no longer exists.
    auto answer = [&](const QString& text) {
      d.expect(QStringLiteral("QInputDialog"), [&, text](QWidget* w) {
        auto* in = static_cast<QInputDialog*>(w);
        // Keeps only what the first prompt offered, as later prompts in the same round may already
        // show an earlier answer.
        if (offered.isEmpty()) offered = in->textValue();
        in->setTextValue(text);
        in->accept();
      });
    };
    // A single click on the failed row leads through four prompts. The same name, one used by
    // another row and an invalid one each bring a box and then the prompt again, and only the
    // fourth answer is taken, without its outer blanks.
    answer("sun.png");
    d.expect_box(QMessageBox::No);  // "Same name"
    answer("a.png");
    d.expect_box();  // "Name in use"
    answer("Bad Name.png");
    d.expect_box();  // "Invalid name"
    answer(" sun-2.png ");
    QTest::mouseClick(q->_rows[2], Qt::LeftButton);
    QVERIFY(d.done());
    QCOMPARE(offered, QString("sun-2.png"));
    QCOMPARE(d.boxes.size(), 3);
    QVERIFY(d.boxes[0].startsWith("Same name: "));
    QCOMPARE(d.boxes[1], QString("Name in use: 'a.png' is already used by another row in this batch. Pick a different name."));
    QVERIFY(d.boxes[2].startsWith("Invalid name: Filename must be 5–32 characters"));
    // Checked without waiting: the queue is running again by the time the click has been handled,
    // so the window cannot be closed in between.
    QVERIFY(!q->_close_btn->isEnabled());
    QVERIFY(wait_until([&] { return q->_close_btn->isEnabled(); }, 10000));
    QCOMPARE(q->_row_names[2]->text(), QString("sun-2.png"));
    // The renamed icon raises both figures by one: 5 done, and 4 saved with a, b, c and sun-2. The
    // copy of "d.png" is not tried again.
    QCOMPARE(q->_summary_text(), QString("5 done · 0 failed · 0 remaining · 4 saved locally"));
    QCOMPARE(q->_active_lbl->text(), QString("Queue finished"));
    QVERIFY(c.deck.icons().contains("sun-2.png"));
    // The first run sent the bytes of four icons and the retry those of one, which makes five.
    QCOMPARE(c.deck.payloads().size(), 5);  // the refused header carried no payload
    QVERIFY(d.unexpected.isEmpty());
    QTest::mouseClick(q->_close_btn, Qt::LeftButton);
  }

  // Stop during the first of four: it finishes, the rest are skipped and can be retried.
  void stop_after_current() {
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    FakeDeck::Script slow;
    // The first confirmation takes 1200 ms, which is long enough to press Stop and try to close
    // the window while that icon is under way.
    slow.ok_delay_ms = 1200;
    slow.times = 1;
    c.deck.set_transfer_script("ICON_UPLOAD", slow);
    QTemporaryDir dir;
    QVector<IconQueueItem> items;
    for (const char* n : {"w.png", "x.png", "y.png", "z.png"}) {
      const QString p = write_manager_png(dir.path(), n, Qt::magenta);
      items.push_back({p, n, read_all(p)});
    }
    // Without local copies the summary leaves out its "saved locally" part, as the comparisons
    // below show.
    QPointer<_IconUploadQueueDialog> q = new _IconUploadQueueDialog(nullptr, c.reader, items, false, {});
    q->show();
    QVERIFY(wait_until([&] { return q->_states[0] == _IconUploadQueueDialog::UPLOADING; }, 5000));
    QCOMPARE(q->_active_lbl->text(), QString("Uploading w.png  ·  1 of 4"));
    // The icon being uploaded still counts as remaining until it is confirmed, so all four are
    // listed here.
    QCOMPARE(q->_summary_text(), QString("0 done · 0 failed · 4 remaining"));
    QTest::mouseClick(q->_stop_btn, Qt::LeftButton);
    QCOMPARE(q->_stop_btn->text(), QString("Stopping…"));
    // Escape and a close request change nothing while the upload runs.
    QTest::keyClick(q, Qt::Key_Escape);
    q->close();
    QCoreApplication::processEvents();
    QVERIFY(q && q->isVisible());
    QVERIFY(wait_until([&] { return q->_close_btn->isEnabled(); }, 8000));
    QCOMPARE(q->_row_status[0]->text(), QString("Done"));
    for (int i = 1; i < 4; ++i) QCOMPARE(q->_row_status[i]->text(), QString("Skipped · click to retry"));
    QCOMPARE(q->_active_lbl->text(), QString("Queue finished"));
    // Skipped rows appear in none of the three figures, so the sum is 1 although the window has
    // four rows.
    QCOMPARE(q->_summary_text(), QString("1 done · 0 failed · 0 remaining"));
    QCOMPARE(c.deck.payloads().size(), 1);

    // Retrying a skipped row restarts the queue for that row only.
    ModalDriver d;
    // Accepts the offered name as it is. A skipped icon was not sent, so nothing on the deck
    // stands in the way of its own name.
    d.expect(QStringLiteral("QInputDialog"), [](QWidget* w) { static_cast<QInputDialog*>(w)->accept(); });
    QTest::mouseClick(q->_rows[2], Qt::LeftButton);
    QVERIFY(!q->_close_btn->isEnabled());
    QCOMPARE(q->_stop_btn->text(), QString("Stop after current"));
    QVERIFY(wait_until([&] { return q->_close_btn->isEnabled(); }, 8000));
    // Here 4 marks a skipped row. Rows 1 and 3 keep that state, because a retry puts only the
    // clicked row back into the queue.
    QCOMPARE(q->_states, QVector<int>({2, 4, 2, 4}));
    QCOMPARE(c.deck.payloads().size(), 2);
    // The header has the form ICON_UPLOAD,name,size, and field 1 counted from zero is the name.
    QCOMPARE(c.deck.payloads()[1].header.section(',', 1, 1), QString("y.png"));
    q->reject();
    QVERIFY(wait_until([&] { return gone(q); }, 2000));
  }

  // The queue's first icon meets a deck that fails it: that row (and, with the deck gone, every
  // later one) reads failed with its reason and can be retried, no row reads done that the
  // deck did not confirm, and a local copy is filed only for a confirmed one.
  void queue_failures_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<QVector<int>>("states");
    QTest::addColumn<QString>("summary");
    using A = FakeDeck::Answer;
    using Q = _IconUploadQueueDialog;
    QTest::newRow("refused after the bytes")
        << int(A::ErrAfterPayload) << QVector<int>{Q::FAILED, Q::DONE, Q::DONE} << "2 done · 1 failed · 0 remaining · 2 saved locally";
    QTest::newRow("no answer after the bytes")
        << int(A::SilentAfterPayload) << QVector<int>{Q::FAILED, Q::DONE, Q::DONE} << "2 done · 1 failed · 0 remaining · 2 saved locally";
    // The deck's script applies to one transfer only, yet all three rows fail here because the
    // device stays away once it is unplugged.
    QTest::newRow("unplugged mid-transfer")
        << int(A::UnplugMidPayload) << QVector<int>{Q::FAILED, Q::FAILED, Q::FAILED} << "0 done · 3 failed · 0 remaining";
  }
  void queue_failures() {
    QFETCH(int, answer);
    QFETCH(QVector<int>, states);
    QFETCH(QString, summary);
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    FakeDeck::Script script;
    script.answer = FakeDeck::Answer(answer);
    script.after_bytes = 40;
    // Only the first row meets the faulty answer. The later rows then show whether the queue gets
    // going again after it.
    script.times = 1;
    c.deck.set_transfer_script("ICON_UPLOAD", script);
    QTemporaryDir dir;
    QVector<IconQueueItem> items;
    for (const char* n : {"one.png", "two.png", "three.png"}) {
      const QString p = write_manager_png(dir.path(), n, Qt::darkYellow);
      items.push_back({p, n, read_all(p)});
    }
    QStringList saved;
    auto* q = new _IconUploadQueueDialog(nullptr, c.reader, items, true, [&](const QString& n, const QByteArray&) {
      saved << n;
      return true;
    });
    // Every row may run into these waits, so they are shortened to let three failures in a row end
    // within the 30000 ms below.
    q->_tune_worker = [](FileStreamWorker& w) {
      w._kind.lock_wait = 1.5;
      w._kind.ready_deadline = 1.5;
      w._kind.ok_deadline = 1.5;
    };
    q->show();
    QVERIFY(wait_until([&] { return q->_close_btn->isEnabled(); }, 30000));
    QCOMPARE(q->_states, states);
    QCOMPARE(q->_summary_text(), summary);
    QVERIFY(q->_row_status[0]->text().endsWith(" · click to rename + retry"));
    QVERIFY(!q->_errors[0].isEmpty());
    // The expected names come from the table's states: FAILED, DONE, DONE gives "two.png" and
    // "three.png", and three failures give an empty list. The local copies and the deck's icons
    // are both compared with this one list, in row order.
    QStringList confirmed;
    for (int i = 0; i < items.size(); ++i)
      if (states[i] == _IconUploadQueueDialog::DONE) confirmed << items[i].name;
    QCOMPARE(saved, confirmed);
    QCOMPARE(c.deck.icons(), confirmed);
    QCOMPARE(q->_active_lbl->text(), QString("Queue finished — click any failed row to rename + retry."));
    // Whatever became of a row, the user's source files must still hold the bytes that were read
    // from them at the start.
    for (const IconQueueItem& it : items) QCOMPARE(read_all(it.path), it.data);
    q->reject();
  }

  // A lost device fails each remaining row with the worker's own message.
  void lost_device_fails_rows_one_by_one() {
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    QTemporaryDir dir;
    QVector<IconQueueItem> items;
    for (const char* n : {"p.png", "q.png"}) {
      const QString p = write_manager_png(dir.path(), n, Qt::gray);
      items.push_back({p, n, read_all(p)});
    }
    c.stop();  // the reader ends: its port is closed
    // The dialog gets a reader object that still exists but has already ended, so the loss shows
    // up in the upload and not as a missing reader.
    auto* q = new _IconUploadQueueDialog(nullptr, c.reader, items, false, {});
    q->show();
    QVERIFY(wait_until([&] { return q->_close_btn->isEnabled(); }, 30000));
    QCOMPARE(q->_states, QVector<int>({3, 3}));
    // The row's text is built from its stored error, so the test does not depend on the wording
    // and only requires, in the next line, that there is one.
    QCOMPARE(q->_row_status[0]->text(), q->_errors[0] + " · click to rename + retry");
    QVERIFY(!q->_errors[0].isEmpty());
    QCOMPARE(q->_summary_text(), QString("0 done · 2 failed · 0 remaining"));
    q->reject();
  }

  void list_replies_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("ok");
    QTest::newRow("none") << "ICON_LIST,0" << QStringList() << true;
    QTest::newRow("one") << "ICON_LIST,1|a.png" << QStringList({"a.png"}) << true;
    QTest::newRow("sorted, empty field, count not compared")
        << "ICON_LIST,3|b.png||A.png|c.png" << QStringList({"A.png", "b.png", "c.png"}) << true;
    // A count that cannot be read spoils the whole reply, even though a usable name follows. The
    // editor reports that as a reply it could not parse, which is different from an empty list.
    QTest::newRow("count not a number") << "ICON_LIST,x|a.png" << QStringList() << false;
    QTest::newRow("bare") << "ICON_LIST," << QStringList() << false;
  }
  void list_replies() {
    QFETCH(QString, reply);
    QFETCH(QStringList, names);
    QFETCH(bool, ok);
    const auto got = _parse_icon_list(reply);
    QCOMPARE(bool(got), ok);
    // The result holds no value for a rejected reply, and reading it then would be undefined, so
    // the names are compared for accepted replies only.
    if (ok) QCOMPARE(*got, names);
  }

  void friendly_errors() {
    QCOMPARE(_friendly_error("DELETE_ICON_ERR,NOT_FOUND"), QString("That icon no longer exists on the device."));
    QCOMPARE(_friendly_error("RENAME_ICON_ERR,EXISTS"), QString("An icon with that name already exists on the device."));
    // An unknown code keeps its full line, so the reason remains visible in the box.
    QCOMPARE(_friendly_error("RENAME_ICON_ERR,ODD"), QString("RENAME_ICON_ERR,ODD"));
    QCOMPARE(_friendly_error("Timeout waiting for response"), QString("Timeout waiting for response"));
    // A code also counts when it stands alone, without the command's error word in front of it.
    QCOMPARE(_friendly_error("BUSY"), QString("The device is busy with another transfer. Try again in a moment."));
  }

  // The editor lists, renames and deletes on the deck, and the local copies follow.
  void editor_lists_renames_deletes() {
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    // The deck's own order is unsorted on purpose, so the rows checked below show that the editor
    // sorts them.
    c.deck.set_icons({"b.png", "A.png", "c.png"});
    const QString user = USER_ICONS_DIR();
    QVERIFY(QDir().mkpath(user));
    // Only b and c have a local copy. A.png has none, and this decides further down which
    // questions a delete asks.
    write_manager_png(user, "b.png", Qt::red);
    write_manager_png(user, "c.png", Qt::green);
    QPointer<_EditIconsDialog> e = new _EditIconsDialog(nullptr, c.reader, user);
    e->show();
    auto row_names = [&] {
      QStringList out;
      // Reads the labels in the window and not the editor's data, so the comparison covers what
      // the user sees.
      for (QWidget* r : e->_rows) out << r->findChild<QLabel*>("iconName")->text();
      return out;
    };
    // Waiting for the rows alone is not enough: the editor ignores a rename or delete while a
    // request is still running.
    QVERIFY(wait_until([&] { return e->_rows.size() == 3 && !e->busy(); }, 5000));
    QCOMPARE(row_names(), QStringList({"A.png", "b.png", "c.png"}));
    QCOMPARE(e->_count_lbl->text(), QString("3 icons"));

    ModalDriver d;
    auto answer = [&](const QString& text) {
      d.expect(QStringLiteral("QInputDialog"), [text](QWidget* w) {
        auto* in = static_cast<QInputDialog*>(w);
        in->setTextValue(text);
        in->accept();
      });
    };
    answer("Sun.png");
    d.expect_box();  // invalid
    answer("c.png");
    d.expect_box();  // in use
    answer("sun.png");
    // The call blocks through all three prompts and both boxes, then sends the request and
    // returns. The new list arrives later, which the wait below allows for.
    e->_on_rename("b.png");
    QCOMPARE(d.boxes.value(1), QString("Name in use: 'c.png' is already on the device."));
    // Renamed from b to sun, the icon moves behind "c.png" because the fresh list is sorted again.
    QVERIFY(wait_until([&] { return row_names() == QStringList({"A.png", "c.png", "sun.png"}) && !e->busy(); }, 5000));
    // The two rejected answers must not reach the deck, so one request is expected for three
    // prompts.
    QCOMPARE(c.deck.count("RENAME_ICON,b.png,sun.png"), 1);
    QVERIFY(QFile::exists(QDir(user).filePath("sun.png")));
    QVERIFY(!QFile::exists(QDir(user).filePath("b.png")));

    // Same name: nothing is sent.
    answer("A.png");
    e->_on_rename("A.png");
    QVERIFY(d.done());
    QCOMPARE(c.deck.line_texts().filter("RENAME_ICON,A.png").size(), 0);

    // Delete with a local copy, keeping the copy.
    d.expect_box(QMessageBox::Yes);
    // This second question is asked only because a local "c.png" exists. Answering No removes the
    // icon from the deck and leaves the file.
    d.expect_box(QMessageBox::No);
    e->_on_delete("c.png");
    QVERIFY(wait_until([&] { return row_names() == QStringList({"A.png", "sun.png"}) && !e->busy(); }, 5000));
    QVERIFY(QFile::exists(QDir(user).filePath("c.png")));
    QVERIFY(!c.deck.icons().contains("c.png"));

    // A refusal shows its reason in words; the rows stay.
    c.deck.set_reply("DELETE_ICON,A.png", {"DELETE_ICON_ERR,NOT_FOUND"});
    // A.png has no local copy, so the confirmation is followed directly by the box with the deck's
    // refusal.
    d.expect_box(QMessageBox::Yes);
    d.expect_box();
    e->_on_delete("A.png");
    QVERIFY(wait_until([&] { return d.done() && !e->busy(); }, 5000));
    QCOMPARE(d.boxes.last(), QString("Delete failed: That icon no longer exists on the device."));
    QCOMPARE(row_names(), QStringList({"A.png", "sun.png"}));
    QVERIFY(d.unexpected.isEmpty());
    e->accept();
    QVERIFY(wait_until([&] { return gone(e); }, 2000));
  }

  // A delete the deck does not carry out, the ways a real deck fails one: it says so in a
  // box, never refreshes as if it went, and the user's local copy stays although the user
  // asked for it to go too (it goes only with the deck's icon).
  void editor_delete_failures_data() {
    // "how" is a small command: "reply " followed by the deck's answer, "silent" for no answer, or
    // "unplug". "told" is the beginning of the expected box, as the end of a transport error
    // depends on the system.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("told");
    QTest::newRow("refused, known reason") << "reply DELETE_ICON_ERR,MOUNT" << "Delete failed: Could not access device storage.";
    QTest::newRow("refused, busy") << "reply DELETE_ICON_ERR,BUSY"
                                   << "Delete failed: The device is busy with another transfer. Try again in a moment.";
    QTest::newRow("refused, unknown reason") << "reply DELETE_ICON_ERR,LOCKED" << "Delete failed: DELETE_ICON_ERR,LOCKED";
    QTest::newRow("no answer") << "silent" << "Delete failed: Timeout waiting for response";
    QTest::newRow("unplugged while asked") << "unplug" << "Delete failed: Transport error: ";
  }
  void editor_delete_failures() {
    QFETCH(QString, how);
    QFETCH(QString, told);
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    c.deck.set_icons({"sun.png", "moon.png"});
    const QString user = USER_ICONS_DIR();
    QVERIFY(QDir().mkpath(user));
    const QString local = write_manager_png(user, "sun.png", Qt::yellow);
    const QByteArray mine = read_all(local);
    QPointer<_EditIconsDialog> e = new _EditIconsDialog(nullptr, c.reader, user);
    e->_tune_worker = [](SerialRequestWorker& w) { w._kind.ok_deadline = 1.5; };
    e->show();
    QVERIFY(wait_until([&] { return e->_rows.size() == 2 && !e->busy(); }, 5000));
    // A successful delete makes the editor ask for a new list, so an unchanged count later proves
    // that it did not take the failure for a success.
    const int lists = c.deck.count("LIST_ICONS");

    // Cuts off the six characters of "reply ", which leaves for example "DELETE_ICON_ERR,MOUNT" as
    // the deck's answer.
    if (how.startsWith("reply ")) c.deck.set_reply("DELETE_ICON,sun.png", {how.mid(6)});
    // The deck is silenced for the unplugged case too. Otherwise it could answer the request
    // before it is pulled.
    if (how == "silent" || how == "unplug") c.deck.set_silent(true);
    ModalDriver d;
    d.expect_box(QMessageBox::Yes);  // delete on the device
    // Both questions come before the request is sent. The wish to delete the local file is
    // therefore already known when the deck fails, and must be dropped.
    d.expect_box(QMessageBox::Yes);  // and the local copy
    d.expect_box();
    e->_on_delete("sun.png");
    // Unplugging has to wait until the request has arrived, so that the loss meets an editor
    // waiting for its answer.
    QVERIFY(c.deck.wait_for_line("DELETE_ICON,sun.png", 5000));
    if (how == "unplug") c.deck.unplug();
    QVERIFY(wait_until([&] { return d.done() && !e->busy(); }, 10000));
    QCOMPARE(d.boxes.size(), 3);
    QVERIFY2(d.boxes.last().startsWith(told), qPrintable(d.boxes.last()));
    QVERIFY(d.unexpected.isEmpty());
    // Nothing reads as done: the rows are the deck's as they were, with no new listing.
    QCOMPARE(e->_rows.size(), 2);
    QCOMPARE(e->_count_lbl->text(), QString("2 icons"));
    QCOMPARE(c.deck.count("LIST_ICONS"), lists);
    QCOMPARE(read_all(local), mine);
    if (how != "unplug") QVERIFY(c.deck.icons().contains("sun.png"));
    e->accept();
    QVERIFY(wait_until([&] { return gone(e); }, 2000));
  }

  // A deck listing names that climb out of the icons folder can touch no local file; names
  // show as plain text.
  void editor_keeps_device_names_out_of_local_paths() {
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    const QString user = USER_ICONS_DIR();
    QVERIFY(QDir().mkpath(user));
    const QString outside = QDir(user).filePath("../evil.png");
    // Places a real file where "../evil.png" leads when it is resolved from the icons folder. It
    // is this file that a careless join of folder and device name would hit.
    write_manager_png(QFileInfo(outside).absolutePath(), "evil.png", Qt::black);
    c.deck.set_icons({"../evil.png", "<b>bold</b>.png"});
    auto* e = new _EditIconsDialog(nullptr, c.reader, user);
    e->show();
    QVERIFY(wait_until([&] { return e->_rows.size() == 2 && !e->busy(); }, 5000));
    // A QLabel left to detect the format itself would take "<b>bold</b>.png" for rich text and
    // hide the tags from the user.
    for (QWidget* r : e->_rows) QCOMPARE(r->findChild<QLabel*>("iconName")->textFormat(), Qt::PlainText);

    ModalDriver d;
    d.expect_box(QMessageBox::Yes);  // "Delete icon"; no "Local copy" question may follow
    e->_on_delete("../evil.png");
    QVERIFY(wait_until([&] { return e->_rows.size() == 1 && !e->busy(); }, 5000));
    QCOMPARE(d.boxes.size(), 1);
    QVERIFY(d.unexpected.isEmpty());
    // The icon is gone from the deck, while the local file its name points to has to remain.
    QVERIFY(QFile::exists(outside));

    // A rename from such a name moves no local file either.
    c.deck.set_icons({"../evil.png"});
    e->_refresh();
    QVERIFY(wait_until([&] { return e->_rows.size() == 1 && !e->busy(); }, 5000));
    d.expect(QStringLiteral("QInputDialog"), [](QWidget* w) {
      static_cast<QInputDialog*>(w)->setTextValue("moved.png");
      static_cast<QInputDialog*>(w)->accept();
    });
    e->_on_rename("../evil.png");
    QVERIFY(wait_until([&] { return c.deck.icons() == QStringList({"moved.png"}) && !e->busy(); }, 5000));
    QVERIFY(QFile::exists(outside));
    // Checks the target as well: had the local file been moved along with the rename, it would now
    // lie in the icons folder under its new name.
    QVERIFY(!QFile::exists(QDir(user).filePath("moved.png")));
    e->accept();
  }

  // No answer: the list says why; while a request runs nothing closes or starts another.
  void editor_silence_and_busy_state() {
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    // Silenced before the editor opens, so the list it requests on showing is the request that
    // gets no answer.
    c.deck.set_silent(true);
    QPointer<_EditIconsDialog> e = new _EditIconsDialog(nullptr, c.reader, USER_ICONS_DIR());
    e->_tune_worker = [](SerialRequestWorker& w) { w._kind.ok_deadline = 1.5; };
    e->show();
    QVERIFY(wait_until([&] { return e->busy(); }, 2000));
    QVERIFY(!e->_refresh_btn->isEnabled());
    ModalDriver d;  // any box would be unexpected
    // Three actions and three ways to close are tried during the running request. None may open a
    // dialog, send a line or close the window.
    e->_refresh();
    e->_on_rename("a.png");
    e->_on_delete("a.png");
    QTest::mouseClick(e->_close_btn, Qt::LeftButton);
    QTest::keyClick(e, Qt::Key_Escape);
    e->close();
    QCoreApplication::processEvents();
    QVERIFY(e && e->isVisible());
    QVERIFY(wait_until([&] { return !e->busy(); }, 5000));
    QCOMPARE(e->_status_lbl->text(), QString("Could not load list:\nTimeout waiting for response"));
    // The one request is the list from the start; the refresh called while busy was dropped and
    // not saved for later.
    QCOMPARE(c.deck.count("LIST_ICONS"), 1);
    QVERIFY(d.unexpected.isEmpty());

    c.deck.set_silent(false);
    c.deck.set_reply("LIST_ICONS", {"ICON_LIST,x|a.png"});
    QTest::mouseClick(e->_refresh_btn, Qt::LeftButton);
    // The text is checked together with the busy state, because the old timeout message may still
    // be showing right after the click.
    QVERIFY(wait_until([&] { return !e->busy() && e->_status_lbl->text() == "Could not parse device response"; }, 5000));
    c.deck.set_reply("LIST_ICONS", {"ICON_LIST,0"});
    e->_refresh();
    QVERIFY(wait_until([&] { return !e->busy() && e->_count_lbl->text() == "0 icons"; }, 5000));
    // An empty list is a valid answer and brings a hint on what to do next, unlike the two
    // failures before it.
    QCOMPARE(e->_status_lbl->text(), QString("No icons on the device yet — use Add Icons to upload one."));
    QTest::mouseClick(e->_close_btn, Qt::LeftButton);
    QVERIFY(wait_until([&] { return gone(e); }, 2000));
  }

  // The manager's entry page, the name prompt, a running queue and the editor, both themes.
  void screenshots() {
    TestEnv env;
    ConnectedReader c;
    QVERIFY(c.open());
    c.deck.set_icons({"volume.png", "mute.png", "discord.png"});
    // The pictures go below the build folder if the environment names one, otherwise below the
    // system's temporary folder.
    const QString out = QDir(qEnvironmentVariable("OSTREL_BUILD_DIR", QDir::tempPath())).filePath("screenshots/icons");
    QVERIFY(QDir().mkpath(out));
    QTemporaryDir dir;
    for (const QString mode : {"dark", "light"}) {
      // Set before the dialogs of this round are created, so they are built with the right colours
      // from the start.
      apply_theme(mode);
      auto* m = new IconManagerDialog(nullptr, [&] { return c.reader; });
      m->show();
      QVERIFY(ostrel::test::window_exposed(m));
      // Delivers pending layout and style events, so the picture does not show a half-arranged
      // window.
      QCoreApplication::sendPostedEvents();
      QVERIFY(m->grab().save(QDir(out).filePath("manager_entry_" + mode + ".png")));
      // The streaming chooser and the "Invalid name" box over the manager: readable in both
      // themes (the box takes the theme's colours, not the manager's glass rules).
      auto* picker = new _StreamModePickerDialog(m);
      picker->show();
      // Measured once shown and laid out.
      QVERIFY(ostrel::test::window_exposed(picker));
      QCoreApplication::sendPostedEvents();
      // Converted to a format without transparency, so the contrast is measured on plain opaque
      // pixels.
      const QImage chooser = picker->grab().toImage().convertToFormat(QImage::Format_RGB32);
      chooser.save(QDir(out).filePath("stream_chooser_" + mode + ".png"));
      const double cancel = ink_contrast(chooser, rect_in(picker, picker->_cancel_btn));
      QVERIFY2(cancel >= 3.0, qPrintable(QStringLiteral("%1: Cancel at %2").arg(mode).arg(cancel)));
      picker->reject();
      ModalDriver boxes;
      // Starts at 0 so that the check below fails if the box did not open and nothing was
      // measured.
      double box_text = 0;
      boxes.expect(QStringLiteral("QMessageBox"), [&](QWidget* w) {
        // Measured once shown and laid out.
        QVERIFY(ostrel::test::window_exposed(w));
        QCoreApplication::sendPostedEvents();
        const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
        img.save(QDir(out).filePath("invalid_name_" + mode + ".png"));
        // "qt_msgbox_label" is the object name Qt itself gives to the text label of a QMessageBox.
        box_text = ink_contrast(img, rect_in(w, w->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))));
        static_cast<QMessageBox*>(w)->accept();
      });
      _warn_invalid_icon_name(m);
      QVERIFY2(box_text >= 3.0, qPrintable(QStringLiteral("%1: box text at %2").arg(mode).arg(box_text)));
      ModalDriver d;
      d.expect(QStringLiteral("QDialog"), [&](QWidget* w) {
        QVERIFY(ostrel::test::window_exposed(w));
        QCoreApplication::sendPostedEvents();
        w->grab().save(QDir(out).filePath("name_prompt_" + mode + ".png"));
        static_cast<QDialog*>(w)->reject();
      });
      m->_prompt_icon_name_and_save("my_photo_1.png");

      m->close();

      FakeDeck::Script slow;
      slow.ok_delay_ms = 800;
      slow.times = 1;
      c.deck.set_transfer_script("ICON_UPLOAD", slow);
      QVector<IconQueueItem> items;
      // The theme is part of the names, because icons uploaded in the dark round are still on the
      // deck in the light one and would be refused. "volume.png" is there from the beginning, so
      // the picture also shows a failed row.
      for (const QString& n : {QString("play-%1.png").arg(mode), QString("volume.png"), QString("pause-%1.png").arg(mode),
                               QString("next-%1.png").arg(mode)}) {
        const QString p = write_manager_png(dir.path(), n, Qt::darkCyan);
        items.push_back({p, n, read_all(p)});
      }
      // The 200 KB are not a real picture; they only have to keep the transfer busy for a while.
      items[2].data = QByteArray(200 * 1024, 'p');  // long enough to be caught half-way
      auto* q = new _IconUploadQueueDialog(nullptr, c.reader, items, true, {});
      q->show();
      QVERIFY(wait_until([&] { return q->_states.value(2) == _IconUploadQueueDialog::UPLOADING; }, 10000));
      // Caught half-way where it can be: some of the row's bytes sent.
      wait_until([&] { return q->_bar->value() > 0 || q->_states.value(2) != _IconUploadQueueDialog::UPLOADING; }, 10000);
      // The result of the wait just before is not checked. On a fast run the upload may end before
      // any progress is seen, and the picture is then taken of the finished row.
      QVERIFY(q->grab().save(QDir(out).filePath("upload_queue_" + mode + ".png")));
      QVERIFY(wait_until([&] { return q->_close_btn->isEnabled(); }, 10000));
      q->accept();

      auto* e = new _EditIconsDialog(nullptr, c.reader, USER_ICONS_DIR());
      e->show();
      QVERIFY(wait_until([&] { return !e->_rows.isEmpty() && !e->busy(); }, 5000));
      QCoreApplication::sendPostedEvents();  // the rows laid out
      QVERIFY(e->grab().save(QDir(out).filePath("icon_editor_" + mode + ".png")));
      QPointer<_EditIconsDialog> editor(e);
      e->accept();
      // The editor must be destroyed before the next round switches the theme, so that no leftover
      // window takes part in the change.
      QVERIFY(wait_until([&] { return gone(editor); }, 5000));
    }
    // Puts the dark theme back, so the light one from the last round does not stay in force after
    // this test.
    apply_theme("dark");
  }
};

// Provides main() with the application object the widgets need. The .moc file has to be included
// after it because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestIconManager)
#include "test_icon_manager.moc"
