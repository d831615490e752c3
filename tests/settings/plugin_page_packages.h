#pragma once
// The packages the Plugins page's tests load (with the page and without it), and what they
// read back: a package folder's files, its trust, and the slider modes its plugin registered.
// Header only: each test links the loader and the trust cache itself.
#include "core/plugin_registry.h"
#include "plugins/package_digest.h"
#include "plugins/trust_gate.h"
#include "support/plugin_package_kit.h"

#include <QByteArray>
#include <QFile>
#include <QString>

namespace ostrel::test {

inline QByteArray read_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Trusted as a sign-in's Trust & Load would record it.
inline void trust(const QString& dir) {
  const QString digest = _plugin_package_digest(dir).value();
  TrustCache::update([&](Json& c) { c[digest.toStdString()] = {{"name", "x"}, {"trusted_at", "2024-01-01T00:00:00"}}; });
}

// A plugin with a slider mode "<id>_mode" and one macro action, that leaves "<entry>.unloaded"
// beside its file when unloaded; `extra` is Python appended to the module.
inline QString plugin_source(const QString& id, const QString& name, const QString& version,
                             const QString& extra = {}) {
  return QString(R"(
class P(OstrelPlugin):
    plugin_id = "%1"
    plugin_name = "%2"
    plugin_version = "%3"
    plugin_author = "Tester"
    def get_slider_mode(self):
        return ("%1_mode", "%2")
    def get_macro_actions(self):
        return [("go", "Go")]
    def on_unload(self):
        try:
            open(__file__ + ".unloaded", "a").close()
        except OSError:
            pass
%4
)").arg(id, name, version, extra);
}

// A package whose manifest names it as its class does.
inline void write_pkg(const QString& dir, const QString& id, const QString& name, const QString& version) {
  write_package(dir, id, plugin_source(id, name, version),
                QStringLiteral(R"({"name": "%1", "version": "%2"})").arg(name, version).toStdString());
}

inline bool has_mode(const QString& mode) {
  for (const auto& [id, name] : PluginRegistry::instance().all_slider_modes()) {
    (void)name;
    if (id == mode) return true;
  }
  return false;
}

}  // namespace ostrel::test
