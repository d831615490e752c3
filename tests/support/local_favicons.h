#pragma once
// Pages that show service cards fetch missing favicons: in tests that fetch goes to a closed
// loopback port (or a fake server the test names), never to the public favicon service.
#include "core/settings.h"
#include "ui/favicon_cache.h"

#include <QString>

namespace ostrel::test {

inline void keep_favicons_local(const QString& base = QStringLiteral("http://127.0.0.1:9")) {
  ostrel::open_settings()->setValue(QString::fromLatin1(ostrel::FAVICON_SERVICE_KEY), base);
}

}  // namespace ostrel::test
