// Every text of the mixer page, the slot editor, the macro builder with each kind of step, the
// plugin marketplace and the dialogs the window opens whole and apart, in the real window on
// the fake deck on a 1280x720 screen, at the window's smallest size, at a middling one and at
// its default size, in both themes: no text cut short without "…" and its whole form in a
// tooltip, no text painted over another, every window within the screen's free area. Screens
// go to build/screenshots/whole_texts/. (The setup window: test_screen_fit_e2e.)
#include "app/page_flow.h"
#include "core/json.h"
#include "core/paths.h"
#include "device_icons/edit_icons_dialog.h"
#include "device_icons/icon_browser_dialog.h"
#include "device_icons/icon_manager_dialog.h"
#include "device_icons/icon_packs.h"
#include "device_icons/icon_upload_queue_dialog.h"
#include "device_icons/icons8_search.h"
#include "feeds/playlist_order_dialog.h"
#include "integrations/printers/printer_login_dialog.h"
#include "macros/macro_config_manager.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/save_profile_dialog.h"
#include "plugins/capability_guard.h"
#include "plugins/consent_bar.h"
#include "plugins/legacy_plugin_notice_dialog.h"
#include "plugins/ostrel_login_dialog.h"
#include "settings/settings_dialog.h"
#include "settings/widgets_page.h"
#include "mixer/settings_inline_host.h"
#include "ui/open_for_user.h"
#include "core/settings.h"
#include "mixer/macro_button.h"
#include "mixer/macro_edit_panel.h"
#include "mixer/vertical_slider.h"
#include "plugins/marketplace_browser.h"
#include "plugins/marketplace_catalog.h"
#include "support/animation_states.h"
#include "support/fake_maker_service.h"
#include "support/local_favicons.h"
#include "support/modal_dialogs.h"
#include "support/screen_area.h"
#include "support/text_fit.h"
#include "support/window_rounds.h"
#include "ui/theme.h"
#include "window_on_deck.h"

#include <QAbstractAnimation>
#include <QDir>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Names of the kind the maker's catalog carries, the longest first.
const char* const kCatalogNames[] = {"OBS Scene Deck Switcher", "System Stats Monitor", "Now Playing Pro",
                                     "Stream Countdown Timer", "Weather"};

// With OSTREL_WHOLE_TEXTS_NAMES=long every name a user or an outsider gives (a macro, a
// profile, an application, a plugin, its publisher and category, an entity, a slider) is about
// sixty characters long and holds an "&": each screen is walked with them in place.
bool long_names() { return qEnvironmentVariable("OSTREL_WHOLE_TEXTS_NAMES") == QLatin1String("long"); }

// `text` cut to `n` characters: the names are made at the length a test names.
QString at_length(const char* text, int n) {
  const QString t = QString::fromUtf8(text);
  Q_ASSERT(t.size() >= n);
  return t.left(n);
}
QString long_profile() { return at_length("Evening Stream & Late Night Co-op Sessions With The Whole Crew", 60); }
QString long_macro() { return at_length("Mute Microphone & Start Recording The Podcast Intro Segment Now", 61); }
// An application's file name is one word, which no line can wrap.
QString long_app() { return at_length("com.example.VeryLongApplicationNameForAStreamingStudioSuiteEditor.exe", 60); }
QString long_plugin(int i) {
  return at_length("Stream Overlay & Scene Switcher For Every Camera And Layout Set", 58) + QString::number(i);
}
QString long_publisher() { return at_length("Example Publisher Verified Media & Broadcast Tools International", 60); }
QString long_slider() { return at_length("Game Chat & Voice Comms For Every Party And Raid Group Online", 60); }
const char* const kLongEntity = "light.living_room_ceiling_lights_above_the_sofa_and_reading_corner";
const char* const kCategories[] = {"Media & Entertainment Extras",
                                   "Broadcast Production & Live Event Control Utilities For Teams"};

// The profile, the macro in slot 1, the slider and the smart-home slot, all named long: written
// before the window starts, the profile applied once it runs.
void seed_long_names(QSettings& s) {
  MacroConfigManager macros;
  MacroRecord macro{{"name", long_macro().toStdString()}, {"steps", Json::array({{{"type", "delay"}, {"duration_ms", 10}}})}};
  const QString id = macros.save_macro(macro);
  Json sliders = Json::array();
  sliders.push_back(Json{{"label", long_slider().toStdString()}, {"value", 50}, {"mode", "apps"},
                         {"app", Json::array({long_app().toStdString()})}});
  Json macro_slots = Json::array();
  macro_slots.push_back(Json{{"label", long_macro().toStdString()}, {"action", ("macro:" + id).toStdString()},
                             {"color", ""}, {"icon", ""}});
  Json profiles = Json::array();
  profiles.push_back(Json{{"name", "Default"}});
  profiles.push_back(Json{{"name", long_profile().toStdString()},
                          {"linked_apps", Json::array({long_app().toStdString()})},
                          {"sliders", sliders},
                          {"macros", macro_slots}});
  QFile f(QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json")));
  if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::fromStdString(profiles.dump(2)));
  s.setValue(QStringLiteral("widget_ha_entity_0"), QString::fromLatin1(kLongEntity));
}

}  // namespace

class TestWholeTextsE2E : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeMakerService> _maker;
  WindowOnDeck _on;

  MixerPage* page() const { return _on.page(); }
  bool settled() const { return panels_settled(page(), 5000); }

  void shoot(const QString& name, QWidget* dialog = nullptr) {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/whole_texts"));
    QDir().mkpath(dir);
    QPixmap pic = _on.w->grab();
    if (dialog) {
      QPainter p(&pic);
      p.drawPixmap(dialog->frameGeometry().topLeft() - _on.w->geometry().topLeft(), dialog->grab());
    }
    pic.save(QDir(dir).filePath(name + QStringLiteral(".png")));
  }

  // A window of the program: within the screen's free area, its texts whole and apart.
  QStringList window_faults(const QString& screen, QWidget* window) {
    QStringList faults;
    // Shown, laid out, and the event loop turned: widgets a layout took in show on a later turn.
    if (!settled_for_picture(window) || !at_rest({window})) faults << screen + QStringLiteral(": never settled");
    for (const QString& f : off_screen_faults(window)) faults << screen + QStringLiteral(": ") + f;
    for (const QString& f : text_faults(window)) faults << screen + QStringLiteral(": ") + f;
    return faults;
  }

  // The window at `size`, its layout settled: a resize lays out in the next turns, and the
  // macro grid then eases to its new width and fades its caption in.
  bool at_size(const QSize& size) {
    _on.w->resize(size);
    if (!wait_until([&] { return _on.w->size() == size; }, 3000)) return false;
    // At rest counts the layouts still asked for: the new width reaches the grid and the
    // status line over as many passes as they are deep, and a busy machine's turn runs few.
    return settled() && at_rest({_on.w.get()});
  }

 private slots:
  void initTestCase() {
    // A small screen, its whole area free: the window's default size just fits.
    QVERIFY(set_screen_area(QRect(0, 0, 1280, 720)));
    keep_favicons_local();
    _maker = std::make_unique<FakeMakerService>(QDir::tempPath() + QStringLiteral("/whole_texts_maker"));
    QVERIFY2(_maker->ok(), qPrintable(_maker->error()));
    _maker->trust_in_process();
    Json catalog = Json::array();
    int n = 0;
    for (const char* name : kCatalogNames) {
      const int i = n++;
      Json e{{"id", "p" + std::to_string(i)},
             {"name", name},
             {"author", "Ostrel"},
             {"version", "1.0.0"},
             {"description", std::string(name) + " on a key of the deck, with its own settings page."}};
      if (long_names()) {
        e["name"] = long_plugin(i).toStdString();
        e["author"] = long_publisher().toStdString();
        e["category"] = kCategories[i % 2];
      }
      catalog.push_back(e);
    }
    _maker->set_reply("/api/plugins/catalog", catalog.dump());
    qunsetenv("OSTREL_PLUGIN_CATALOG");
    qputenv("OSTREL_PLUGIN_CATALOG_FALLBACK", "");
    _reset_catalog_locations_for_tests();
    const QString base = _maker->base();
    QString why;
    QVERIFY2(_on.start(
                 [base](QSettings& s) {
                   s.setValue(QStringLiteral("maker_base_url"), base);
                   std::unique_ptr<QSettings> own = open_settings();
                   own->setValue(QStringLiteral("maker_base_url"), base);
                   own->setValue(QStringLiteral("favicon_service_base"), QStringLiteral("http://127.0.0.1:9"));
                   own->sync();
                   if (long_names()) seed_long_names(s);
                 },
                 &why),
             qPrintable(why));
    if (long_names()) {
      page()->profiles().on_pc_profile_select(long_profile());
      QCOMPARE(page()->active_profile_name(), long_profile());
    }
  }

  void cleanupTestCase() {
    _on.stop();
    _maker.reset();
    apply_theme(QStringLiteral("dark"));
    use_test_screen();
  }

  // The walk's own sight, on small fixtures: texts the user cannot read whole that it once
  // passed (a button past the side of a panel that never scrolls sideways, a list row
  // shortened by its view without a tooltip, a read-only text running past the bottom of a
  // view that never scrolls) are found; a whole text that ends in "…" ("Testing…"), a row with
  // its whole text as a tooltip and the same button in a panel that scrolls sideways are not.
  void the_walk_sees_each_kind_of_cut() {
    QWidget screen;
    screen.resize(300, 400);
    auto* lay = new QVBoxLayout(&screen);
    auto make_area = [&](Qt::ScrollBarPolicy across, const QString& text) {
      auto* area = new QScrollArea;
      area->setWidgetResizable(true);
      area->setHorizontalScrollBarPolicy(across);
      area->setFixedHeight(60);
      auto* body = new QWidget;
      auto* row = new QHBoxLayout(body);
      auto* b = new QPushButton(text);
      b->setMinimumWidth(400);
      row->addWidget(b);
      area->setWidget(body);
      lay->addWidget(area);
    };
    make_area(Qt::ScrollBarAlwaysOff, QStringLiteral("Open URL past the edge"));
    make_area(Qt::ScrollBarAsNeeded, QStringLiteral("Reached by scrolling"));
    auto* list = new QListWidget;
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setFixedHeight(60);
    const QString row = QStringLiteral("A row much longer than the list that holds it, cut at its edge");
    list->addItem(row);
    list->addItem(row + QStringLiteral(" again"));
    list->item(1)->setToolTip(row + QStringLiteral(" again"));
    lay->addWidget(list);
    auto* view = new QTextEdit;
    view->setReadOnly(true);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setFixedHeight(30);
    view->setPlainText(QStringLiteral("One line\nand another\nand a third that never shows"));
    lay->addWidget(view);
    auto* busy = new QLabel(QStringLiteral("Testing\u2026"));
    lay->addWidget(busy);
    screen.show();
    QVERIFY(window_exposed(&screen));
    QVERIFY(settled_for_picture(&screen));
    const QString found = text_faults(&screen).join(QStringLiteral("; "));
    QVERIFY2(found.contains(QLatin1String("button \"Open URL past the edge\" cut")), qPrintable(found));
    QVERIFY2(!found.contains(QLatin1String("Reached by scrolling")), qPrintable(found));
    QVERIFY2(found.contains(QLatin1String("row \"A row much longer than the list that hol\"")), qPrintable(found));
    QCOMPARE(found.count(QLatin1String("row \"")), 1);
    QVERIFY2(found.contains(QLatin1String("text \"One line and another and a third that ne\" runs past")), qPrintable(found));
    QVERIFY2(!found.contains(QLatin1String("Testing")), qPrintable(found));
  }

  void whole_and_apart_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("theme");
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      const QByteArray t = theme.toUtf8();
      QTest::newRow(("smallest " + t).constData()) << PageFlow::MIXER_MIN_SIZE << theme;
      QTest::newRow(("900x620 " + t).constData()) << QSize(900, 620) << theme;
      QTest::newRow(("default " + t).constData()) << QSize(1060, 700) << theme;
    }
  }
  void whole_and_apart() {
    QFETCH(QSize, size);
    QFETCH(QString, theme);
    apply_theme(theme);
    QVERIFY(settled());
    QVERIFY(at_size(size));
    // The window's own minimum is the smallest a user can make it.
    QVERIFY2(_on.w->minimumSize().width() <= size.width() && _on.w->minimumSize().height() <= size.height(),
             qPrintable(QStringLiteral("minimum %1x%2").arg(_on.w->minimumWidth()).arg(_on.w->minimumHeight())));
    const QString tag = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(theme);
    QStringList faults;
    auto walk = [&](const QString& screen, const QWidget* root) {
      // Its entrance over (a page floats its cards in as it shows) and laid out.
      if (!at_rest({root}) || !wait_until([root] { return detail::laid_out(root); }, 5000))
        faults << screen + QStringLiteral(": never laid out");
      shoot(screen + QLatin1Char('-') + tag);
      for (const QString& f : text_faults(root)) faults << screen + QStringLiteral(": ") + f;
    };

    // The mixer page at rest, its deck connected.
    QVERIFY(wait_until([&] { return _on.w->session()->device_connected(); }, 10000));
    QVERIFY(at_rest({_on.w.get()}) && wait_until([&] { return detail::laid_out(_on.w.get()); }, 5000));
    shoot(QStringLiteral("mixer-") + tag);
    for (const QString& f : off_screen_faults(_on.w.get())) faults << QStringLiteral("mixer: ") + f;
    // The tiles and the channel sliders paint their own texts: each of them whole, not cut by
    // the card that holds it and not under another text. (A tile of the next page may peek in
    // at the edge of the grid, a sliver too narrow for its text.)
    QList<const QWidget*> painted;
    for (const VerticalSlider* slider : _on.w->findChildren<VerticalSlider*>()) {
      const QRect shown = detail::shown_part(slider, slider->rect());
      if (!slider->isVisible()) continue;
      painted << slider;
      if (shown.size() != slider->size())
        faults << QStringLiteral("mixer: slider \"%1\" cut to %2x%3").arg(slider->label()).arg(shown.width()).arg(shown.height());
    }
    for (const MacroButton* tile : _on.w->findChildren<MacroButton*>()) {
      const QRect shown = detail::shown_part(tile, tile->rect());
      if (shown.isEmpty() || shown.width() * 2 < tile->width()) continue;
      painted << tile;
      if (shown.size() != tile->size())
        faults << QStringLiteral("mixer: tile \"%1\" cut to %2x%3").arg(tile->label()).arg(shown.width()).arg(shown.height());
    }
    for (const QString& f : text_faults(_on.w.get(), painted)) faults << QStringLiteral("mixer: ") + f;

    // The slot editor of the first button.
    page()->_edit_macro(0);
    QVERIFY(settled());
    auto* editor = qobject_cast<MacroEditPanel*>(page()->macro_editor_panel());
    QVERIFY(editor && editor->isVisible());
    walk(QStringLiteral("slot-editor"), _on.w.get());
    // Its macro chooser, the library's names listed.
    editor->_change_btn->click();
    QVERIFY(wait_until([&] { return editor->_chooser_list && editor->_chooser_list->count() > 0; }, 4000));
    walk(QStringLiteral("slot-editor-chooser"), _on.w.get());
    page()->_close_detail();
    QVERIFY(settled());

    // Each page of the settings, the profiles and widgets pages and the slider editor.
    page()->_show_settings_detail();
    QVERIFY(settled());
    auto* view = dynamic_cast<SettingsDialog*>(page()->settings_host()._settings_src);
    QVERIFY(view);
    for (int i = 0; i < SettingsDialog::kPageCount; ++i) {
      if (i < static_cast<int>(view->_tab_buttons.size())) view->_tab_buttons[i]->click();
      else view->_switch_page(i);
      QVERIFY(wait_until([&] { return view->_cur_tab == i; }, 4000));
      QVERIFY(settled());
      walk(QStringLiteral("settings-%1").arg(i), _on.w.get());
    }
    page()->_close_detail();
    QVERIFY(settled());
    page()->_show_profiles_detail();
    QVERIFY(settled());
    walk(QStringLiteral("profiles"), _on.w.get());
    page()->_close_detail();
    QVERIFY(settled());
    page()->_show_widgets_detail();
    QVERIFY(settled());
    // Each widget's settings, as its rail button shows them.
    QButtonGroup* rail = nullptr;
    for (QButtonGroup* g : page()->findChildren<QButtonGroup*>())
      if (!g->buttons().isEmpty() && g->buttons().first()->objectName() == QLatin1String("widRailBtn")) rail = g;
    QVERIFY(rail);
    for (QAbstractButton* b : rail->buttons()) {
      b->click();
      QVERIFY(settled());
      walk(QStringLiteral("widgets-") + b->property("rail_label").toString(), _on.w.get());
    }
    rail->buttons().first()->click();
    page()->_close_detail();
    QVERIFY(settled());
    page()->_edit_slider(0);
    QVERIFY(settled());
    walk(QStringLiteral("slider-editor"), _on.w.get());
    page()->_finish_slider_edit(0, false);
    QVERIFY(settled());

    // The marketplace with the catalog's tiles.
    page()->_open_plugin_discover();
    QVERIFY(settled());
    MarketplaceBrowser* market = nullptr;
    QVERIFY(wait_until(
        [&] {
          for (MarketplaceBrowser* m : _on.w->findChildren<MarketplaceBrowser*>())
            if (m->isVisible()) market = m;
          return market && !market->fetch_worker() && market->intro_settled() &&
                 market->findChildren<QFrame*>(QStringLiteral("mbTile")).size() >= int(std::size(kCatalogNames));
        },
        20000));
    QVERIFY(settled());
    walk(QStringLiteral("marketplace"), _on.w.get());
    page()->_close_detail();
    QVERIFY(settled());

    for (const QString& f : faults) qInfo().noquote() << "fault:" << f;
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
  }

  // A plugin's question over the window, its id one long word, asked at the default size and
  // read on as the window goes to its smallest and back: the bar within the window, its
  // question whole and both answers on it.
  void consent_bar() {
    apply_theme(QStringLiteral("dark"));
    QVERIFY(at_size(QSize(1060, 700)));
    MainWindow* w = _on.w.get();
    const QString id = QStringLiteral("com_example_scene_switcher_for_every_stream_layout_and_camera");
    w->_on_plugin_consent(new ConsentRequest(id, QStringLiteral("network"), QStringLiteral("example.com:443"),
                                             _cap_label(QStringLiteral("network"))));
    ConsentBar* bar = w->findChild<ConsentBar*>();
    QVERIFY(bar);
    QVERIFY(wait_until([&] { return bar->_consent_bar && bar->_consent_bar->isVisible(); }, 4000));
    QStringList faults;
    for (const QSize& size : {QSize(1060, 700), PageFlow::MIXER_MIN_SIZE, QSize(900, 620)}) {
      QVERIFY(at_size(size));
      const QString screen = QStringLiteral("consent %1x%2").arg(size.width()).arg(size.height());
      faults << window_faults(screen, w);
      shoot(QStringLiteral("consent-%1x%2").arg(size.width()).arg(size.height()));
      const QRect shown = bar->_consent_bar->geometry();
      if (!w->rect().contains(shown)) faults << screen + QStringLiteral(": bar at %1,%2 %3x%4 past the window").arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height());
      if (std::abs(shown.center().x() - w->width() / 2) > 2) faults << screen + QStringLiteral(": bar off centre");
      for (QPushButton* answer : {bar->allow_button(), bar->deny_button()})
        if (!bar->_consent_bar->rect().contains(answer->geometry()))
          faults << screen + QStringLiteral(": \"%1\" cut off the bar").arg(answer->text());
      // The question's lines all within the bar: as tall as it wraps to.
      QLabel* question = bar->_consent_lbl;
      if (question->heightForWidth(question->width()) > question->height())
        faults << screen + QStringLiteral(": question needs %1 px, has %2").arg(question->heightForWidth(question->width())).arg(question->height());
    }
    QTest::mouseClick(bar->deny_button(), Qt::LeftButton);
    QVERIFY(!bar->_consent_bar->isVisible());
    for (const QString& f : faults) qInfo().noquote() << "fault:" << f;
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
  }

  // The macro builder at the window's smallest and default sizes: its steps, the kinds of step
  // to choose from (with the chooser's CANCEL) and the editor of each kind.
  void builder_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("theme");
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      const QByteArray t = theme.toUtf8();
      QTest::newRow(("smallest " + t).constData()) << PageFlow::MIXER_MIN_SIZE << theme;
      QTest::newRow(("default " + t).constData()) << QSize(1060, 700) << theme;
    }
  }
  void builder() {
    QFETCH(QSize, size);
    QFETCH(QString, theme);
    apply_theme(theme);
    QVERIFY(settled());
    QVERIFY(at_size(size));
    const QString tag = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(theme);
    QStringList faults;
    MainWindow* w = _on.w.get();
    page()->_edit_macro(0);
    QVERIFY(settled());
    Json steps = Json::array();
    steps.push_back(Json{{"type", "type_text"}, {"text", "Hello from the deck, a line long enough to be shortened"}});
    steps.push_back(Json{{"type", "open_url"}, {"url", "https://example.com/a/long/path/to/a/page?with=a&query=string"}});
    steps.push_back(Json{{"type", "delay"}, {"duration_ms", 250}});
    page()->_open_macro_builder(Json{{"name", "Greeting"}, {"steps", steps}}, {});
    auto* builder = page()->findChild<MacroBuilderPanel*>();
    QVERIFY(builder);
    QVERIFY(wait_until([&] { return builder->isVisible(); }, 4000));
    faults << window_faults(QStringLiteral("builder"), w);
    shoot(QStringLiteral("builder-") + tag);
    builder->_add_btn->click();
    faults << window_faults(QStringLiteral("builder step kinds"), w);
    shoot(QStringLiteral("builder-kinds-") + tag);
    QStringList kinds;
    for (auto* b : builder->_editor_content->findChildren<QPushButton*>())
      if (!b->property("step_type").toString().isEmpty()) kinds << b->property("step_type").toString();
    QVERIFY(kinds.size() >= 15);
    for (const QString& kind : kinds) {
      builder->_begin_add_step(kind);
      faults << window_faults(QStringLiteral("builder step ") + kind, w);
    }
    shoot(QStringLiteral("builder-last-kind-") + tag);
    builder->_cancel();
    page()->_close_detail();
    QVERIFY(settled());
    for (const QString& f : faults) qInfo().noquote() << "fault:" << f;
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
  }

  // The dialogs the window opens over itself, as they first show: each within the screen's
  // free area, its texts whole; and the message that no program opens a page, with an address
  // longer than any line.
  void dialogs_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void dialogs() {
    QFETCH(QString, theme);
    apply_theme(theme);
    QVERIFY(at_size(QSize(1060, 700)));
    MainWindow* w = _on.w.get();
    QSettings* settings = _on.settings.get();
    QStringList faults;
    auto walk = [&](const QString& name, QWidget* dlg) {
      dlg->show();
      if (!window_exposed(dlg)) faults << name + QStringLiteral(": never shown");
      faults << window_faults(name, dlg);
      shoot(QStringLiteral("dialog-%1-%2").arg(QString(name).replace(QLatin1Char(' '), QLatin1Char('-')), theme), dlg);
      delete dlg;
    };
    std::shared_ptr<CDCReader> reader = w->session()->_get_active_reader();
    QVERIFY(reader);
    const QString app = long_names() ? long_app() : QStringLiteral("Game.exe");
    profile_app_lookup() = {[app] { return QStringList{QStringLiteral("Editor.exe"), app}; },
                            [] { return QStringLiteral("Tool.exe"); }};
    walk(QStringLiteral("save profile"),
         new SaveProfileDialog(long_names() ? long_profile() : QStringLiteral("Gaming"), QVariant(QStringList{app}), w));
    profile_app_lookup() = {};
    walk(QStringLiteral("icon manager"), new IconManagerDialog(settings, [reader] { return reader; }, w));
    walk(QStringLiteral("stream mode"), new _StreamModePickerDialog(w));
    walk(QStringLiteral("icon library"), new IconBrowserDialog(settings, {}, {}, w));
    walk(QStringLiteral("icons8"), new _Icons8Popup(settings, w));
    walk(QStringLiteral("icon packs"), new _PacksPopup(settings, w));
    walk(QStringLiteral("deck icons"), new _EditIconsDialog(w, reader, USER_ICONS_DIR()));
    walk(QStringLiteral("legacy plugins"),
         new LegacyPluginNoticeDialog(long_names() ? QStringList{long_plugin(1), long_plugin(2)}
                                                   : QStringList{QStringLiteral("Stream Countdown Timer"),
                                                                 QStringLiteral("OBS Scene Deck Switcher")},
                                      w));
    walk(QStringLiteral("account"), new OstrelLoginDialog(settings, w));
    walk(QStringLiteral("printer"), new PrinterLoginDialog(settings, w));
    walk(QStringLiteral("playlist order"), new PlaylistOrderDialog(settings, w));
    walk(QStringLiteral("widget upload"),
         new WidgetUploadDialog(long_names() ? long_plugin(3) : QStringLiteral("Now Playing Pro"), 48000, w));

    // The smart-home slot's entity picker, nothing loaded yet: its list says why.
    page()->_show_widgets_detail();
    QVERIFY(settled());
    auto* widgets = w->findChild<WidgetsPage*>();
    QVERIFY(widgets);
    bool picked = false;
    when_dialog_opens<QDialog>([&](QDialog* d) {
      picked = true;
      faults << window_faults(QStringLiteral("entity picker"), d);
      shoot(QStringLiteral("dialog-entity-picker-") + theme, d);
      d->reject();
    });
    widgets->_ha_pick_entity(0);
    QVERIFY(picked);
    page()->_close_detail();
    QVERIFY(settled());

    // Nothing opens web pages here: the message names the address whole.
    QTemporaryDir bin;
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8());
    bool seen = false;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || seen) return;
      seen = true;
      faults << window_faults(QStringLiteral("page not opened"), box);
      shoot(QStringLiteral("dialog-page-not-opened-") + theme, box);
      box->button(QMessageBox::Ok)->click();
    });
    poll.start();
    _open_address_for_user(QStringLiteral("https://accounts.spotify.com/authorize?client_id=0123456789abcdef0123456789"
                                          "abcdef&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8888%2F"
                                          "callback&code_challenge_method=S256&code_challenge=Zk9Qx3b2sYtq8wLr0mVn5c"
                                          "Jh7dEg1uIoPaKsTf4HjXw"),
                           w);
    const bool told = wait_until([&] { return seen; }, 10000);
    qputenv("PATH", path);
    QVERIFY(told);
    for (const QString& f : faults) qInfo().noquote() << "fault:" << f;
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
  }
};

OSTREL_QTEST_MAIN(TestWholeTextsE2E)
#include "test_whole_texts_e2e.moc"
