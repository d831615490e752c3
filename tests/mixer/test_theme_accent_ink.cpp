// Text on the accent fill, in both themes, measured on what is drawn: the call-to-action
// buttons (idle, under the pointer, pressed), the selected rows of lists, the standard
// dialogs' default button and selected row, a check badge and the slider editor's chosen card.
// Each text's strongest ink reads at 4.5:1 or more against the fill behind it, and that fill
// is still the accent (or its hover or pressed shade), so a case cannot pass by drawing no fill.
// Each case is also written to <build>/screenshots/accent_ink/ to be looked at.
//
// A second table holds the other coloured texts: text on the green and danger fills, and the
// accent and green as text on the theme's grounds (grey buttons under the pointer, a menu's
// item under the pointer, the profile panel's caption).
#include "core/credential_store.h"
#include "device_icons/icon_manager_dialog.h"
#include "mixer/macro_button.h"
#include "mixer/mixer_page.h"
#include "mixer/save_profile_dialog.h"
#include "mixer/slider_channels.h"
#include "mixer/slider_edit_panel.h"
#include "mixer_fixture.h"
#include "support/contrast_kit.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "support/window_rounds.h"
#include "ui/fa_icon.h"
#include "ui/kit.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/theme.h"

#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <memory>

using namespace ostrel;
using namespace ostrel::test;

namespace {

constexpr double kText = 4.5;

// A rendered case: the picture, and each text's area in it with the fill it sits on.
struct Measured {
  QImage img;
  struct Text {
    QString what;
    QRect area;
    QColor fill;
  };
  QList<Text> texts;
};

// Keeps whatever a case built alive until it is measured; ends it last built, first gone.
struct Scene {
  FakeMixerHost host;
  std::vector<std::function<void()>> undo;  // run first: widgets lent to a frame go back
  std::vector<std::unique_ptr<QObject>> owned;
  template <class T>
  T* own(T* o) {
    owned.emplace_back(o);
    return o;
  }
  MixerPage* mixer_page() {
    auto* page = own(new MixerPage(own(open_settings().release())));
    host.state.type = QStringLiteral("R5K");
    host.state.connected = true;
    page->set_host(&host);
    page->resize(1060, 700);
    page->apply_default_profile();
    return page;
  }
  ~Scene() {
    for (auto& u : undo) u();
    while (!owned.empty()) owned.pop_back();
  }
};

// `settle` runs after the show has settled, just before the picture is taken.
QImage shoot(QWidget* w, const std::function<void()>& settle = nullptr) {
  w->show();
  // Up on the screen, and every layout and polish it asked for on the way has run. A window
  // that never showed gives no picture, which the measurement reports as nothing to measure.
  if (!ostrel::test::window_exposed(w->window())) return QImage();
  QApplication::sendPostedEvents();
  QApplication::processEvents();
  if (settle) settle();
  return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A plain page in the theme's ground with `child` on it.
QWidget* stage(Scene& s, QWidget* child, const QSize& size = QSize(320, 120)) {
  auto* page = s.own(new QWidget);
  page->setObjectName(QStringLiteral("accentStage"));
  page->setStyleSheet(QStringLiteral("#accentStage { background: %1; }").arg(BG));
  auto* lay = new QVBoxLayout(page);
  lay->setContentsMargins(20, 20, 20, 20);
  lay->addWidget(child);
  page->resize(size);
  return page;
}

// The inside of a button or row, clear of its rounded corners and of the ground beyond them.
QRect inside(QWidget* top, QWidget* w, int dx = 12, int dy = 6) {
  return rect_in(top, w).adjusted(dx, dy, -dx, -dy);
}

// A widget of a built dialog, on a page of it that needs a device to be reached, lent to a
// plain page in the theme's ground; it goes back when the case ends.
QWidget* lend(Scene& s, QWidget* w, const QSize& size = QSize(320, 90)) {
  QWidget* home = w->parentWidget();
  QWidget* page = stage(s, w, size);
  w->show();
  s.undo.push_back([w, home] { w->setParent(home); });
  return page;
}

// A style-sheet button shown as under the pointer (its :hover rules apply); set once the show
// has settled, as the window system's own enter and leave would clear it.
std::function<void()> point_at(QWidget* w) {
  return [w] {
    QTest::mouseMove(w);
    wait_until([w] { return w->underMouse(); }, 5000);
    QApplication::processEvents();
  };
}

QRect row_area(QWidget* top, QListView* list, const QModelIndex& index) {
  const QRect r = list->visualRect(index).adjusted(6, 3, -6, -3);
  return QRect(list->viewport()->mapTo(top, r.topLeft()), r.size());
}

// A call-to-action button put in a state (nothing for idle); a state that shows no fill of its
// own measures nothing.
Measured primary(Scene& s, const std::function<void(PrimaryBtn*)>& state = nullptr) {
  auto* b = new PrimaryBtn(QStringLiteral("Save"));
  QWidget* page = stage(s, b);
  page->show();
  QApplication::processEvents();
  if (state) state(b);
  const QImage img = shoot(page);
  const QColor fill = b->_fill_color();
  if (state && fill == QColor(ACCENT)) return Measured{img, {}};
  return {img, {{QStringLiteral("\"Save\""), inside(page, b, 16, 10), fill}}};
}

Measured list_row(QWidget* top, QListView* list, int row, const QColor& fill) {
  const QImage img = shoot(top);
  const QModelIndex index = list->model()->index(row, 0, list->rootIndex());
  return {img, {{QStringLiteral("row \"%1\"").arg(index.data().toString()), row_area(top, list, index), fill}}};
}

QString shot_dir() {
  const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/accent_ink"));
  QDir().mkpath(dir);
  return dir;
}

// What each case builds and measures; `s` keeps it alive.
using Case = std::function<Measured(Scene& s)>;

}  // namespace

class TestThemeAccentInk : public QObject {
  Q_OBJECT


  // Text on a fill is measured on that fill; a text with no fill given on whatever is drawn
  // behind it (its page's ground).
  static QList<QPair<QString, Case>> fill_cases() {
    return {
        {"icon manager Done",
         [](Scene& s) {
           auto* dlg = s.own(new IconManagerDialog(s.own(open_settings().release()), [] { return nullptr; }));
           QWidget* page = lend(s, dlg->_done_btn);
           const QImage img = shoot(page);
           return Measured{img, {{QStringLiteral("\"Done\""), inside(page, dlg->_done_btn, 10, 7), QColor(GREEN)}}};
         }},
        {"icon manager Delete Selected",
         [](Scene& s) {
           auto* dlg = s.own(new IconManagerDialog(s.own(open_settings().release()), [] { return nullptr; }));
           QWidget* page = lend(s, dlg->_delete_btn);
           const QImage img = shoot(page);
           return Measured{
               img, {{QStringLiteral("\"Delete Selected\""), inside(page, dlg->_delete_btn, 10, 7), QColor(DANGER_FILL)}}};
         }},
        {"icon manager Delete Selected under the pointer",
         [](Scene& s) {
           auto* dlg = s.own(new IconManagerDialog(s.own(open_settings().release()), [] { return nullptr; }));
           QWidget* page = lend(s, dlg->_delete_btn);
           const QImage img = shoot(page, point_at(dlg->_delete_btn));
           return Measured{img,
                           {{QStringLiteral("\"Delete Selected\""), inside(page, dlg->_delete_btn, 10, 7),
                             QColor(DANGER_FILL_HOVER)}}};
         }},
        {"grey test button under the pointer",
         [](Scene& s) {
           auto* b = new QPushButton(QStringLiteral("Test Connection"));
           b->setFixedHeight(36);
           b->setStyleSheet(_test_button_qss());
           QWidget* page = stage(s, b);
           const QImage img = shoot(page, point_at(b));
           return Measured{img, {{QStringLiteral("\"Test Connection\""), inside(page, b, 30, 8), QColor(CARD2)}}};
         }},
        {"macro tile menu, item under the pointer",
         [](Scene& s) {
           auto* tile = s.own(new MacroButton(QStringLiteral("Keep"), QStringLiteral("#30d158")));
           QMenu* menu = tile->_build_menu();
           s.undo.push_back([menu] { delete menu; });
           menu->popup(QPoint(200, 200));
           QApplication::processEvents();
           QAction* edit = menu->actions().at(0);
           menu->setActiveAction(edit);
           const QImage img = shoot(menu);
           const QRect r = menu->actionGeometry(edit).adjusted(4, 2, -4, -2);
           return Measured{img, {{QStringLiteral("\"Edit\""), r, QColor(CARD)}}};
         }},
        {"Auto-Switch caption of the profile panel",
         [](Scene& s) {
           MixerPage* page = s.mixer_page();
           page->show();
           page->_show_profiles_detail();
           // The caption is the page's own only once the slide has landed and its picture faded.
           QLabel* caption = page->_auto_switch_lbl;
           panels_settled(page, 10000);
           wait_until([caption] { return caption->isVisible(); }, 5000);
           const QImage img = shoot(page);
           if (!caption->isVisible()) return Measured{img, {}};
           return Measured{img, {{QStringLiteral("\"Auto-Switch\""), rect_in(page, caption), QColor()}}};
         }},
    };
  }

  // Renders a case, saves it, and lists each of its texts that reads under 4.5:1 or that does
  // not sit on the fill it is meant to.
  static QStringList run_case(const QString& theme, const QString& name, const Case& make) {
    Scene scene;
    const Measured m = make(scene);
    if (!m.img.isNull())
      m.img.save(QDir(shot_dir()).filePath(QString(name).replace(' ', '_').remove(',') + QLatin1Char('_') + theme +
                                           ".png"));
    if (m.img.isNull() || m.texts.isEmpty()) return {QStringLiteral("nothing to measure")};
    QStringList short_of;
    for (const Measured::Text& t : m.texts) {
      const QColor g = ground(m.img, t.area);
      const double c = ink_contrast(m.img, t.area);
      // The text sits on the fill it is meant to: a few levels of blending aside.
      if (t.fill.isValid()) {
        const int off = std::max({std::abs(g.red() - t.fill.red()), std::abs(g.green() - t.fill.green()),
                                  std::abs(g.blue() - t.fill.blue())});
        if (off > 6) {
          short_of << QStringLiteral("%1 %2:1 on %3, not on the fill %4")
                          .arg(t.what)
                          .arg(c, 0, 'f', 2)
                          .arg(g.name(), t.fill.name());
          continue;
        }
      }
      if (c < kText) short_of << QStringLiteral("%1 %2:1 on %3").arg(t.what).arg(c, 0, 'f', 2).arg(g.name());
    }
    return short_of;
  }

  // Inside the test class: the profile list is the page's own.
  static QList<QPair<QString, Case>> cases() {
    return {
        {"primary button", [](Scene& s) { return primary(s); }},
        {"primary button under the pointer",
         [](Scene& s) {
           return primary(s, [](PrimaryBtn* b) {
             QEvent enter(QEvent::Enter);
             QApplication::sendEvent(b, &enter);
           });
         }},
        {"primary button pressed", [](Scene& s) { return primary(s, [](PrimaryBtn* b) { b->setDown(true); }); }},
        {"panel accent button",
         [](Scene& s) {
           QPushButton* b = _s5p_btn(QStringLiteral("Change"), QStringLiteral("accent"), nullptr, 30);
           QWidget* page = stage(s, b);
           const QImage img = shoot(page);
           return Measured{img, {{QStringLiteral("\"CHANGE\""), inside(page, b, 14, 6), QColor(ACCENT)}}};
         }},
        {"selected row of a list",
         [](Scene& s) {
           auto* list = new QListWidget;
           list->addItems({QStringLiteral("Spotify"), QStringLiteral("Discord"), QStringLiteral("Firefox")});
           list->setCurrentRow(1);
           QWidget* page = stage(s, list, QSize(320, 200));
           return list_row(page, list, 1, QColor(ACCENT));
         }},
        {"selected profile",
         [](Scene& s) {
           write_profiles(Json::parse(R"([{"name":"Default"},{"name":"Gaming"},{"name":"Streaming"}])"));
           MixerPage* page = s.mixer_page();
           auto* frame = s.own(new QWidget);
           frame->setObjectName(QStringLiteral("accentStage"));
           frame->setStyleSheet(QStringLiteral("#accentStage { background: %1; }").arg(CARD));
           frame->resize(340, 380);
           auto* lay = new QVBoxLayout(frame);
           lay->setContentsMargins(16, 16, 16, 16);
           page->_prof_content->setParent(frame);
           lay->addWidget(page->_prof_content);
           page->_prof_content->show();
           page->_profiles_list->setCurrentRow(2);
           s.undo.push_back([page] { page->_prof_content->setParent(page); });
           return list_row(frame, page->_profiles_list, 2, QColor(ACCENT));
         }},
        {"selected app of a profile",
         [](Scene& s) {
           profile_app_lookup() = {[] { return QStringList{QStringLiteral("Editor.exe"), QStringLiteral("Game.exe")}; },
                                   [] { return QStringLiteral("Tool.exe"); }};
           auto* dlg = s.own(new SaveProfileDialog(QStringLiteral("Gaming"), QVariant(QStringList{"Game.exe"})));
           int row = -1;
           for (int i = 0; i < dlg->_apps_list->count(); ++i)
             if (dlg->_apps_list->item(i)->isSelected()) row = i;
           return list_row(dlg, dlg->_apps_list, row, QColor(ACCENT));
         }},
        {"standard dialog default button",
         [](Scene& s) {
           auto* box = s.own(new QMessageBox(QMessageBox::Question, QStringLiteral("Delete profile"),
                                             QStringLiteral("Delete the profile \"Gaming\"?"),
                                             QMessageBox::Yes | QMessageBox::No));
           box->setDefaultButton(QMessageBox::Yes);
           const QImage img = shoot(box);
           QAbstractButton* yes = box->button(QMessageBox::Yes);
           return Measured{img, {{QStringLiteral("\"%1\"").arg(yes->text()), inside(box, yes, 10, 5), QColor(ACCENT)}}};
         }},
        {"standard dialog selected row",
         [](Scene& s) {
           auto* dlg = s.own(new QInputDialog);
           dlg->setWindowTitle(QStringLiteral("Choose a port"));
           dlg->setLabelText(QStringLiteral("Port:"));
           dlg->setOption(QInputDialog::UseListViewForComboBoxItems, true);
           dlg->setComboBoxItems({QStringLiteral("/dev/ttyACM0"), QStringLiteral("/dev/ttyUSB0")});
           dlg->setTextValue(QStringLiteral("/dev/ttyUSB0"));
           auto* list = dlg->findChild<QListView*>();
           if (!list) return Measured{};
           return list_row(dlg, list, 1, QColor(ACCENT));
         }},
        {"check badge of a chosen icon",
         [](Scene& s) {
           auto* card = new _IconCard(QString(), QStringLiteral("volume.png"));
           card->set_selected(true);
           QWidget* page = stage(s, card, QSize(140, 140));
           const QImage img = shoot(page);
           QLabel* check = nullptr;
           for (QLabel* l : card->findChildren<QLabel*>())
             if (l->text() == QStringLiteral("✓")) check = l;
           if (!check) return Measured{img, {}};
           return Measured{img, {{QStringLiteral("check badge"), inside(page, check, 3, 3), QColor(ACCENT)}}};
         }},
        {"icon streaming button",
         [](Scene& s) {
           auto* settings = s.own(open_settings().release());
           auto* dlg = s.own(new IconManagerDialog(settings, [] { return nullptr; }));
           const QImage img = shoot(dlg);
           return Measured{
               img, {{QStringLiteral("\"Icon Streaming\""), inside(dlg, dlg->_stream_btn, 40, 12), QColor(ACCENT)}}};
         }},
        {"chosen card of the slider editor",
         [](Scene& s) {
           MixerPage* page = s.mixer_page();
           page->_edit_slider(0);
           auto* ed = qobject_cast<SliderEditPanel*>(page->slider_editor_panel());
           if (!ed) return Measured{};
           ed->_switch_tab(TAB_SYSTEM);
           // The user chooses the first card of the page shown.
           for (QPushButton* card : ed->_stack->currentWidget()->findChildren<QPushButton*>()) {
             if (!card->property("cardTitle").isValid()) continue;
             card->click();
             break;
           }
           const QImage img = shoot(page);
           Measured m{img, {}};
           for (QPushButton* card : ed->_stack->currentWidget()->findChildren<QPushButton*>()) {
             if (!card->isChecked() || !card->property("cardTitle").isValid()) continue;
             for (QLabel* l : card->findChildren<QLabel*>())
               if (!l->text().isEmpty())
                 m.texts.append({QStringLiteral("card \"%1\"").arg(l->text()), rect_in(page, l), QColor(ACCENT)});
           }
           return m;
         }},
    };
  }

  // A row per case and theme; the row measures its case in its theme.
  template <typename Cases>
  static void add_rows(const Cases& all) {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<int>("which");
    for (const char* theme : {"dark", "light"})
      for (int i = 0; i < all.size(); ++i)
        QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(theme), all[i].first))) << theme << i;
  }
  template <typename Cases>
  void check_row(const Cases& all) {
    QFETCH(QString, theme);
    QFETCH(int, which);
    apply_theme(theme);
    const auto [name, make] = all.at(which);
    const QStringList short_of = run_case(theme, name, make);
    QVERIFY2(short_of.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(theme, short_of.join(QStringLiteral("; ")))));
  }

 private slots:
  void initTestCase() {
    _load_icon_fonts();
    set_credential_store(std::make_shared<MemoryCredentialStore>());
  }
  void init() { fresh_stores(); }
  void cleanup() { apply_theme(QStringLiteral("dark")); }
  void cleanupTestCase() { set_credential_store(nullptr); }

  // The ink and its fills, as the style sheets name them: the fill under the pointer and the
  // pressed one stay within the ink's reach.
  void accent_ink_reads_on_every_accent_shade() {
    for (const QString& fill : {ACCENT, ACCENT_HOVER, ACCENT_PRESSED, S5_ORANGE}) {
      const double c = contrast(QColor(ON_ACCENT), QColor(fill));
      QVERIFY2(c >= kText, qPrintable(QStringLiteral("%1 on %2: %3:1").arg(ON_ACCENT, fill).arg(c, 0, 'f', 2)));
    }
  }

  void text_on_the_accent_reads_data() { add_rows(cases()); }
  void text_on_the_accent_reads() { check_row(cases()); }

  // White on the danger fills and the dark ink on the greens, as the style sheets name them.
  void fill_inks_read_on_every_shade() {
    for (const QString& fill : {DANGER_FILL, DANGER_FILL_HOVER, DANGER_FILL_PRESSED}) {
      const double c = contrast(Qt::white, QColor(fill));
      QVERIFY2(c >= kText, qPrintable(QStringLiteral("white on %1: %2:1").arg(fill).arg(c, 0, 'f', 2)));
    }
    for (const char* fill : {"#30d158", "#28b84c", "#3ddc68", "#1db954", "#1ed760"}) {
      const double c = contrast(QColor(ON_GREEN), QColor(fill));
      QVERIFY2(c >= kText, qPrintable(QStringLiteral("%1 on %2: %3:1").arg(ON_GREEN, fill).arg(c, 0, 'f', 2)));
    }
  }

  void coloured_text_reads_data() { add_rows(fill_cases()); }
  void coloured_text_reads() { check_row(fill_cases()); }
};

OSTREL_QTEST_MAIN(TestThemeAccentInk)
#include "test_theme_accent_ink.moc"
