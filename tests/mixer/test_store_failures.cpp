// The stores' writers on a disk that is full or read-only, as a small tmpfs mounted over the
// configuration folder makes it: the file keeps what it held, the window says which file and
// why, an editor keeps its edits on screen, and a macro's file is removed only once the store
// no longer names it. Screenshots of what the window shows, in both themes.
//
// The program has a main of its own: before any thread starts it enters a mount namespace of
// its own (and, when not root, a user namespace that lets it mount there), so what it mounts
// is seen by it alone and goes when it ends.
#include "core/file_config.h"
#include "core/file_notices.h"
#include "core/secret_keeper.h"
#include "core/paths.h"
#include "core/single_instance.h"
#include "macros/macro_config_manager.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/macro_edit_panel.h"
#include "mixer/save_profile_dialog.h"
#include "mixer/mixer_page.h"
#include "mixer/slider_edit_panel.h"
#include "mixer_fixture.h"
#include "support/memory_credential_store.h"
#include "support/message_box_answerer.h"
#include "support/modal_dialogs.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "ui/fa_icon.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

using namespace ostrel;
using namespace ostrel::test;

namespace {

QString g_namespace_error;  // why this process has no mount namespace of its own, if it has none

bool write_proc_file(const char* path, const QByteArray& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
  ::close(fd);
  return ok;
}

// Must run while the process has one thread.
void enter_private_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int flags = CLONE_NEWNS;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) {
    g_namespace_error = QStringLiteral("unshare: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
  if (uid != 0) {
    write_proc_file("/proc/self/setgroups", "deny");
    if (!write_proc_file("/proc/self/uid_map", QByteArray("0 ") + QByteArray::number(uid) + " 1") ||
        !write_proc_file("/proc/self/gid_map", QByteArray("0 ") + QByteArray::number(gid) + " 1")) {
      g_namespace_error = QStringLiteral("cannot map the user into its namespace");
      return;
    }
  }
  // Nothing mounted here travels back to the machine's own mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    g_namespace_error = QStringLiteral("mount --make-rprivate /: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
}

// A small tmpfs over a folder, filled to the last block or made read-only on demand.
class SmallDisk {
 public:
  bool mount(const QString& dir) {
    if (!g_namespace_error.isEmpty()) {
      _error = g_namespace_error;
      return false;
    }
    _dir = dir;
    QDir().mkpath(dir);
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0755") != 0) {
      _error = QStringLiteral("mount -t tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
      return false;
    }
    return true;
  }
  QString error() const { return _error; }

  // Takes every free block: what exists stays readable, no write of data fits.
  void fill() {
    QFile filler(_dir + QStringLiteral("/.filler"));
    filler.open(QIODevice::WriteOnly | QIODevice::Append);
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();
    // The last partial block, byte by byte.
    const int fd = ::open(QFile::encodeName(filler.fileName()).constData(), O_WRONLY | O_APPEND);
    while (fd >= 0 && ::write(fd, "x", 1) == 1) {
    }
    if (fd >= 0) ::close(fd);
  }
  void free() { QFile::remove(_dir + QStringLiteral("/.filler")); }

  bool read_only(bool on) {
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0);
    return ::mount("tmpfs", QFile::encodeName(_dir).constData(), "tmpfs", flags, "size=512k,mode=0755") == 0;
  }

  ~SmallDisk() {
    if (!_dir.isEmpty()) ::umount2(QFile::encodeName(_dir).constData(), MNT_DETACH);
  }

 private:
  QString _dir;
  QString _error;
};

Json sample_profiles() {
  return Json::parse(R"([
    {"name": "Default", "sliders": [], "macros": []},
    {"name": "Music",
     "sliders": [{"label": "Tunes", "mode": "apps", "app": ["spotify"], "value": 30},
                 {"label": "Chat", "mode": "apps", "app": ["discord"], "value": 40}],
     "macros": [{"label": "Play", "action": "macro:m1", "color": "#112233", "icon": ""}]}
  ])");
}

QByteArray bytes_of(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Saves a picture of the next message box that opens, then closes it with OK.
class BoxShot : public QObject {
 public:
  explicit BoxShot(QString file) : _file(std::move(file)) {
    _timer.setInterval(50);
    connect(&_timer, &QTimer::timeout, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      _timer.stop();
      taken = settled_for_picture(box) && box->grab().toImage().save(_file);
      box->button(QMessageBox::Ok)->click();
    });
    _timer.start();
  }
  bool taken = false;

 private:
  QString _file;
  QTimer _timer;
};

bool has_toast(const MixerPage& page, const QString& label) {
  return std::any_of(page.toasts().begin(), page.toasts().end(), [&](const ToastEntry& t) { return t.label == label; });
}

}  // namespace

class TestStoreFailures : public QObject {
  Q_OBJECT

  std::unique_ptr<QSettings> _s;
  std::unique_ptr<SmallDisk> _disk;
  std::unique_ptr<MacroConfigManager> _macros;

  std::unique_ptr<MixerPage> music_page() {
    auto page = std::make_unique<MixerPage>(_s.get(), nullptr, nullptr, _macros.get());
    page->profiles()._load_profiles();
    page->on_pc_profile_select(QStringLiteral("Music"));
    return page;
  }

  // The page on screen in the theme in force; null when it could not be shown.
  std::unique_ptr<MixerPage> shown_music_page() {
    auto page = music_page();
    page->refresh_theme();
    page->resize(1060, 640);
    page->show();
    if (!ostrel::test::window_exposed(page.get())) return nullptr;
    return page;
  }
  // The same with the App Profiles page shown and its list built from the file.
  std::unique_ptr<MixerPage> shown_profiles_page() {
    auto page = shown_music_page();
    if (!page) return nullptr;
    page->_show_profiles_detail();
    const bool built = ostrel::test::wait_until(
        [&] { return !page->profile_list_building() && page->profiles_list()->count() == 2; }, 5000);
    return built ? std::move(page) : nullptr;
  }

  // Puts the disk in the row's state; false (with the test failed or skipped) when it cannot.
  bool break_disk(const QString& how) {
    if (how == QLatin1String("full")) {
      _disk->fill();
      return true;
    }
    if (!_disk->read_only(true)) {
      qWarning("cannot remount read-only: %s", std::strerror(errno));
      return false;
    }
    return true;
  }
  void mend_disk(const QString& how) {
    if (how == QLatin1String("full")) {
      _disk->free();
    } else {
      _disk->read_only(false);
    }
  }

 private slots:
  void initTestCase() {
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    _load_icon_fonts();
    _disk = std::make_unique<SmallDisk>();
    if (!_disk->mount(CONFIG_DIR())) {
      const QString why = QStringLiteral("no small disk to fill (%1)").arg(_disk->error());
      _disk.reset();
      OSTREL_SKIP_OUTSIDE_CI(qPrintable(why));
    }
  }
  void init() {
    fresh_stores();
    const QString ini = QDir(CONFIG_ROOT()).filePath(QStringLiteral("failures.ini"));
    QFile::remove(ini);
    _s = std::make_unique<QSettings>(ini, QSettings::IniFormat);
    _s->setValue(QStringLiteral("profile_overlay_enabled"), QStringLiteral("false"));
    write_profiles(sample_profiles());
    _macros = std::make_unique<MacroConfigManager>();
    MacroRecord m1 = {{"id", "m1"}, {"name", "Play it"}, {"steps", Json::array({Json{{"type", "delay"}, {"duration_ms", 1}}})}};
    _macros->save_macro(m1);
  }
  void cleanup() {
    if (_disk) {
      _disk->read_only(false);
      _disk->free();
    }
    _s.reset();
  }

  void writers_on_a_broken_disk_data() {
    QTest::addColumn<QString>("disk");    // "full" or "read-only"
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QString>("reason");
    for (const char* writer :
         {"autosave", "channel editor", "slot editor", "macro builder", "quick delete", "save profile", "edit link"})
      QTest::newRow(qPrintable(QStringLiteral("full disk, %1").arg(QLatin1String(writer))))
          << "full" << writer << "the disk is full";
    for (const char* writer : {"autosave", "channel editor", "slot editor", "save profile", "edit link"})
      QTest::newRow(qPrintable(QStringLiteral("read-only disk, %1").arg(QLatin1String(writer))))
          << "read-only" << writer << "the disk is read-only";
  }
  void writers_on_a_broken_disk() {
    QFETCH(QString, disk);
    QFETCH(QString, writer);
    QFETCH(QString, reason);
    auto page = music_page();
    const QString profiles = QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json"));
    const QString sliders = _sl_cfg().path();
    const QString slot_store = _mac_cfg().path();
    const QString macro_file = QDir(MACROS_DIR()).filePath(QStringLiteral("m1.json"));
    const QByteArray profiles_before = bytes_of(profiles);
    const QByteArray sliders_before = bytes_of(sliders);
    const QByteArray slot_store_before = bytes_of(slot_store);
    QVERIFY(!slot_store_before.isEmpty());
    MessageBoxAnswerer boxes;
    QVERIFY(break_disk(disk));

    QString failed_file;
    // A profile dialog whose Save the file did not take: it stays open, with what was typed and
    // a line naming why; then it is cancelled.
    const bool profile_dialog = writer == QLatin1String("save profile") || writer == QLatin1String("edit link");
    auto try_profile_dialog = [&](const QString& name, bool expect_open) {
      bool stayed = false;
      QString name_after, note;
      test::when_dialog_opens<SaveProfileDialog>([&](SaveProfileDialog* d) {
        d->_name_edit->setText(name);
        d->_on_save();
        stayed = d->isVisible();
        name_after = d->_name_edit->text();
        note = d->_note->isVisibleTo(d) ? d->_note->text() : QString();
        if (stayed) d->reject();
      });
      if (writer == QLatin1String("save profile")) {
        page->_save_profile();
      } else {
        page->profiles()._load_profiles();
        page->_edit_profile_link(page->profiles_list()->item(1));
      }
      if (expect_open) {
        QVERIFY2(stayed, "the dialog closed as if the profile was saved");
        QCOMPARE(name_after, name);
        QVERIFY2(note.contains(reason), qPrintable(note));
      } else {
        QVERIFY2(!stayed, qPrintable(note));
      }
    };
    if (profile_dialog) {
      try_profile_dialog(QStringLiteral("Gaming"), true);
      if (QTest::currentTestFailed()) return;
      failed_file = profiles;
      QCOMPARE(bytes_of(profiles), profiles_before);
      QTRY_VERIFY_WITH_TIMEOUT(has_toast(*page, QStringLiteral("Not Saved")), 5000);
      page->_explain_write_failures();
    } else if (writer == QLatin1String("autosave")) {
      page->on_cdc_slider(1, 91);
      failed_file = profiles;
      QTRY_VERIFY_WITH_TIMEOUT(has_toast(*page, QStringLiteral("Not Saved")), 5000);
      QCOMPARE(bytes_of(profiles), profiles_before);
      // The toast's message names the file and why.
      page->_explain_write_failures();
    } else if (writer == QLatin1String("channel editor")) {
      page->_edit_slider(0);
      auto* panel = qobject_cast<SliderEditPanel*>(page->slider_editor_panel());
      QVERIFY(panel);
      panel->_label_edit->setText(QStringLiteral("Edited"));
      QVERIFY(!panel->_save());
      failed_file = sliders;
      QCOMPARE(page->slider_editor_panel(), panel);  // still open,
      QCOMPARE(panel->_label_edit->text(), QStringLiteral("Edited"));  // with the edit on screen
      QCOMPARE(bytes_of(sliders), sliders_before);
    } else if (writer == QLatin1String("slot editor")) {
      page->_edit_macro(0);
      auto* panel = qobject_cast<MacroEditPanel*>(page->macro_editor_panel());
      QVERIFY(panel);
      panel->_label_edit->setText(QStringLiteral("Edited"));
      QVERIFY(!panel->_save());
      failed_file = slot_store;
      QCOMPARE(page->macro_editor_panel(), panel);
      QCOMPARE(panel->_label_edit->text(), QStringLiteral("Edited"));
      QCOMPARE(bytes_of(slot_store), slot_store_before);
    } else if (writer == QLatin1String("macro builder")) {
      MacroConfigManager mgr;
      MacroBuilderPanel builder(mgr.load_macro(QStringLiteral("m1")), &mgr);
      builder._name_edit->setText(QStringLiteral("Renamed"));
      QVERIFY(!builder._save());
      failed_file = macro_file;
      QCOMPARE(builder._name_edit->text(), QStringLiteral("Renamed"));
      QVERIFY(bytes_of(macro_file).contains("Play it"));
    } else if (writer == QLatin1String("quick delete")) {
      page->_delete_macro_quick(0);
      failed_file = slot_store;
      // The store on disk still names the macro: its file must still be there.
      QCOMPARE(bytes_of(slot_store), slot_store_before);
      QVERIFY2(QFile::exists(macro_file), "the macro's file went before the store stopped naming it");
      QTRY_VERIFY_WITH_TIMEOUT(has_toast(*page, QStringLiteral("Not Saved")), 5000);
      page->_explain_write_failures();
    }
    // Every way: a message that names the file and why.
    QVERIFY2(!boxes.seen.isEmpty(), "nothing told the user");
    const MessageBoxAnswerer::Seen told = boxes.seen.last();
    QCOMPARE(told.title, QStringLiteral("Not Saved"));
    QVERIFY2(told.text.contains(failed_file) && told.text.contains(reason), qPrintable(told.text));
    QTRY_VERIFY_WITH_TIMEOUT(has_toast(*page, QStringLiteral("Not Saved")), 5000);

    // Once the disk takes writes again, the next save goes through and the toast goes.
    mend_disk(disk);
    if (profile_dialog) {
      try_profile_dialog(QStringLiteral("Gaming"), false);
      if (QTest::currentTestFailed()) return;
      QVERIFY(bytes_of(profiles).contains("Gaming"));
    } else if (writer == QLatin1String("autosave")) {
      page->on_cdc_slider(1, 92);
      QTRY_COMPARE_WITH_TIMEOUT(read_profiles()[1]["sliders"][1]["value"], Json(92), 5000);
    } else if (writer == QLatin1String("channel editor")) {
      QVERIFY(qobject_cast<SliderEditPanel*>(page->slider_editor_panel())->_save());
      QVERIFY(!page->slider_editor_panel());
      QVERIFY(bytes_of(sliders).contains("Edited"));
    } else if (writer == QLatin1String("slot editor")) {
      QVERIFY(qobject_cast<MacroEditPanel*>(page->macro_editor_panel())->_save());
      QVERIFY(bytes_of(slot_store).contains("Edited"));
    } else if (writer == QLatin1String("macro builder")) {
      MacroConfigManager mgr;
      MacroRecord again = *mgr.load_macro(QStringLiteral("m1"));
      mgr.save_macro(again);
    } else if (writer == QLatin1String("quick delete")) {
      QCOMPARE(_mac_get("mac_action_0"), Json("macro:m1"));  // the failed delete changed nothing
      page->_delete_macro_quick(0);
      QCOMPARE(_mac_get("mac_action_0"), Json("none"));
      QVERIFY(!bytes_of(slot_store).contains("macro:m1"));
      QVERIFY(!QFile::exists(macro_file));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!has_toast(*page, QStringLiteral("Not Saved")), 5000);
  }

  // An Update or Delete of the profile panel that the file does not take is told on the panel,
  // where it was asked; the list shows what the file holds (a profile that was not deleted is
  // still listed), and the "Not Saved" message does not say that the change stays in effect.
  void a_failed_profile_change_is_told_on_the_panel_data() {
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("note");
    for (const char* disk : {"full", "read-only"}) {
      const QString why = QLatin1String(disk) == QLatin1String("full") ? QStringLiteral("the disk is full")
                                                                       : QStringLiteral("the disk is read-only");
      QTest::newRow(qPrintable(QStringLiteral("%1, update").arg(QLatin1String(disk))))
          << disk << "update"
          << QStringLiteral("Could not update \u201CMusic\u201D: %1. profiles.json keeps it as it was.").arg(why);
      QTest::newRow(qPrintable(QStringLiteral("%1, delete").arg(QLatin1String(disk))))
          << disk << "delete" << QStringLiteral("Could not delete \u201CMusic\u201D: %1. It stays in profiles.json.").arg(why);
    }
  }
  void a_failed_profile_change_is_told_on_the_panel() {
    QFETCH(QString, disk);
    QFETCH(QString, action);
    QFETCH(QString, note);
    auto page = shown_profiles_page();
    QVERIFY(page);
    const QString profiles = QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json"));
    const QByteArray before = bytes_of(profiles);
    MessageBoxAnswerer boxes;
    QVERIFY(break_disk(disk));

    auto act = [&] {
      if (action == QLatin1String("update")) {
        page->_update_profile(page->profiles_list()->item(1));
      } else {
        page->profiles_list()->setCurrentRow(1);
        page->_delete_profile();
      }
    };
    act();
    QLabel* told = page->profile_note();
    QVERIFY(told);
    QCOMPARE(told->text(), note);
    QTRY_VERIFY_WITH_TIMEOUT(told->isVisible(), 5000);
    QCOMPARE(bytes_of(profiles), before);
    QTRY_VERIFY_WITH_TIMEOUT(!page->profile_list_building(), 5000);
    QCOMPARE(page->profiles_list()->count(), 2);
    QCOMPARE(page->profiles_list()->item(1)->text(), QStringLiteral("Music"));
    QCOMPARE(page->active_profile_name(), QStringLiteral("Music"));
    QTRY_VERIFY_WITH_TIMEOUT(has_toast(*page, QStringLiteral("Not Saved")), 5000);
    page->_explain_write_failures();
    QVERIFY2(!boxes.seen.isEmpty(), "nothing told the user");
    const QString box = boxes.seen.last().text;
    QVERIFY2(box.contains(profiles) && box.contains(QStringLiteral("were not made")), qPrintable(box));
    QVERIFY2(!box.contains(QStringLiteral("stay in effect")), qPrintable(box));

    // Once the disk takes writes again, the same action goes through and the line goes.
    mend_disk(disk);
    act();
    QVERIFY(told->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(!page->profile_list_building(), 5000);
    if (action == QLatin1String("delete")) {
      QCOMPARE(page->profiles_list()->count(), 1);
      QCOMPARE(page->active_profile_name(), QString());
    } else {
      QVERIFY(bytes_of(profiles) != before);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!has_toast(*page, QStringLiteral("Not Saved")), 5000);
  }

  // An apply from the panel whose channels and buttons the stores do not take is in effect all
  // the same: the panel says so, and the line goes with the next apply that is stored.
  void a_profile_applied_over_a_broken_disk_is_told_on_the_panel() {
    auto page = shown_profiles_page();
    QVERIFY(page);
    QVERIFY(break_disk(QStringLiteral("read-only")));
    page->_on_profile_menu_choice(page->profiles_list()->item(1), QStringLiteral("Apply"));
    QCOMPARE(page->active_profile_name(), QStringLiteral("Music"));
    QCOMPARE(page->profile_note()->text(),
             QStringLiteral("\u201CMusic\u201D is applied, but its channels and buttons could not be saved: the disk is "
                            "read-only. They stay in effect until Ostrel Control quits."));
    QTRY_VERIFY_WITH_TIMEOUT(page->profile_note()->isVisible(), 5000);
    mend_disk(QStringLiteral("read-only"));
    page->_on_profile_menu_choice(page->profiles_list()->item(1), QStringLiteral("Apply"));
    QVERIFY(page->profile_note()->isHidden());
  }

  // The keyring is a store as well: a sign-in the program renewed by itself and the keyring
  // refused is told by the same toast, naming it and why, and goes once a renewal is taken.
  void a_renewed_sign_in_the_keyring_refused_is_told() {
    auto store = std::make_shared<test::MemoryCredentialStore>();
    set_credential_store(store);
    auto page = music_page();
    store->refuse_all = true;
    MessageBoxAnswerer boxes;
    QVERIFY(!_set_secret_for_the_run(QStringLiteral("spotify_access_token"), QStringLiteral("a2"),
                                     QStringLiteral("the Spotify sign-in")));
    QTRY_VERIFY_WITH_TIMEOUT(has_toast(*page, QStringLiteral("Not Saved")), 5000);
    page->_explain_write_failures();
    QVERIFY2(!boxes.seen.isEmpty(), "nothing told the user");
    QCOMPARE(boxes.seen.last().title, QStringLiteral("Not Saved"));
    QVERIFY2(boxes.seen.last().text.contains(QStringLiteral("the Spotify sign-in: ")), qPrintable(boxes.seen.last().text));
    store->refuse_all = false;
    QVERIFY(_set_secret_for_the_run(QStringLiteral("spotify_access_token"), QStringLiteral("a3"),
                                    QStringLiteral("the Spotify sign-in")));
    QTRY_VERIFY_WITH_TIMEOUT(!has_toast(*page, QStringLiteral("Not Saved")), 5000);
    set_credential_store(nullptr);
  }

  // A switch asked for while an editor holds edits that cannot be saved is not applied: the
  // edits stay on screen, the profile stays, and the deck is given the active one back.
  void a_switch_over_edits_that_cannot_be_saved_is_not_applied() {
    auto page = music_page();
    FakeMixerHost host;
    host.state.type = QStringLiteral("R5K");
    page->set_host(&host);
    page->_edit_slider(0);
    auto* panel = qobject_cast<SliderEditPanel*>(page->slider_editor_panel());
    QVERIFY(panel);
    panel->_label_edit->setText(QStringLiteral("Edited"));
    _disk->fill();
    MessageBoxAnswerer boxes;
    boxes.answer_next(QMessageBox::Save);  // save them first, please
    boxes.answer_next(QMessageBox::Ok);    // and the word that it could not be done
    const int resyncs = host.resyncs;
    page->on_pc_profile_select(QStringLiteral("Default"));
    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen[1].title, QStringLiteral("Not Saved"));
    QCOMPARE(page->active_profile_name(), QStringLiteral("Music"));
    QCOMPARE(page->slider_editor_panel(), panel);
    QCOMPARE(panel->_label_edit->text(), QStringLiteral("Edited"));
    QCOMPARE(host.resyncs, resyncs + 1);
    page->set_host(nullptr);
  }

  // A configuration folder that cannot be written to at all: the start goes on without its
  // single-instance lock, and the window says so, once.
  void read_only_configuration_folder_is_told_once() {
    if (!_disk) QSKIP("no mount namespace");
    _reset_file_notices_for_tests();
    const QByteArray root = QFile::encodeName(CONFIG_ROOT());
    for (const QString& lock : QDir(CONFIG_ROOT()).entryList({"*.lock"}, QDir::Files | QDir::Hidden))
      QFile::remove(QDir(CONFIG_ROOT()).filePath(lock));
    QVERIFY2(::mount(root.constData(), root.constData(), nullptr, MS_BIND, nullptr) == 0, std::strerror(errno));
    const bool read_only = ::mount(nullptr, root.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    const int err = errno;
    QVERIFY(_take_single_instance_lock());  // the start goes on
    QVERIFY(_take_single_instance_lock());  // (a second try tells nothing new)
    ::umount2(root.constData(), MNT_DETACH);
    QVERIFY2(read_only, std::strerror(err));
    const FileNotice lock = _instance_lock_missing();
    QVERIFY(lock.path.startsWith(QDir::cleanPath(CONFIG_ROOT()) + "/"));
    QCOMPARE(lock.detail, QStringLiteral("the disk is read-only"));

    auto page = music_page();
    page->resize(1060, 640);
    page->show();
    QVERIFY(ostrel::test::window_exposed(page.get()));
    QTRY_VERIFY_WITH_TIMEOUT(has_toast(*page, QStringLiteral("Not Locked")), 5000);
    QCOMPARE(std::count_if(page->toasts().begin(), page->toasts().end(),
                           [](const ToastEntry& t) { return t.label == QStringLiteral("Not Locked"); }),
             1L);
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    QVERIFY(page->grab().toImage().save(QDir(dir).filePath(QStringLiteral("not_locked_toast.png"))));
    {
      BoxShot shot(QDir(dir).filePath(QStringLiteral("not_locked_message.png")));
      page->_explain_instance_lock();
      QVERIFY(shot.taken);
    }
    QVERIFY(!has_toast(*page, QStringLiteral("Not Locked")));
    // Read once, it does not come back when the page next looks at its notices.
    _note_file_kept_aside(CONFIG_DIR() + "/x.json", CONFIG_DIR() + "/x.json.corrupt-1");
    QTRY_VERIFY_WITH_TIMEOUT(has_toast(*page, QStringLiteral("Files Kept Aside")), 5000);
    QVERIFY(!has_toast(*page, QStringLiteral("Not Locked")));
    _reset_file_notices_for_tests();
  }

  // The panel's line in both themes, as the App Profiles page shows it.
  void screenshots_of_a_failed_profile_delete_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void screenshots_of_a_failed_profile_delete() {
    QFETCH(QString, theme);
    apply_theme(theme);
    auto page = shown_profiles_page();
    QVERIFY(page);
    QVERIFY(break_disk(QStringLiteral("read-only")));
    page->profiles_list()->setCurrentRow(1);
    page->_delete_profile();
    QTRY_VERIFY_WITH_TIMEOUT(page->profile_note()->isVisible(), 5000);
    QVERIFY(settled_for_picture(page.get()));
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    QVERIFY(page->grab().toImage().save(QDir(dir).filePath(QStringLiteral("profile_not_deleted_%1.png").arg(theme))));
    apply_theme(QStringLiteral("dark"));
  }

  // What the window shows for a failed write: the status line's toast and its message.
  void screenshots_of_a_failed_write_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void screenshots_of_a_failed_write() {
    QFETCH(QString, theme);
    apply_theme(theme);
    auto page = shown_music_page();
    QVERIFY(page);
    _disk->fill();
    page->on_cdc_slider(1, 91);
    QTRY_VERIFY_WITH_TIMEOUT(has_toast(*page, QStringLiteral("Not Saved")), 5000);
    QVERIFY(settled_for_picture(page.get()));
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    QVERIFY(page->grab().toImage().save(QDir(dir).filePath(QStringLiteral("not_saved_toast_%1.png").arg(theme))));

    {
      BoxShot shot(QDir(dir).filePath(QStringLiteral("not_saved_message_%1.png").arg(theme)));
      page->_explain_write_failures();
      QVERIFY(shot.taken);
    }
    page->_edit_slider(0);
    auto* panel = qobject_cast<SliderEditPanel*>(page->slider_editor_panel());
    QVERIFY(panel);
    panel->_label_edit->setText(QStringLiteral("Edited"));
    {
      BoxShot shot(QDir(dir).filePath(QStringLiteral("not_saved_editor_%1.png").arg(theme)));
      QVERIFY(!panel->_save());
      QVERIFY(shot.taken);
    }
    apply_theme(QStringLiteral("dark"));
  }
};

// A main of its own: the mount namespace must be entered before the first thread starts.
int main(int argc, char** argv) {
  enter_private_mount_namespace();
  ::ostrel::test::TestEnv env;
  QApplication app(argc, argv);
  app.setAttribute(Qt::AA_Use96Dpi, true);
  ::ostrel::test::use_test_screen();
  TestStoreFailures tc;
  QTEST_SET_MAIN_SOURCE_PATH
  const int rc = QTest::qExec(&tc, argc, argv);
  ::ostrel::test::end_of_program();
  return rc;
}

#include "test_store_failures.moc"
