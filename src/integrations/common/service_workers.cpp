/*
 * Stops the integrations' background work at quit in two stages, first the workers and sign-ins,
 * then the cached clients. The result speaks only for the first stage: it is true when all four
 * groups ended in time. Closing a client has no say in it.
 */
#include "integrations/common/service_workers.h"

#include "core/log.h"
#include "integrations/discord/discord_auth_worker.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/discord/discord_voice_worker.h"
#include "integrations/homeassistant/ha_worker.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/printers/printer_client_cache.h"
#include "integrations/spotify/spotify_auth_worker.h"
#include "integrations/spotify/spotify_client.h"

namespace ostrel {

bool _stop_service_workers(int wait_ms) {
  bool ok = _DiscordAuthWorker::_stop_all(wait_ms);
  // The call stands before `&& ok`, so a group that ran late does not keep the next from being
  // stopped. Each group gets the whole `wait_ms`: at 6000 the four budgets add up to 24 seconds.
  ok = _SpotifyAuthWorker::_stop_all(wait_ms) && ok;
  ok = _ha_worker().shutdown(wait_ms) && ok;
  ok = _discord_voice_worker().shutdown(wait_ms) && ok;
  return ok;
}

bool _shutdown_service_clients(int wait_ms) {
  // The workers and sign-ins use the clients: they end first.
  const bool ok = _stop_service_workers(wait_ms);
  // Each close is contained separately, so one that throws does not skip those after it.
  run_contained([] { _close_spotify_client(); }, QStringLiteral("quit: Spotify client"));
  run_contained([] { _close_obs_client(); }, QStringLiteral("quit: OBS client"));
  run_contained([] { _reset_printer_client(); }, QStringLiteral("quit: printer client"));
  run_contained([] { _close_discord_client(); }, QStringLiteral("quit: Discord client"));
  run_contained([] { _reset_ha_client(); }, QStringLiteral("quit: Home Assistant client"));
  return ok;
}

}  // namespace ostrel
