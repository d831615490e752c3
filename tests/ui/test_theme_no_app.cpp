// apply_theme before the GUI application exists (start-up order puts it after, but a
// headless caller must not crash): values rebind, the mode is stored, no sheet is applied.
#include "core/settings.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"
#include "ui/theme.h"

#include <QtTest>

using namespace ostrel;

class TestThemeNoApp : public QObject {
  Q_OBJECT
 private slots:
  void rebinds_and_stores_without_an_application() {
    QVERIFY(STYLE.isEmpty());
    apply_theme(QStringLiteral("light"));
    QCOMPARE(BG, QStringLiteral("#f2f2f7"));
    QVERIFY(_is_light_mode());
    QVERIFY(STYLE.contains(QStringLiteral("#f2f2f7")));
    QCOMPARE(open_settings()->value("theme_mode").toString(), QStringLiteral("light"));
    // Without a GUI application the icon font cannot load: icons are empty, nothing fails.
    QVERIFY(_fa(QStringLiteral("fa5s.cog")).isNull());
  }
};

OSTREL_QTEST_CORE_MAIN(TestThemeNoApp)
#include "test_theme_no_app.moc"
