// Profiles without a page: the apply's order as a view sees it, and the autosave feeding the
// working copy. Runs on a core application, so nothing here may need a widget.
#include "core/file_config.h"
#include "core/file_notices.h"
#include "core/paths.h"
#include "device/device_text.h"
#include "mixer/profile_store.h"
#include "mixer/slider_channels.h"
#include "mixer_fixture.h"
#include "support/test_env.h"
#include "ui/palette.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <stdexcept>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Four channels held in plain fields; every call is logged, with what the stores held then.
class LogView : public ProfileView {
 public:
  ProfileStore* store = nullptr;
  QStringList log;
  QString labels[4] = {"Master", "Music", "Browser", "System"};
  int values[4] = {100, 80, 60, 75};
  int fail_channel = -1;  // this fader throws when the apply shows it

  int _channel_count() const override { return 4; }
  QString _channel_label(int i) const override { return labels[i]; }
  int _channel_value(int i) const override { return values[i]; }
  void _show_channel(int i, const QString& label, const QString& color, int value) override {
    // A fader moved by the apply asks for an autosave, as a real one does.
    store->_schedule_autosave();
    log << QStringLiteral("channel %1 %2 %3 %4 stored=%5 applying=%6")
               .arg(i)
               .arg(label, color)
               .arg(value)
               .arg(json_to_qstring(_sl_get(_slider_key("ch_label", i))))
               .arg(store->applying_profile());
    if (i == fail_channel) throw std::runtime_error("fader gone");
    labels[i] = label;
    values[i] = value;
  }
  void _show_first_macro_page() override { log << QStringLiteral("first page"); }
  void _show_slot(int g) override {
    log << QStringLiteral("slot %1 stored=%2").arg(g).arg(json_to_qstring(_mac_get("mac_label_" + std::to_string(g))));
  }
  void _active_profile_changed(const QString& name) override {
    log << QStringLiteral("active %1 applying=%2").arg(name).arg(store->applying_profile());
  }
  void _show_switch_overlay(const QString& name, int ms) override {
    log << QStringLiteral("overlay %1 %2").arg(name).arg(ms);
  }
  void _resync_device() override { log << QStringLiteral("resync"); }
};

Json gaming() {
  return {{"name", "Gaming"},
          {"sliders", Json::array({{{"label", "Game"}, {"value", 33}, {"mode", "midi"}}, {{"value", 20}}})},
          {"macros", Json::array({{{"label", "Boost"}}, {{"label", "Clip"}}})}};
}

}  // namespace

class TestProfileStore : public QObject {
  Q_OBJECT

 private slots:
  void init() { fresh_stores(); }

  // The stores are written before the view shows them, the view hears of the new name only
  // once the apply is over, and the apply's own fader moves save nothing back.
  void apply_order_as_the_view_sees_it_data() {
    QTest::addColumn<QString>("overlay_enabled");
    QTest::addColumn<QString>("duration");
    QTest::addColumn<QString>("overlay_line");
    QTest::newRow("defaults") << QString() << QString() << "overlay Gaming 2000";
    QTest::newRow("off") << "false" << "900" << QString();
    QTest::newRow("duration") << "true" << "900" << "overlay Gaming 900";
    QTest::newRow("duration not a number") << "true" << "soon" << "overlay Gaming 2000";
  }
  void apply_order_as_the_view_sees_it() {
    QFETCH(QString, overlay_enabled);
    QFETCH(QString, duration);
    QFETCH(QString, overlay_line);
    QSettings settings(QDir(CONFIG_ROOT()).filePath(QStringLiteral("p.ini")), QSettings::IniFormat);
    settings.clear();
    if (!overlay_enabled.isEmpty()) settings.setValue(QStringLiteral("profile_overlay_enabled"), overlay_enabled);
    if (!duration.isEmpty()) settings.setValue(QStringLiteral("profile_overlay_duration"), duration);
    ProfileStore store(&settings);
    LogView view;
    view.store = &store;
    store.set_view(&view);

    store._apply_profile(gaming());
    QStringList expected{
        QStringLiteral("channel 0 Game %1 33 stored=Game applying=1").arg(ORANGE),
        QStringLiteral("channel 1 Music %1 20 stored=Music applying=1").arg(GREEN),
        QStringLiteral("first page"),
        QStringLiteral("slot 0 stored=Boost"),
        QStringLiteral("slot 1 stored=Clip"),
        QStringLiteral("active Gaming applying=0"),
    };
    if (!overlay_line.isEmpty()) expected << overlay_line;
    expected << QStringLiteral("resync");
    QCOMPARE(view.log, expected);
    QCOMPARE(store.active_profile_name(), QStringLiteral("Gaming"));
    QVERIFY(!store.autosave_scheduled());
  }

  // An apply that fails half-way (here a fader that throws) still ends: the next change is
  // autosaved into the profile that was active, instead of never again.
  void failed_apply_leaves_autosave_working() {
    write_profiles(Json::array({{{"name", "Default"}}, gaming()}));
    ProfileStore store;
    LogView view;
    view.store = &store;
    store.set_view(&view);
    store._load_profiles();
    store.apply_profile_at(0);
    view.fail_channel = 1;
    QVERIFY_EXCEPTION_THROWN(store.apply_profile_at(1), std::runtime_error);
    QVERIFY(!store.applying_profile());
    QCOMPARE(store.active_profile_name(), QStringLiteral("Default"));
    QSignalSpy saved(&store, &ProfileStore::autosaved);
    store._schedule_autosave();
    QVERIFY(saved.wait(ostrel::test::deadline_ms(3000)));
    QCOMPARE(saved.at(0).at(0).toString(), QStringLiteral("Default"));
  }

  // The deck selects a profile by the text its list showed: a comma or a line break in the
  // name became a blank there, and the outer blanks go with the line's framing. An exact
  // name still wins over a listed one.
  void device_selects_by_the_listed_name_data() {
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("applied");
    QTest::newRow("comma") << "Game  FPS" << "Game, FPS";
    QTest::newRow("trailing comma") << "Late" << "Late,";
    QTest::newRow("line break") << "Work day" << "Work\r\nday";
    QTest::newRow("exact name before a listed one") << "a b" << "a b";
    QTest::newRow("exact name with a comma") << "a,b" << "a,b";
    QTest::newRow("no such name") << "Game FPS" << QString();
    QTest::newRow("beyond the listed sixteen") << "Hidden one" << QString();
    QTest::newRow("a name cut to what the deck shows") << QString(kDeckLabelChars, QLatin1Char('L'))
                                                       << QString(kDeckLabelChars + 36, QLatin1Char('L'));
  }
  void device_selects_by_the_listed_name() {
    QFETCH(QString, selected);
    QFETCH(QString, applied);
    Json records = Json::array({{{"name", "Default"}}, {{"name", "Game, FPS"}}, {{"name", "Late,"}},
                                {{"name", "Work\r\nday"}}, {{"name", "a,b"}}, {{"name", "a b"}},
                                {{"name", std::string(kDeckLabelChars + 36, 'L')}}});
    while (records.size() < 16) records.push_back({{"name", "P" + std::to_string(records.size())}});
    records.push_back({{"name", "Hidden,one"}});
    write_profiles(records);
    ProfileStore store;
    store.on_pc_profile_select(selected);
    QCOMPARE(store.active_profile_name(), applied);
  }

  // The autosave writes the first record of the active name in the file and in the working
  // copy, so a later apply from the list brings back what was saved.
  void autosave_feeds_the_file_and_the_working_copy() {
    write_profiles(Json::array({{{"name", "Default"}}, gaming(), {{"name", "Gaming"}, {"sliders", Json::array()}}}));
    ProfileStore store;
    LogView view;
    view.store = &store;
    store.set_view(&view);
    QSignalSpy loaded(&store, &ProfileStore::records_changed);
    store._load_profiles();
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(store.records().size(), size_t(3));

    store._schedule_autosave();  // no active profile: nothing to save into
    QVERIFY(!store.autosave_scheduled());
    store.apply_profile_at(1);
    view.values[1] = 47;
    QSignalSpy saved(&store, &ProfileStore::autosaved);
    store._schedule_autosave();
    QVERIFY(saved.wait(ostrel::test::deadline_ms(3000)));
    QCOMPARE(saved.count(), 1);
    QCOMPARE(read_profiles()[1]["sliders"][1]["value"], Json(47));
    QCOMPARE(read_profiles()[2]["sliders"], Json::array());  // the second "Gaming" untouched
    QCOMPARE(store.records()[1]["sliders"][1]["value"], Json(47));
    QCOMPARE(store.records()[1]["macros"].size(), size_t(24));

    view.values[1] = 5;
    view.log.clear();
    store.apply_profile_at(1);
    QCOMPARE(view.values[1], 47);

    // The record gone from the file: the autosave writes nothing and keeps the copy as it was.
    write_profiles(Json::array({{{"name", "Default"}}}));
    store._do_autosave_active_profile();
    QCOMPARE(saved.count(), 1);
    QCOMPARE(read_profiles().size(), size_t(1));
  }

  // What the list writes, it reads back whole. A full list written elsewhere without the
  // Default profile gets it in place of its last profile (the whole file kept aside once, not
  // cut again at each later read); a list the program would write beyond what a read keeps,
  // by count or by budget, is refused and the file stays as it was.
  void the_list_writes_only_what_it_reads_back() {
    const QString path = QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json"));
    const auto copies = [] {
      return QDir(CONFIG_DIR()).entryList({QStringLiteral("profiles.json.overlong-*")}, QDir::Files);
    };
    Json outside = Json::array();
    for (size_t i = 0; i < kMaxProfiles; ++i) outside.push_back({{"name", "P" + std::to_string(i)}});
    write_profiles(outside);
    const QByteArray original = [&] {
      QFile f(path);
      f.open(QIODevice::ReadOnly);
      return f.readAll();
    }();
    for (int start = 0; start < 3; ++start) {
      ProfileStore store;
      store._load_profiles();
      const Json file = read_profiles();
      QCOMPARE(file.size(), kMaxProfiles);
      QCOMPARE(file[0]["name"], Json("Default"));
      QCOMPARE(file[kMaxProfiles - 1]["name"], Json("P" + std::to_string(kMaxProfiles - 2)));
      QCOMPARE(store.records().size(), kMaxProfiles);
      QCOMPARE(copies().size(), 1);
    }
    QFile kept(QDir(CONFIG_DIR()).filePath(copies().first()));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), original);

    struct Row {
      const char* name;
      size_t records_before;  // records the file holds, Default first
      Json record;
      QString told;
    } rows[] = {
        {"one profile past the bound", kMaxProfiles, {{"name", "One more"}}, _profiles_full_message()},
        {"a profile past the budget", 1, {{"name", "Huge"}, {"extra", Json::array()}},
         QStringLiteral("profiles.json would hold more than Ostrel Control reads back")},
    };
    for (size_t i = 0; i < kJsonMaxValues; ++i) rows[1].record["extra"].push_back(1);
    for (const Row& r : rows) {
      Json list = Json::array({{{"name", "Default"}}});
      for (size_t i = 1; i < r.records_before; ++i) list.push_back({{"name", "P" + std::to_string(i)}});
      write_profiles(list);
      QFile f(path);
      QVERIFY(f.open(QIODevice::ReadOnly));
      const QByteArray before = f.readAll();
      f.close();
      ProfileStore store;
      QString refused;
      QVERIFY2(!store.append_record(r.record, &refused), r.name);
      QFile after(path);
      QVERIFY(after.open(QIODevice::ReadOnly));
      QVERIFY2(after.readAll() == before, r.name);
      const QString told = refused.isEmpty() && !_write_failures().isEmpty() ? _write_failures().last().detail : refused;
      QVERIFY2(told.startsWith(r.told), qPrintable(QStringLiteral("%1: %2").arg(r.name, told)));
    }
    // Room made, the same profile goes in and is read back.
    Json list = Json::array({{{"name", "Default"}}});
    for (size_t i = 1; i + 1 < kMaxProfiles; ++i) list.push_back({{"name", "P" + std::to_string(i)}});
    write_profiles(list);
    ProfileStore store;
    QVERIFY(store.append_record({{"name", "One more"}}));
    store._load_profiles();
    QCOMPARE(store.records().size(), kMaxProfiles);
    QCOMPARE(store.records().back()["name"], Json("One more"));
  }
};

OSTREL_QTEST_CORE_MAIN(TestProfileStore)
#include "test_profile_store.moc"
