/*
 * Keeps the state that mixer tests share on disk under control and gives the recording backend its
 * clock. fresh_stores() has to run before write_profiles(), because it deletes the files of the
 * config folder. Reading and writing meet in the same profiles.json.
 */
#include "mixer_fixture.h"

#include "core/file_config.h"
#include "core/paths.h"
#include "mixer/midi_output.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <time.h>

namespace ostrel::test {

qint64 RecordingBackend::monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void fresh_stores() {
  QDir dir(CONFIG_DIR());
  dir.mkpath(QStringLiteral("."));
  for (const QString& name : dir.entryList(QDir::Files)) dir.remove(name);
  QDir(MACROS_DIR()).removeRecursively();
  QDir().mkpath(MACROS_DIR());
  // The stores are reset last, after their files are gone.
  _reset_stores_for_tests();
}

Json read_profiles() {
  QFile f(QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json")));
  if (!f.open(QIODevice::ReadOnly)) return Json();
  const Json j = Json::parse(f.readAll().toStdString(), nullptr, false);
  // Malformed text is discarded without an exception and reads as null, like a file that cannot be
  // opened.
  return j.is_discarded() ? Json() : j;
}

void write_profiles(const Json& records) {
  _atomic_json_write(QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json")), records);
}

QString wait_for_midi_port(const QString& suffix, int timeout_ms) {
  QString port;
  wait_until([&] {
    for (const QString& p : _list_midi_output_ports())
      if (p.endsWith(suffix)) port = p;
    return !port.isEmpty();
  }, timeout_ms);
  return port;
}

}  // namespace ostrel::test
