// The toolkit's standard dialogs in both themes, opened over the pages that open them (a
// plain page, and the settings view with its fixed dark look): their text, buttons, headers
// and fields read against what they are drawn on, placeholders are dim, and fields show their
// box. Each case is also written to <build>/screenshots/standard_dialogs/ to be looked at.
#include "support/contrast_kit.h"
#include "support/screen_area.h"
#include "support/test_env.h"
#include "support/text_fit.h"
#include "support/text_walk.h"
#include "support/animation_states.h"
#include "ui/frameless_dialog.h"
#include "ui/kit.h"
#include "ui/standard_dialogs.h"
#include "ui/theme.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

using namespace ostrel;
using test::box_contrast;
using test::ink_contrast;
using test::rect_in;

namespace {

constexpr double kText = 4.5;     // readable ink
constexpr double kDisabled = 3.0;  // a disabled button's text, dimmed on purpose but still seen
constexpr double kBox = 1.15;  // a field's outline or fill can be seen

// What a dialog is opened over: a page with no sheet of its own; a page in the fixed dark look
// (light text); and one of the program's own dialogs (the icon manager, the connection forms),
// whose dark glass asks for light label text in the light theme, which every child dialog
// used to take.
QWidget* make_opener(const QString& kind) {
  QWidget* w = nullptr;
  if (kind == QLatin1String("frameless dialog")) {
    auto* d = new FramelessDialog(QStringLiteral("Icon Manager"));
    d->setAttribute(Qt::WA_DeleteOnClose, false);
    d->setModal(false);
    w = d;
  } else {
    w = new QWidget;
  }
  w->resize(400, 300);
  if (kind == QLatin1String("dark page")) {
    w->setStyleSheet(QStringLiteral("QWidget { color: %1; background: %2; }").arg(S5_WHITE, S5_BG));
  }
  w->show();
  return w;
}

QString shot_dir() {
  const QString dir = QDir(test::build_dir()).filePath(QStringLiteral("screenshots/standard_dialogs"));
  QDir().mkpath(dir);
  return dir;
}

QImage shoot(QWidget* dialog, const QString& name) {
  dialog->show();
  // A dialog that never settled gives no picture, which the measurement reports as no ink.
  if (!test::settled_for_picture(dialog)) return QImage();
  const QImage img = dialog->grab().toImage().convertToFormat(QImage::Format_RGB32);
  img.save(QDir(shot_dir()).filePath(name + QStringLiteral("_") + (_is_light_mode() ? "light" : "dark") + ".png"));
  return img;
}

#define CHECK_INK(img, top, w, min)                                                                       \
  do {                                                                                                   \
    const double c_ = ink_contrast(img, rect_in(top, w));                                                \
    QVERIFY2(c_ >= (min), qPrintable(QStringLiteral("%1 '%2': contrast %3")                              \
                                         .arg(w->metaObject()->className(), w->objectName()).arg(c_))); \
  } while (0)

}  // namespace

void cases_data() {
  QTest::addColumn<QString>("theme");
  QTest::addColumn<QString>("opener");
  for (const char* theme : {"dark", "light"})
    for (const char* opener : {"page", "dark page", "frameless dialog"})
      QTest::newRow(qPrintable(QStringLiteral("%1 over %2").arg(theme, opener))) << theme << opener;
}

class TestStandardDialogs : public QObject {
  Q_OBJECT
 private slots:
  void message_box_reads() {
    QFETCH(QString, theme);
    QFETCH(QString, opener);
    apply_theme(theme);
    std::unique_ptr<QWidget> page(make_opener(opener));
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Invalid name"),
                    QStringLiteral("Names may use letters, digits, '-' and '_' only."), QMessageBox::Ok, page.get());
    const QImage img = shoot(&box, QStringLiteral("message_box_over_") + QString(opener).replace(' ', '_'));
    CHECK_INK(img, &box, box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label")), kText);
    QAbstractButton* ok = box.button(QMessageBox::Ok);
    CHECK_INK(img, &box, ok, kText);
  }
  void message_box_reads_data() { cases_data(); }

  void input_box_reads_with_a_dim_placeholder() {
    QFETCH(QString, theme);
    QFETCH(QString, opener);
    apply_theme(theme);
    std::unique_ptr<QWidget> page(make_opener(opener));
    QInputDialog dlg(page.get());
    dlg.setWindowTitle(QStringLiteral("Rename icon"));
    dlg.setLabelText(QStringLiteral("New name for the icon:"));
    dlg.setTextValue(QString());  // builds the text field
    auto* field = dlg.findChild<QLineEdit*>();
    QVERIFY(field);
    field->setPlaceholderText(QStringLiteral("icon_name"));
    const QImage empty = shoot(&dlg, QStringLiteral("input_box_over_") + QString(opener).replace(' ', '_'));
    for (QLabel* l : dlg.findChildren<QLabel*>())
      if (l->isVisible() && !l->text().isEmpty()) CHECK_INK(empty, &dlg, l, kText);
    for (QPushButton* b : dlg.findChildren<QPushButton*>()) CHECK_INK(empty, &dlg, b, b->isEnabled() ? kText : kDisabled);
    QVERIFY2(box_contrast(empty, rect_in(&dlg, field)) >= kBox, "the text field shows no box");
    field->setReadOnly(true);  // no text cursor: only the placeholder and the text are measured
    QApplication::processEvents();
    const double placeholder =
        ink_contrast(dlg.grab().toImage().convertToFormat(QImage::Format_RGB32), rect_in(&dlg, field).adjusted(8, 4, -8, -4));
    field->setText(QStringLiteral("icon_name"));
    QApplication::processEvents();
    const QImage typed = dlg.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const double text = ink_contrast(typed, rect_in(&dlg, field).adjusted(8, 4, -8, -4));
    QVERIFY2(text >= kText, qPrintable(QString::number(text)));
    QVERIFY2(placeholder >= 1.5 && placeholder < text * 0.75,
             qPrintable(QStringLiteral("placeholder %1, text %2").arg(placeholder).arg(text)));
  }
  void input_box_reads_with_a_dim_placeholder_data() { cases_data(); }

  void file_chooser_reads() {
    QFETCH(QString, theme);
    QFETCH(QString, opener);
    apply_theme(theme);
    QTemporaryDir folder;
    for (const char* name : {"alpha.png", "beta.png", "gamma.bin"}) {
      QFile f(folder.filePath(name));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("x");
    }
    std::unique_ptr<QWidget> page(make_opener(opener));
    QFileDialog dlg(page.get(), QStringLiteral("Choose icon PNGs"), folder.path(), QStringLiteral("PNG Images (*.png)"));
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setViewMode(QFileDialog::Detail);
    dlg.resize(640, 420);
    dlg.show();
    QTRY_VERIFY(dlg.findChild<QTreeView*>(QStringLiteral("treeView")) &&
                dlg.findChild<QTreeView*>(QStringLiteral("treeView"))->model()->rowCount(
                    dlg.findChild<QTreeView*>(QStringLiteral("treeView"))->rootIndex()) >= 2);
    const QImage img = shoot(&dlg, QStringLiteral("file_chooser_over_") + QString(opener).replace(' ', '_'));
    for (QLabel* l : dlg.findChildren<QLabel*>())
      if (l->isVisible() && !l->text().isEmpty()) CHECK_INK(img, &dlg, l, kText);
    auto* buttons = dlg.findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    for (QAbstractButton* b : buttons->buttons()) CHECK_INK(img, &dlg, b, b->isEnabled() ? kText : kDisabled);
    auto* tree = dlg.findChild<QTreeView*>(QStringLiteral("treeView"));
    CHECK_INK(img, &dlg, tree->header(), kText);
    CHECK_INK(img, &dlg, tree->viewport(), kText);
    auto* name = dlg.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(name);
    QVERIFY2(box_contrast(img, rect_in(&dlg, name)) >= kBox, "the file name field shows no box");
  }
  void file_chooser_reads_data() { cases_data(); }

  void progress_dialog_reads() {
    QFETCH(QString, theme);
    QFETCH(QString, opener);
    apply_theme(theme);
    std::unique_ptr<QWidget> page(make_opener(opener));
    QProgressDialog dlg(QStringLiteral("Updating\u2026 1.0 / 2.0 MB"), QString(), 0, 100, page.get());
    dlg.setWindowTitle(QStringLiteral("Updating Firmware"));
    dlg.setMinimumDuration(0);
    dlg.setValue(50);
    const QImage img = shoot(&dlg, QStringLiteral("progress_over_") + QString(opener).replace(' ', '_'));
    for (QLabel* l : dlg.findChildren<QLabel*>())
      if (l->isVisible() && !l->text().isEmpty()) CHECK_INK(img, &dlg, l, kText);
  }
  void progress_dialog_reads_data() { cases_data(); }

  // Windows the program does not place itself (a plain dialog, a plugin's own window, the
  // toolkit's boxes) are brought within the screen's free area once shown: one taller than the
  // screen is made as tall as the area, one placed past an edge is moved in, its title on it.
  void windows_placed_elsewhere_are_kept_on_the_screen_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("plain dialog taller than the screen") << "tall dialog";
    QTest::newRow("window placed past the bottom right") << "window past the corner";
    QTest::newRow("message box over a window past the corner") << "message box";
  }
  void windows_placed_elsewhere_are_kept_on_the_screen() {
    QFETCH(QString, kind);
    apply_theme(QStringLiteral("dark"));
    const QRect free(0, 32, 1280, 688);
    QVERIFY(test::set_screen_area(QRect(0, 0, 1280, 720), free));
    struct Back {
      ~Back() { test::use_test_screen(); }
    } back;
    QWidget owner;
    owner.setGeometry(1100, 600, 500, 400);
    std::unique_ptr<QWidget> shown;
    if (kind == QLatin1String("tall dialog")) {
      auto* d = new QDialog;
      d->resize(500, 900);
      shown.reset(d);
    } else if (kind == QLatin1String("window past the corner")) {
      shown = std::make_unique<QWidget>();
      shown->setGeometry(1150, 640, 400, 300);
    } else {
      owner.show();
      QVERIFY(ostrel::test::window_exposed(&owner));
      shown = std::make_unique<QMessageBox>(QMessageBox::Warning, QStringLiteral("Invalid name"),
                                            QStringLiteral("Names may use letters, digits, '-' and '_' only."),
                                            QMessageBox::Ok, &owner);
    }
    shown->show();
    QVERIFY(ostrel::test::window_exposed(shown.get()));
    QVERIFY2(test::wait_until([&] { return free.contains(shown->frameGeometry()); }, 3000),
             qPrintable(QStringLiteral("%1,%2 %3x%4").arg(shown->frameGeometry().x()).arg(shown->frameGeometry().y())
                            .arg(shown->frameGeometry().width()).arg(shown->frameGeometry().height())));
  }

  // A box that carries a text from outside (a device's or a service's answer: long, one
  // unbroken word) on a small screen: within its free area, every text whole (wrapped, or
  // shortened with the whole in its tip), and every text read against its ground in each state
  // the box is put in (under the pointer, held down, focused, disabled), in both themes. The
  // message box a failed update raises, and the progress box the update shows.
  void box_with_an_outside_text_fits_and_reads_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    const QString word = QStringLiteral("/dev/serial/by-id/usb-Ostrel_Deck_R5K_0123456789ABCDEF0123456789ABCDEF-if00"
                                        "-port0:write_timeout_after_4096_bytes_of_65536_ack_missing_0xDEADBEEF");
    const QString unbroken = QString(QStringLiteral("0123456789ABCDEF")).repeated(12);
    for (const char* theme : {"dark", "light"}) {
      auto row = [&](const char* kind, const char* name, const QString& text) {
        QTest::newRow(qPrintable(QStringLiteral("%1, %2, %3").arg(theme, kind, name))) << theme << kind << text;
      };
      row("message", "update failed", QStringLiteral("Update failed:\n") + word + word);
      row("message", "no place to break", QStringLiteral("Update failed:\n") + unbroken);
      row("message", "words and a long word", QStringLiteral("Could not read the file ") + word + QStringLiteral(" because it is locked."));
      // The update's own status lines are short; the box is walked in its states.
      row("progress", "sending", QStringLiteral("Sending firmware..."));
    }
  }
  void box_with_an_outside_text_fits_and_reads() {
    QFETCH(QString, theme);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    apply_theme(theme);
    const QRect free(0, 0, 1280, 720);
    QVERIFY(test::set_screen_area(free));
    struct Back {
      ~Back() { test::use_test_screen(); }
    } back;
    std::unique_ptr<QWidget> page(make_opener(QStringLiteral("page")));
    std::unique_ptr<QDialog> box;
    if (kind == QLatin1String("message")) {
      box = std::make_unique<QMessageBox>(QMessageBox::Warning, QStringLiteral("Firmware Update"), text,
                                          QMessageBox::Ok | QMessageBox::Retry, page.get());
    } else {
      auto* progress = new QProgressDialog(QStringLiteral("Starting firmware update\u2026"), QStringLiteral("Cancel"), 0,
                                           100, page.get());
      progress->setWindowTitle(QStringLiteral("Updating Firmware"));
      progress->setMinimumDuration(0);
      progress->setValue(40);
      box.reset(progress);
    }
    box->show();
    if (auto* progress = qobject_cast<QProgressDialog*>(box.get())) progress->setLabelText(text);  // as the device tells it
    QVERIFY(ostrel::test::window_exposed(box.get()));
    QVERIFY(test::settled_for_picture(box.get()));
    shoot(box.get(), QStringLiteral("%1_outside_text_%2").arg(kind).arg(text.size()));
    QStringList faults = test::off_screen_faults(box.get());
    faults << test::text_faults(box.get());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    test::TextWalk walk(theme + QLatin1Char(' ') + kind, {});
    walk.walk(box.get());
    QVERIFY2(walk.unreached.isEmpty(), qPrintable(walk.unreached.join(QLatin1Char('\n'))));
    QVERIFY2(walk.failures.isEmpty(), qPrintable(walk.failures.join(QLatin1Char('\n'))));
  }

  // The chooser starts in the home folder, then where the user last chose something.
  void file_chooser_starts_home_then_where_the_user_was() {
    QTemporaryDir elsewhere;
    QVERIFY(QDir::setCurrent(elsewhere.path()));  // the working folder is never the start
    QCOMPARE(_file_dialog_start_dir(), QDir::homePath());
    QTemporaryDir chosen;
    _remember_file_dialog_choice(chosen.filePath(QStringLiteral("fw.bin")));
    QCOMPARE(_file_dialog_start_dir(), chosen.path());
    _remember_file_dialog_choice(chosen.path());  // a chosen folder is itself the start
    QCOMPARE(_file_dialog_start_dir(), chosen.path());
  }
};

OSTREL_QTEST_MAIN(TestStandardDialogs)
#include "test_standard_dialogs.moc"
