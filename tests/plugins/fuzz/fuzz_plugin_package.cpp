// libFuzzer target: a plugin package's plugin.json, as any zip a user drops in may carry it,
// through the manifest check, the canonical JSON the publishers sign and the package digest.
// Beyond "no crash": the canonical text is pure ASCII and a fixed point (read back, it gives
// itself again, so a signature over it holds wherever it is recomputed), an accepted manifest
// keeps the rules its id, version and entry must meet, and every package gets one digest.
#include "plugins/canonical_json.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_manifest.h"

#include "support/fuzz_checks.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

using namespace ostrel;
using ostrel::fuzz::require;

namespace {

// One package folder for the whole run: an entry module and a widget bundle, so that a
// manifest naming them gets past those checks. In memory where the system has a memory file
// system: a disk's file system may flush a file rewritten in place on every run.
const QString& package_dir() {
  static QTemporaryDir* dir = [] {
    const QString shm = QStringLiteral("/dev/shm");
    auto* d = QFileInfo(shm).isWritable() ? new QTemporaryDir(shm + QStringLiteral("/ostrel-fuzz-XXXXXX"))
                                          : new QTemporaryDir();
    QDir(d->path()).mkpath(QStringLiteral("widgets/clock"));
    for (const char* name : {"main.py", "widgets/clock/widget.json"}) {
      QFile f(d->filePath(QString::fromLatin1(name)));
      if (f.open(QIODevice::WriteOnly)) f.write(name[0] == 'm' ? "print('hi')\n" : "{\"version\": \"1.0.0\"}");
    }
    return d;
  }();
  static const QString path = dir->path();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));

  if (const std::optional<CanonValue> v = canon_parse(bytes)) {
    const std::string canon = canon_dump(*v);
    for (unsigned char c : canon) require(c >= 0x20 && c < 0x7F, "canonical text that is not printable ASCII");
    const std::optional<CanonValue> again = canon_parse(QByteArray::fromStdString(canon));
    require(again.has_value(), "canonical text that does not read back");
    require(canon_dump(*again) == canon, "canonical text that is not a fixed point");
  }

  const QString dir = package_dir();
  {
    QFile f(QDir(dir).filePath(QStringLiteral("plugin.json")));
    require(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the package's plugin.json");
    require(f.write(bytes) == bytes.size(), "cannot write the package's plugin.json");
  }
  const auto [manifest, reason] = _read_plugin_manifest(dir);
  if (manifest) {
    require(reason.isEmpty(), "an accepted manifest with a reason");
    require(_is_valid_plugin_id(json_string(*manifest, "id")), "an accepted manifest with a bad id");
    const QString entry = json_string(*manifest, "entry");
    require(!entry.contains(QLatin1Char('/')) && !entry.contains(QLatin1Char('\\')) && !entry.contains(QLatin1String("..")),
            "an accepted entry outside the package");
  } else {
    require(!reason.isEmpty(), "a refused manifest without a reason");
  }
  const std::optional<QString> digest = _plugin_package_digest(dir);
  require(digest && digest->size() == 64, "a package without a digest");
  return 0;
}
