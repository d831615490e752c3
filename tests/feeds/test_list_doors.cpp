// Lists from services, folders and settings are read no further than their count: what is
// beyond it is left out (and logged where a user would look for it), whatever the answer,
// folder or setting holds. One row per door.
#include "core/file_config.h"
#include "core/icon_files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/settings.h"
#include "device_icons/icon_pack_manifest.h"
#include "feeds/lyric_lines.h"
#include "feeds/playlist_carousel.h"
#include "feeds/spotify_action_worker.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/spotify/spotify_client.h"
#include "macros/macro_config_manager.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <functional>

using namespace ostrel;

namespace {

// Calls item with 0 to n - 1 in order, so element i can carry its own index in its id. Starting
// from an explicit array keeps the result an array even when n is 0.
Json doors_list_of(int n, const std::function<Json(int)>& item) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back(item(i));
  return out;
}

// True only when the file opens and every byte is accepted; a failed write returns -1, which
// matches no size. Existing content is truncated. The parent folder must already exist, since
// QFile does not create it.
bool doors_touch(const QString& path, const QByteArray& bytes = "x") {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

}  // namespace

// Each door is given more entries than its limit, so the expected count can only come from the
// cut. Most inputs are sized from the same constants as the expectations, so a changed limit moves
// both together.
class TestListDoors : public QObject {
  Q_OBJECT
 private slots:
  void answers_are_read_to_their_count() {
    // Each read returns a plain int, which lets doors with different result types share one
    // comparison in the loop below.
    struct Row {
      const char* door;
      std::function<int()> read;
      int expected;
    } rows[] = {
        {"Discord voice users",
         [] {
           return int(_discord_voice_users(Json{{"voice_states", doors_list_of(int(kMaxVoiceUsers) + 100, [](int i) {
                                                   return Json{{"user", {{"id", std::to_string(i)}}}};
                                                 })}})
                          .size());
         },
         int(kMaxVoiceUsers)},
        {"icon packs",
         [] {
           const Json packs = doors_list_of(int(kMaxIconPacks) + 100, [](int i) { return Json{{"id", "p" + std::to_string(i)}}; });
           return int(_parse_icon_packs(QByteArray::fromStdString(packs.dump())).size());
         },
         int(kMaxIconPacks)},
        {"timed lyric lines",
         [] {
           QString text;
           // One line per second, without zero padding: i = 65 gives "[1:5.00] line". The times
           // all differ, so no two lines share a tag.
           for (int i = 0; i < int(kLyricLinesMax) + 1000; ++i)
             text += QStringLiteral("[%1:%2.00] line\n").arg(i / 60).arg(i % 60);
           return int(_parse_lrc(text).size());
         },
         int(kLyricLinesMax)},
        {"time tags of one line",
         [] { return int(_parse_lrc(QString("[00:01.00]").repeated(int(kLyricLinesMax) + 1000) + " la").size()); },
         int(kLyricLinesMax)},
        {"a page of tracks beyond the count asked",
         [] {
           const Json page{{"items", doors_list_of(80, [](int i) {
                              return Json{{"track", {{"name", "t" + std::to_string(i)}, {"uri", "u"}}}};
                            })}};
           // Here the limit is the caller's argument: 80 tracks on the page, 50 asked for.
           return int(SpotifyClient::item_tracks(page, 50).size());
         },
         50},
        {"Spotify devices on the deck's line",
         [] {
           const QString line = _browse_devices_line(
               doors_list_of(int(SpotifyClient::kMaxDevices) + 36,
                             [](int i) { return Json{{"id", "d" + std::to_string(i)}, {"name", "n"}}; }));
           // Takes the number between the first "=" and the first "|", so "NAME=64|rest" gives 64.
           // Text that is not a number gives 0 and fails the row.
           return line.section(QLatin1Char('|'), 0, 0).section(QLatin1Char('='), 1).toInt();
         },
         int(SpotifyClient::kMaxDevices)},
    };
    // A failed check leaves the slot at once, so later rows are not run; the message names the
    // door.
    for (const Row& r : rows) QVERIFY2(r.read() == r.expected, r.door);
  }

  // Folders and settings a user, a pack or a tool may have filled.
  void folders_and_settings_are_read_to_their_count() {
    test::TestEnv env;
    test::LogCapture logs;

    // The macros folder: the first by file name, each read for its id and name.
    const QString macros = env.config_dir() + "/macros";
    QVERIFY(QDir().mkpath(macros));
    const int macro_files = int(kMaxMacroFiles) + 50;
    // Six-digit padding makes name order equal number order: m000002 sorts before m000010, while
    // unpadded m10 would come before m2. The id inside stays unpadded, so m000007.json holds "m7".
    for (int i = 0; i < macro_files; ++i)
      QVERIFY(doors_touch(QStringLiteral("%1/m%2.json").arg(macros).arg(i, 6, 10, QLatin1Char('0')),
                    QStringLiteral("{\"id\": \"m%1\", \"name\": \"M\", \"steps\": []}").arg(i).toUtf8()));
    const auto listed = MacroConfigManager(macros).list_macros();
    QCOMPARE(listed.size(), kMaxMacroFiles);
    // Files 0 to kMaxMacroFiles - 1 are kept, so the last id shows which files were dropped, not
    // just how many.
    QCOMPARE(listed.back().id, QString("m%1").arg(kMaxMacroFiles - 1));
    // The 50 left out is the surplus added to macro_files above; change both together.
    QVERIFY2(logs.contains(QStringLiteral("holds more macros than are read: the first %1 by name are read, 50 left out")
                               .arg(kMaxMacroFiles)),
             qPrintable(logs.messages().join("\n")));

    // The icon library's folder of the user's icons.
    QVERIFY(QDir().mkpath(USER_ICONS_DIR()));
    const int icons = int(kMaxLibraryIcons) + 20;
    for (int i = 0; i < icons; ++i)
      QVERIFY(doors_touch(QStringLiteral("%1/i%2.png").arg(USER_ICONS_DIR()).arg(i, 6, 10, QLatin1Char('0'))));
    int mine = 0;
    // Counts only paths under the user's folder, as the collection may hold icons from elsewhere.
    // The files contain a single "x", so the count cannot depend on decodable images.
    for (const auto& icon : _collect_all_icons()) mine += icon.first.startsWith(USER_ICONS_DIR());
    QCOMPARE(mine, int(kMaxLibraryIcons));

    // The playlist lists of the settings.
    auto settings = open_settings();
    const Json uris = doors_list_of(kCarouselMaxUris + 500, [](int i) { return Json("spotify:playlist:" + std::to_string(i)); });
    // Stored directly as JSON text, over the limit, so the cut has to happen when the order is
    // read back.
    settings->setValue(kCarouselOrderKey, QString::fromStdString(uris.dump()));
    QCOMPARE(_carousel_order_get(*settings).size(), kCarouselMaxUris);
  }
};

OSTREL_QTEST_CORE_MAIN(TestListDoors)
#include "test_list_doors.moc"
