// Outside words never become markup: a name, a description, an id or an error that came from
// outside the program is shown as the text it is, wherever it lands. Read as markup, a picture
// it names would be opened and decoded on the window's thread (a pipe holds it for good).
#include "core/contained_application.h"
#include "macros/profile_switch_overlay.h"
#include "plugins/capability_guard.h"
#include "plugins/consent_bar.h"
#include "plugins/marketplace_kit.h"
#include "plugins/settings_fields.h"
#include "support/test_env.h"
#include "support/watched_pipe.h"
#include "ui/frameless_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QScreen>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

#include <functional>
#include <memory>

using namespace ostrel;
using ostrel::test::WatchedPipe;

namespace {

// Laid out and drawn as the window shows it.
void draw(QWidget* w) {
  w->show();
  w->adjustSize();
  w->grab();
  for (QWidget* child : w->findChildren<QWidget*>()) child->adjustSize();
  w->grab();
}

// The label among `top`'s that carries `words`: shown as text, never read as markup. (A label
// may put zero-width break points into a long word so that it wraps.)
QString shown_as(QWidget* top, const QString& words) {
  for (QLabel* l : top->findChildren<QLabel*>()) {
    if (!QString(l->text()).remove(QChar(0x200B)).contains(words)) continue;
    return l->textFormat() == Qt::PlainText ? QStringLiteral("plain") : QStringLiteral("markup-capable");
  }
  return QStringLiteral("missing");
}

// What a tip asked of `at` (a widget, or an item view's viewport) shows.
QString tip_at(QWidget* at, const QPoint& pos) {
  QHelpEvent ask(QEvent::ToolTip, pos, at->mapToGlobal(pos));
  QApplication::sendEvent(at, &ask);
  const QString shown = QToolTip::text();
  QToolTip::hideText();
  return shown;
}

}  // namespace

class TestOutsideWords : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { _show_outside_words_as_plain_text(qApp); }

  void outside_words_open_nothing_they_name_data() {
    QTest::addColumn<QString>("door");
    QTest::newRow("a file's name quoted in a message box") << "message box";
    QTest::newRow("a home assistant entity id as a list item's tip") << "item tip";
    QTest::newRow("a catalog entry's description on the discover page") << "catalog";
    QTest::newRow("a plugin manifest's caption in its settings") << "manifest caption";
    QTest::newRow("a plugin's name in its permission question") << "consent";
    QTest::newRow("a profile's name in the switch overlay") << "profile overlay";
    QTest::newRow("a dialog titled by a plugin's or a printer's name") << "dialog title";
  }
  void outside_words_open_nothing_they_name() {
    QFETCH(QString, door);
    WatchedPipe pipe(QStringLiteral("ostrel-outside"));
    QVERIFY(pipe.made());
    const QString words = "<img src=\"" + pipe.path() + "\"> Kitchen light";
    QString how;  // "plain" when the words were shown as text
    {
      if (door == "message box") {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Not Saved"),
                        QStringLiteral("Could not read %1:\nPermission denied").arg(words), QMessageBox::Ok);
        draw(&box);
        how = shown_as(&box, words);
      } else if (door == "item tip") {
        QListWidget list;
        auto* item = new QListWidgetItem(QStringLiteral("Kitchen  (on)"), &list);
        item->setToolTip(words);
        list.resize(300, 200);
        list.show();
        const QRect r = list.visualItemRect(item);
        const QString tip = tip_at(list.viewport(), r.center());
        how = tip.contains("&lt;img") ? QStringLiteral("plain") : tip;
      } else if (door == "catalog") {
        std::unique_ptr<QLabel> desc(discover::label(words, QFont(), QStringLiteral("#c8c8ce")));
        draw(desc.get());
        how = desc->textFormat() == Qt::PlainText ? QStringLiteral("plain") : QStringLiteral("markup-capable");
      } else if (door == "manifest caption") {
        std::unique_ptr<QLabel> cap(settings_fields::caption(words, QStringLiteral("strong")));
        draw(cap.get());
        how = cap->textFormat() == Qt::PlainText ? QStringLiteral("plain") : QStringLiteral("markup-capable");
      } else if (door == "consent") {
        QWidget host;
        host.resize(700, 500);
        ConsentBar bar(&host, [](ConsentRequest*, bool) {});
        host.show();
        bar._on_plugin_consent(new ConsentRequest(words, "network", "", _cap_label("network")));
        draw(&host);
        how = shown_as(&host, words);
      } else if (door == "profile overlay") {
        ProfileSwitchOverlay overlay;
        overlay.show_switch(words, 60000);
        draw(&overlay);
        how = shown_as(&overlay, words);
      } else if (door == "dialog title") {
        FramelessDialog dlg(words);
        dlg.resize(400, 300);
        draw(&dlg);
        how = shown_as(&dlg, words);
      } else {
        QFAIL(qPrintable(door));
      }
    }
    QVERIFY2(!pipe.finish(), "the picture the outside words named was opened");
    QCOMPARE(how, QStringLiteral("plain"));
  }

  // A tip holding a long text (a plugin's description, a long name, one long word) wraps within
  // the screen and shows all of it: a tip of one line runs past the screen's edge and is cut.
  void a_long_tip_wraps_within_the_screen_data() {
    QTest::addColumn<QString>("door");
    QTest::addColumn<QString>("tip");
    QString description;
    while (description.size() < 600)
      description += QStringLiteral("Shows what plays now on the deck's screen, with its cover & lyrics. ");
    description = description.trimmed();
    const QString one_word = QString(300, QLatin1Char('x'));
    const QString two_lines = QStringLiteral("Kitchen light\n") + description;
    for (const char* door : {"widget", "item"}) {
      QTest::newRow(qPrintable(QStringLiteral("%1, a description").arg(QLatin1String(door)))) << door << description;
      QTest::newRow(qPrintable(QStringLiteral("%1, one long word").arg(QLatin1String(door)))) << door << one_word;
      QTest::newRow(qPrintable(QStringLiteral("%1, a name over a description").arg(QLatin1String(door)))) << door << two_lines;
    }
  }
  void a_long_tip_wraps_within_the_screen() {
    QFETCH(QString, door);
    QFETCH(QString, tip);
    QWidget host;
    host.resize(300, 200);
    auto* list = new QListWidget(&host);
    list->resize(300, 200);
    auto* item = new QListWidgetItem(QStringLiteral("Now Playing"), list);
    if (door == QLatin1String("item")) {
      item->setToolTip(tip);
    } else {
      list->setToolTip(tip);
    }
    host.show();
    QWidget* at = door == QLatin1String("item") ? list->viewport() : static_cast<QWidget*>(list);
    const QPoint pos = door == QLatin1String("item") ? list->visualItemRect(item).center() : QPoint(5, 5);
    QHelpEvent ask(QEvent::ToolTip, pos, at->mapToGlobal(pos));
    QApplication::sendEvent(at, &ask);
    QWidget* label = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible()) label = w;
    QVERIFY2(label, "no tip shown");
    const QRect screen = label->screen()->availableGeometry();
    const QRect shown = label->frameGeometry();
    const QString html = QToolTip::text();
    QToolTip::hideText();
    QVERIFY2(screen.contains(shown), qPrintable(QStringLiteral("the tip at %1,%2 %3x%4 leaves the screen %5x%6")
                                                    .arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())
                                                    .arg(screen.width()).arg(screen.height())));
    // All of it, as text.
    QTextDocument doc;
    doc.setHtml(html);
    QCOMPARE(doc.toPlainText().remove(QChar(0x200B)).simplified(), QString(tip).simplified());
  }
};

OSTREL_QTEST_MAIN(TestOutsideWords)
#include "test_outside_words.moc"
