#include "integrations/common/service_workers.h"

#include "integrations/discord/discord_auth_worker.h"
#include "integrations/discord/discord_voice_worker.h"
#include "integrations/homeassistant/ha_worker.h"

namespace ostrel {

bool _stop_service_workers(int wait_ms) {
  bool ok = _DiscordAuthWorker::_stop_all(wait_ms);
  ok = _ha_worker().shutdown(wait_ms) && ok;
  ok = _discord_voice_worker().shutdown(wait_ms) && ok;
  return ok;
}

}  // namespace ostrel
