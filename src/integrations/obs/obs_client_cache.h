#pragma once
// The one OBS client of the process. Called with the settings store, the accessor connects a
// new client when host, port or password changed (a failed connect leaves the cache as it
// was and hands out nothing); called without, it hands out the cached client, connected or
// not. Holders keep a client usable after the cache moved on.
#include "integrations/obs/obs_websocket_client.h"

#include <QSettings>

#include <memory>

namespace ostrel {

std::shared_ptr<OBSWebSocketClient> _get_obs_client(QSettings* settings = nullptr);
// Forgets the cached client and its key without closing it (its holders may still use it).
// Never waits (the OBS form's Save and Forget call it on the window's thread): while another
// caller holds the accessor's lock connecting, what it builds counts as cleared too, and the
// next call with settings connects anew.
void _clear_obs_client();
// Quit: closes the cached client, which ends its socket thread, and forgets it.
void _close_obs_client();

// The stored port as a whole number; false when the stored text is not one.
bool _obs_stored_port(QSettings* settings, int* port);

}  // namespace ostrel
