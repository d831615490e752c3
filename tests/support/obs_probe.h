#pragma once
// What a second OBS client sees, for tests that drive a real OBS Studio. Header-only: the
// test kit does not link the integrations, the tests that use this do.
#include "core/json.h"
#include "integrations/obs/obs_websocket_client.h"

#include <QString>

namespace ostrel::test {

// The program scene's name, or "" when OBS did not answer.
inline QString current_scene(OBSWebSocketClient& c) {
  const auto d = c.request(QStringLiteral("GetCurrentProgramScene"));
  if (!d || !d->contains("responseData")) return QString();
  return to_q((*d)["responseData"].value("currentProgramSceneName", std::string()));
}

}  // namespace ostrel::test
