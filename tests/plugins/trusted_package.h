#pragma once
// A package the route tests treat as one the user trusted: written into the plugins folder and
// its digest put in the trusted list, as the window's Trust & Load would.
#include "core/json.h"
#include "plugins/package_digest.h"
#include "plugins/trust_gate.h"
#include "support/plugin_package_kit.h"

#include <QString>

#include <string>

namespace ostrel::test {

inline void trust_package(const QString& dir, const QString& name) {
  const QString digest = _plugin_package_digest(dir).value();
  TrustCache::update([&](Json& c) { c[to_std(digest)] = {{"name", to_std(name)}, {"trusted_at", "2024-01-01T00:00:00"}}; });
}

inline void write_trusted_package(const QString& root, const QString& name, const QString& source,
                                  const std::string& extra = "{}") {
  write_package(root + "/" + name, name, source, extra);
  trust_package(root + "/" + name, name);
}

}  // namespace ostrel::test
