// The JSON stores: byte-exact writes, thread safety, failed writes, unreadable files.
#include "core/atomic_file.h"
#include "core/file_config.h"
#include "core/file_notices.h"
#include "core/held_files.h"
#include "core/paths.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/unreadable_file.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace ostrel;

namespace {
QByteArray read_all(const QString& p) {
  QFile f(p);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}
void write_all(const QString& p, const QByteArray& b) {
  QDir().mkpath(QFileInfo(p).absolutePath());
  QFile f(p);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(b);
}
QStringList leftovers(const QString& dir, const QString& pattern) {
  return QDir(dir).entryList({pattern}, QDir::Files | QDir::Hidden);
}
}  // namespace

class TestFileConfig : public QObject {
  Q_OBJECT
 private slots:
  void init() { env = std::make_unique<test::TestEnv>(); }
  void cleanup() { env.reset(); }

  void writes_exact_bytes_in_insertion_order() {
    _FileConfig cfg(env->config_dir() + "/slider_config.json");
    cfg.set_many(Json{{"ch_label_0", "Müsik ✓"}, {"zeta", 21.0}, {"alpha", 21}, {"flag", true},
                      {"nested", Json{{"b", 1}, {"a", Json::array({1, "x"})}}}});
    cfg.set("ch_label_0", "Jeu");  // an existing key keeps its place
    const QByteArray expected =
        "{\n  \"ch_label_0\": \"Jeu\",\n  \"zeta\": 21.0,\n  \"alpha\": 21,\n  \"flag\": true,\n"
        "  \"nested\": {\n    \"b\": 1,\n    \"a\": [\n      1,\n      \"x\"\n    ]\n  }\n}";
    QCOMPARE(read_all(cfg.path()), expected);

    // Round trip: load what was written and write it again, byte for byte.
    cfg.set_many(Json{{"label", "Café"}});
    const QByteArray before = read_all(cfg.path());
    QVERIFY(before.contains("Café"));
    _FileConfig again(cfg.path());
    again.load();
    again.save();
    QCOMPARE(read_all(cfg.path()), before);
    QCOMPARE(again.get("zeta").dump(), std::string("21.0"));
    QCOMPARE(again.get("alpha").dump(), std::string("21"));
  }

  void get_delete_and_keys() {
    _FileConfig cfg(env->config_dir() + "/macro_config.json");
    QCOMPARE(cfg.get("absent"), Json(""));
    QCOMPARE(cfg.get("absent", Json(5)), Json(5));
    cfg.set("n", 7);
    QVERIFY(cfg.get("n").is_number_integer());
    QCOMPARE(cfg.get_str("n"), QStringLiteral("7"));

    // Deleting nothing writes nothing.
    QFile::remove(cfg.path());
    cfg.delete_many({"x", "y"});
    QVERIFY(!QFile::exists(cfg.path()));
    cfg.delete_many({"n", "y"});
    QCOMPARE(read_all(cfg.path()), QByteArray("{}"));
    QVERIFY(cfg.keys().empty());
  }

  void concurrent_writers_lose_no_key() {
    _FileConfig cfg(env->config_dir() + "/slider_config.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&cfg, t] {
        for (int i = 0; i < 40; ++i) {
          const std::string k = "plugin_t" + std::to_string(t) + "_" + std::to_string(i);
          if (i % 2) cfg.set(k, i); else cfg.set_many(Json{{k, i}});
          (void)cfg.get(k);
          (void)cfg.keys();
        }
      });
    }
    for (auto& th : threads) th.join();
    _FileConfig reread(cfg.path());
    reread.load();
    QCOMPARE(reread.keys().size(), size_t(240));
    QCOMPARE(reread.get("plugin_t5_39"), Json(39));
    QVERIFY(leftovers(env->config_dir(), "*.tmp").isEmpty());
  }

  void failed_write_keeps_old_file_and_leaves_no_temp() {
    _FileConfig cfg(env->config_dir() + "/slider_config.json");
    cfg.set("a", "1");
    const QByteArray before = read_all(cfg.path());
    bool threw = false;
    {
      // The folder becomes one this thread cannot write in, root included (CI runs as root).
      test::UnreadableFile locked(env->config_dir());
      try {
        cfg.set("a", "2");
      } catch (const std::exception&) {
        threw = true;
      }
    }
    QVERIFY(threw);
    QCOMPARE(read_all(cfg.path()), before);
    QCOMPARE(cfg.get("a"), Json("2"));  // memory keeps the change for the next save
    QVERIFY(leftovers(env->config_dir(), "*.tmp").isEmpty());
  }

  void failed_rename_removes_temp() {
    // A folder where the file should be makes the final rename fail, even as root.
    const QString target = env->config_dir() + "/blocked.json";
    QDir().mkpath(target + "/inner");
    bool threw = false;
    try {
      _atomic_json_write(target, Json{{"k", 1}});
    } catch (const std::runtime_error&) {
      threw = true;
    }
    QVERIFY(threw);
    QVERIFY(QFileInfo(target).isDir());
    QVERIFY(leftovers(env->config_dir(), "*.tmp").isEmpty());
  }

  void unreadable_file_is_kept_aside() {
    QFETCH(QByteArray, content);
    QFETCH(bool, moved);
    const QString path = env->config_dir() + "/slider_config.json";
    write_all(path, content);
    _FileConfig cfg(path);
    cfg.load();
    QVERIFY(cfg.keys().empty());
    const QStringList aside = leftovers(env->config_dir(), "slider_config.json.corrupt-*");
    QCOMPARE(aside.size(), moved ? 1 : 0);
    if (moved) QCOMPARE(read_all(env->config_dir() + "/" + aside.first()), content);
    // The window is told where the content went.
    QCOMPARE(_files_kept_aside().size(), moved ? 1 : 0);
    if (moved) QCOMPARE(_files_kept_aside().first().detail, env->config_dir() + "/" + aside.first());
    cfg.set("k", "v");
    QCOMPARE(read_all(path), QByteArray("{\n  \"k\": \"v\"\n}"));
  }
  void unreadable_file_is_kept_aside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("moved");
    QTest::newRow("broken json") << QByteArray("{\"ch_label_0\": \"Game\",") << true;
    QTest::newRow("array") << QByteArray("[]") << true;
    QTest::newRow("string") << QByteArray("\"x\"") << true;
    // Cut short by a power loss: not "no entries".
    QTest::newRow("empty file") << QByteArray("") << true;
    QTest::newRow("blank file") << QByteArray(" \n") << true;
  }

  // A store that exists but cannot be opened is not an empty one: the read holds it, and
  // nothing writes over it for the rest of the run, even once it could be opened again.
  void unopenable_store_is_held_not_emptied() {
    const QString path = env->config_dir() + "/slider_config.json";
    const QByteArray mine = "{\n  \"ch_label_0\": \"Game\"\n}";
    write_all(path, mine);
    QStringList told;
    QObject watcher;
    _watch_held_files(&watcher, [&](const QString& p) { told << p; });
    test::LogCapture logs;
    _FileConfig cfg(path);
    {
      test::UnreadableFile locked(path);
      QVERIFY2(locked.ok(), "the file can still be opened: the test proves nothing");
      ConfigFileRead how = ConfigFileRead::Read;
      QVERIFY(_read_json_file(path, Json::value_t::object, &how).is_null());
      QCOMPARE(int(how), int(ConfigFileRead::Unreadable));
      cfg.load();
      QVERIFY(cfg.keys().empty());
    }
    QCOMPARE(_held_files(), QStringList{path});
    QVERIFY(logs.contains("Configuration file " + path + " cannot be opened"));
    QTRY_COMPARE(told, QStringList{path});
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { cfg.set("ch_label_0", "Default"); }, [&] { cfg.set_many(Json{{"x", 1}}); },
             [&] { cfg.save(); }, [&] { _atomic_json_write(path, Json::array()); },
             [&] { _replace_file_atomically(path, "[]"); }}) {
      bool threw = false;
      try {
        write();
      } catch (const std::runtime_error& e) {
        threw = QString::fromUtf8(e.what()).contains(path);
      }
      QVERIFY(threw);
    }
    QCOMPARE(read_all(path), mine);
    QVERIFY(leftovers(env->config_dir(), "*.tmp").isEmpty());
    QVERIFY(leftovers(env->config_dir(), "*.corrupt-*").isEmpty());

    // A load that fails later keeps what is in memory; other files are not held.
    _FileConfig other(env->config_dir() + "/macro_config.json");
    other.set("mac_label_0", "Play");
    {
      test::UnreadableFile locked(other.path());
      QVERIFY(locked.ok());
      other.load();
    }
    QCOMPARE(other.get("mac_label_0"), Json("Play"));
    QCOMPARE(_read_json_file(env->config_dir() + "/missing.json").is_null(), true);
    QCOMPARE(_held_files().size(), 2);
  }

  // Every store writer goes through the one atomic write: a store kept elsewhere through a
  // link keeps getting the changes, and a rewritten file keeps what the user gave it.
  void writes_keep_links_mode_and_owner_data() {
    QTest::addColumn<QString>("setup");
    QTest::newRow("symlinked store") << "link";
    QTest::newRow("link to a link, relative") << "chain";
    QTest::newRow("link to a file not yet made") << "dangling";
    QTest::newRow("mode kept") << "mode";
    QTest::newRow("owner kept") << "owner";
    QTest::newRow("new file follows the umask") << "umask";
  }
  void writes_keep_links_mode_and_owner() {
    QFETCH(QString, setup);
    const QString dir = env->config_dir();
    const QString path = dir + "/slider_config.json";
    const QString dotfiles = env->home() + "/dotfiles";
    QDir().mkpath(dir);
    QDir().mkpath(dotfiles);
    const QString real = dotfiles + "/slider.json";
    const QByteArray p = QFile::encodeName(path), r = QFile::encodeName(real);
    mode_t expected_mode = 0;
    uid_t expected_uid = ::geteuid();
    const mode_t old_mask = ::umask(022);
    struct Mask {
      mode_t m;
      ~Mask() { ::umask(m); }
    } restore_mask{old_mask};
    if (setup == "link") {
      write_all(real, "{}");
      QCOMPARE(::symlink(r.constData(), p.constData()), 0);
    } else if (setup == "chain") {
      write_all(real, "{}");
      QCOMPARE(::symlink("../../../dotfiles/slider.json", QFile::encodeName(dir + "/middle.json").constData()), 0);
      QCOMPARE(::symlink("middle.json", p.constData()), 0);
    } else if (setup == "dangling") {
      QCOMPARE(::symlink(r.constData(), p.constData()), 0);
    } else if (setup == "mode") {
      write_all(path, "{}");
      QCOMPARE(::chmod(p.constData(), 0640), 0);
      expected_mode = 0640;
    } else if (setup == "owner") {
      if (::geteuid() != 0) OSTREL_SKIP_OUTSIDE_CI("needs root to give the file another owner");
      write_all(path, "{}");
      expected_uid = 65533;
      QCOMPARE(::chown(p.constData(), expected_uid, expected_uid), 0);
      QCOMPARE(::chmod(p.constData(), 0644), 0);
      expected_mode = 0644;
    } else if (setup == "umask") {
      ::umask(027);
      expected_mode = 0640;
    }

    _FileConfig cfg(path);
    cfg.load();
    cfg.set("ch_label_0", "Game");
    cfg.set("ch_label_1", "Chat");  // a second write: nothing above may hold for the first only

    const QByteArray written = "{\n  \"ch_label_0\": \"Game\",\n  \"ch_label_1\": \"Chat\"\n}";
    QCOMPARE(read_all(path), written);
    if (setup == "link" || setup == "chain" || setup == "dangling") {
      QVERIFY2(QFileInfo(path).isSymLink(), "the link was replaced by a file");
      QCOMPARE(read_all(real), written);
      QVERIFY(leftovers(dotfiles, "*.tmp").isEmpty());
    }
    if (expected_mode) {
      struct stat st {};
      QCOMPARE(::stat(p.constData(), &st), 0);
      QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(expected_mode, 8));
      QCOMPARE(st.st_uid, expected_uid);
    }
    QVERIFY(leftovers(dir, "*.tmp").isEmpty());
  }

  // A reload reads the file under the store's lock (a `set` landing meanwhile is never undone)
  // and keeps the changes whose save failed: they are newer than the file.
  void reload_keeps_concurrent_and_unsaved_changes() {
    _FileConfig cfg(env->config_dir() + "/macro_config.json");
    cfg.set("mac_label_0", "Play");
    std::atomic<bool> stop{false};
    std::thread reloader([&] {
      while (!stop) cfg.load();
    });
    for (int i = 0; i < 300; ++i) cfg.set("plugin_k_" + std::to_string(i), i);
    stop = true;
    reloader.join();
    int kept = 0;
    for (int i = 0; i < 300; ++i) kept += cfg.contains("plugin_k_" + std::to_string(i)) ? 1 : 0;
    QCOMPARE(kept, 300);

    // A folder that cannot be written to (root too, its override dropped): the saves fail, a
    // reload keeps the unsaved value and the unsaved removal over what the file holds.
    const QString folder = env->home() + "/readonly";
    const QString path = folder + "/store.json";
    write_all(path, "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
    _FileConfig other(path);
    other.load();
    {
      test::UnreadableFile locked(folder);  // drops root's override for this thread
      QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
      QVERIFY_EXCEPTION_THROWN(other.set("a", "changed"), std::exception);
      QVERIFY_EXCEPTION_THROWN(other.delete_many({"b"}), std::exception);
      other.load();
      QCOMPARE(other.get("a"), Json("changed"));
      QVERIFY(!other.contains("b"));
      QCOMPARE(_write_failures().size(), 1);
      QCOMPARE(_write_failures().first().detail, QStringLiteral("permission denied"));
    }
    QCOMPARE(read_all(path), QByteArray("{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}"));
    other.save();  // the first save that can be written writes both, and the window hears of it
    QCOMPARE(read_all(path), QByteArray("{\n  \"a\": \"changed\"\n}"));
    QVERIFY(_write_failures().isEmpty());
  }

  // What a write killed half-way leaves is swept at start: exactly the names the writes make,
  // and nothing of the user's that merely looks like them.
  void stale_temporary_files_are_swept() {
    const QString dir = env->config_dir();
    const QStringList stale = {"profiles.json.ostrel-Ab12Cd.tmp", "slider_config.json.ostrel-zzzzzz.tmp",
                               ".hidden.json.ostrel-q1w2e3.tmp"};
    const QStringList kept = {"notes.tmp", "profiles.json", "my.json.abc.tmp", "a.json.ostrel-Ab12Cd.tmp.bak",
                              // a user's files of the old look: six letters between points
                              "notes.backup.tmp", "profiles.json.Ab12Cd.tmp", "photo.ostrel-Ab12Cd.tmp"};
    for (const QString& n : stale + kept) write_all(dir + "/" + n, "x");
    QDir().mkpath(dir + "/macros");
    write_all(dir + "/macros/m1.json.ostrel-aaaaaa.tmp", "x");
    QCOMPARE(_sweep_stale_temporary_files(dir), stale.size());
    const QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(QSet<QString>(left.begin(), left.end()), QSet<QString>(kept.begin(), kept.end()));
    QVERIFY(QFile::exists(dir + "/macros/m1.json.ostrel-aaaaaa.tmp"));  // its own folder is swept on its own
  }

  // A store is read in steps linear in its keys, up to the bound of keys it keeps; beyond the
  // bound the first keys are kept, the rest left out and logged, and the whole file is copied
  // aside untouched before the shorter store is written back. profiles.json likewise, by its
  // own bound of profiles, and each profile operation that reads it again copies nothing more.
  void long_stores_are_read_to_their_bound() {
    struct Row {
      const char* file;
      size_t items;
      bool list;
      size_t kept;
    } rows[] = {
        {"slider_config.json", 100000, false, 100000},
        {"macro_config.json", 1000000, false, kConfigMaxItems},
        {"profiles.json", 1000000, true, kMaxProfiles},
    };
    for (const Row& r : rows) {
      const QString path = env->config_dir() + "/" + r.file;
      QByteArray text = r.list ? "[" : "{";
      text.reserve(static_cast<int>(r.items * 40));
      for (size_t i = 0; i < r.items; ++i) {
        if (i) text += ",";
        const QByteArray n = QByteArray::number(qulonglong(i));
        text += r.list ? "\n  {\"name\": \"P" + n + "\"}" : "\n  \"plugin_x_key_" + n + "\": \"v" + n + "\"";
      }
      text += r.list ? "\n]" : "\n}";
      write_all(path, text);
      test::LogCapture logs;
      const unsigned long long probes = json_key_probes();
      size_t kept = 0;
      unsigned long long spent = 0;
      QString first, last;
      if (r.list) {
        std::size_t left_out = 0;
        const Json doc = _read_profiles_file(path, nullptr, &left_out);
        spent = json_key_probes() - probes;
        kept = doc.size();
        first = json_text(doc.front(), "name");
        last = json_text(doc.back(), "name");
        QCOMPARE(left_out, r.items - r.kept);
        // Read again as it stands: nothing more is copied.
        QCOMPARE(_read_profiles_file(path).size(), r.kept);
      } else {
        _FileConfig cfg(path, _is_slider_store_own_key);  // the program's own key set below fits beside the bound
        cfg.load();
        spent = json_key_probes() - probes;
        const std::vector<std::string> keys = cfg.keys();
        kept = keys.size();
        first = to_q(keys.front());
        last = to_q(keys.back());
        QCOMPARE(cfg.get_str("plugin_x_key_" + std::to_string(r.kept - 1)), QString("v%1").arg(r.kept - 1));
        // Written back at once with what was read: the next start reads it within its bound.
        QCOMPARE(Json::parse(read_all(path).toStdString()).size(), r.kept);
        cfg.set("ch_label_0", "Game");
        QCOMPARE(Json::parse(read_all(path).toStdString()).size(), r.kept + 1);
      }
      const QString row = QStringLiteral("%1 of %2").arg(r.file).arg(r.items);
      QVERIFY2(kept == r.kept, qPrintable(row + ": " + QString::number(kept)));
      QVERIFY2(first.endsWith("0") && last.endsWith(QString::number(r.kept - 1)), qPrintable(row + ": " + last));
      // Steps in proportion to the keys read (a scan for each new key would take n / 2 each).
      QVERIFY2(spent <= 4 * r.items, qPrintable(row + QStringLiteral(": %1 probes").arg(spent)));
      const QStringList aside = leftovers(env->config_dir(), QString(r.file) + ".overlong-*");
      if (r.kept == r.items) {
        QVERIFY2(aside.isEmpty() && _files_kept_aside().isEmpty(), qPrintable(row));
        continue;
      }
      QVERIFY2(aside.size() == 1, qPrintable(row + ": " + aside.join(", ")));
      QVERIFY2(read_all(env->config_dir() + "/" + aside.first()) == text, qPrintable(row));
      QVERIFY2(logs.contains(QStringLiteral("holds more than Ostrel Control reads: %1 %2 read, %3 left out")
                                 .arg(r.kept)
                                 .arg(r.list ? "profiles" : "keys")
                                 .arg(r.items - r.kept)),
               qPrintable(logs.messages().join("\n")));
      QVERIFY2(!_files_kept_aside().isEmpty() &&
                   _files_kept_aside().last().detail == env->config_dir() + "/" + aside.first(),
               qPrintable(row));
      // The same file found again (a later start over a file nothing wrote back): the copy
      // kept before is the one named, no second copy is made.
      write_all(path, text);
      if (r.list) {
        QCOMPARE(_read_profiles_file(path).size(), r.kept);
      } else {
        _FileConfig again(path);
        again.load();
      }
      QCOMPARE(leftovers(env->config_dir(), QString(r.file) + ".overlong-*"), aside);
      QVERIFY2(logs.contains(QStringLiteral("was kept as %1 already").arg(env->config_dir() + "/" + aside.first())),
               qPrintable(row));
      QFile::remove(env->config_dir() + "/" + aside.first());
    }
  }

  // The count bound protects a reader from a file others wrote; what the program writes
  // itself is read back whole at every later start. A store over the bound is copied aside
  // once and written back with what was read; the program's own keys (slots, channels) then
  // go in beside the others and stay, wherever a file puts them; one more other key (a
  // plugin's setting) at the bound is refused, told like a failed write, and writes nothing.
  void a_store_reads_back_what_the_program_wrote() {
    struct Row {
      const char* file;
      _FileConfig& (*store)();
      const char* own_tail;  // an own key the outside file holds after all its others
    } rows[] = {
        {"macro_config.json", &_mac_cfg, "mac_label_5"},
        {"slider_config.json", &_sl_cfg, "ch_label_2"},
    };
    for (const Row& r : rows) {
      env.reset();  // a fresh configuration for each store
      env = std::make_unique<test::TestEnv>();
      const QString path = env->config_dir() + "/" + r.file;
      const size_t outside = kConfigMaxItems + 3;
      QByteArray text = "{";
      text.reserve(static_cast<int>(outside * 32));
      for (size_t i = 0; i < outside; ++i) text += "\n  \"plugin_x_key_" + QByteArray::number(qulonglong(i)) + "\": \"v\",";
      text += QByteArray("\n  \"") + r.own_tail + "\": \"Mine\"\n}";
      write_all(path, text);
      r.store().load();
      QCOMPARE(leftovers(env->config_dir(), QString(r.file) + ".overlong-*").size(), 1);
      QCOMPARE(r.store().get_str(r.own_tail), QStringLiteral("Mine"));

      // Every key the program writes there, set over the store read to its bound.
      Json own = Json::object();
      for (int g = 0; g < 24; ++g)
        for (const char* f : {"mac_label_", "mac_action_", "mac_color_", "mac_icon_"})
          own[f + std::to_string(g)] = "slot " + std::to_string(g);
      own["defaults_seeded"] = "true";
      for (int i = 0; i < 4; ++i)
        for (const char* f : {"ch_mode_", "ch_label_", "ch_color_", "ch_icon_", "ch_app_", "sys_target_",
                              "dev_device_id_", "midi_port_", "midi_ch_", "midi_cc_", "ha_entity_", "ha_control_",
                              "discord_user_"})
          own[f + std::to_string(i)] = "channel " + std::to_string(i);
      Json mine = Json::object();
      for (auto it = own.begin(); it != own.end(); ++it)
        if (r.store == &_mac_cfg ? _is_macro_store_own_key(it.key()) : _is_slider_store_own_key(it.key()))
          mine[it.key()] = it.value();
      QCOMPARE(mine.size(), r.store == &_mac_cfg ? size_t(97) : size_t(52));
      r.store().set_many(mine);
      const QByteArray written = read_all(path);

      // One more key of another kind at the bound: refused, told, nothing written.
      QString why;
      try {
        r.store().set("plugin_x_new_key", "v");
      } catch (const FileWriteError& e) {
        why = e.reason();
      }
      QVERIFY2(why.contains(QStringLiteral("already holds 100,000 settings")) && why.contains("Remove"), qPrintable(why));
      QVERIFY(!r.store().contains("plugin_x_new_key"));
      QCOMPARE(read_all(path), written);
      QVERIFY(!_write_failures().isEmpty() && _write_failures().last().detail == why);
      // A change to a key it holds is no new key.
      r.store().set("plugin_x_key_7", "w");

      // Two later starts read it whole: every own key, no key cut, no copy made again.
      for (int start = 0; start < 2; ++start) {
        const QByteArray before = read_all(path);
        _reset_stores_for_tests();
        r.store().load();
        QCOMPARE(read_all(path), before);
        const Json doc = r.store().snapshot();
        QCOMPARE(doc.size(), kConfigMaxItems + mine.size());
        for (auto it = mine.begin(); it != mine.end(); ++it)
          QVERIFY2(doc.contains(it.key()) && doc[it.key()] == it.value(), it.key().c_str());
        QCOMPARE(r.store().get_str("plugin_x_key_7"), QStringLiteral("w"));
      }
      QCOMPARE(leftovers(env->config_dir(), QString(r.file) + ".overlong-*").size(), 1);
    }
  }

  // The parse's budget holds for what the program writes as well: a change that a read would
  // leave out is refused whole (the document and the file as they were), the other keys never
  // take the room the program's own keys are sure of, and what was taken is read back whole.
  // A file written elsewhere that fills the budget is kept aside once and made to leave that
  // room, so the program's own keys fit from then on.
  void a_store_holds_its_writes_within_the_budget() {
    const auto list_of = [](size_t n) {
      Json a = Json::array();
      for (size_t i = 0; i < n; ++i) a.push_back(1);
      return a;
    };
    const auto refused = [](const std::function<void()>& write) {
      try {
        write();
      } catch (const FileWriteError& e) {
        return e.reason();
      }
      return QString();
    };
    const size_t others_room = kJsonMaxValues - kStoreOwnValues;
    const QString path = env->config_dir() + "/slider_config.json";

    QVERIFY(refused([&] { _sl_set("plugin_x_list", list_of(others_room)); }).contains("would hold more than"));
    QVERIFY(!QFile::exists(path) && !_sl_cfg().contains("plugin_x_list"));
    _sl_set("plugin_x_list", list_of(others_room - 1000));
    _sl_set("ch_app_0", list_of(kStoreOwnValues + 500));  // own keys take more room once there is some
    const QByteArray written = read_all(path);
    QVERIFY(refused([&] { _sl_set_many(Json{{"ch_app_1", list_of(1000)}, {"ch_label_1", "Game"}}); })
                .contains("would hold more than"));
    QVERIFY(!_sl_cfg().contains("ch_label_1"));
    QCOMPARE(read_all(path), written);
    _reset_stores_for_tests();
    _sl_load();
    QCOMPARE(_sl_get("plugin_x_list").size(), others_room - 1000);
    QCOMPARE(_sl_get("ch_app_0").size(), kStoreOwnValues + 500);
    QVERIFY(leftovers(env->config_dir(), "slider_config.json.overlong-*").isEmpty());

    // Written elsewhere: ten lists that fill the budget, then a channel key.
    Json outside = Json::object();
    for (int i = 0; i < 10; ++i) outside["plugin_y_list_" + std::to_string(i)] = list_of(kJsonMaxValues / 10 - 2);
    outside["ch_label_3"] = "Mine";
    write_all(path, QByteArray::fromStdString(json_dump_pretty(outside)));
    _reset_stores_for_tests();
    _sl_load();
    QCOMPARE(leftovers(env->config_dir(), "slider_config.json.overlong-*").size(), 1);
    _sl_set("ch_app_2", list_of(kStoreOwnValues / 2));
    _reset_stores_for_tests();
    _sl_load();
    QCOMPARE(_sl_get("ch_app_2").size(), kStoreOwnValues / 2);
    QCOMPARE(leftovers(env->config_dir(), "slider_config.json.overlong-*").size(), 1);
  }

  void validated_profiles_keeps_objects_only() {
    const Json raw = Json::parse(R"([{"name":"Default"}, 3, "x", {"name":"Game"}])");
    const auto out = _validated_profiles(raw);
    QCOMPARE(out.size(), size_t(2));
    QCOMPARE(out[1]["name"], Json("Game"));
    QVERIFY(_validated_profiles(Json::parse(R"({"name":"Default"})")).empty());
    QVERIFY(_validated_profiles(Json()).empty());
  }

  void process_stores_live_in_config_folder() {
    _sl_set("ch_mode_0", "master");
    QCOMPARE(_sl_cfg().path(), env->config_dir() + "/slider_config.json");
    QCOMPARE(_mac_cfg().path(), env->config_dir() + "/macro_config.json");
    QCOMPARE(_sl_get("ch_mode_0"), Json("master"));
  }

 private:
  std::unique_ptr<test::TestEnv> env;
};

OSTREL_QTEST_CORE_MAIN(TestFileConfig)
#include "test_file_config.moc"
