/*
 * Turns a queued volume job into one Discord settings call on the shared client.
 */
#include "integrations/discord/discord_voice_worker.h"

#include "integrations/discord/discord_rpc_client.h"

namespace ostrel {

void _DiscordVoiceWorker::apply(DiscordRPCClient& client, const DiscordVolumeJob& job) {
  // A kind other than these three sends nothing; std::nullopt marks the volume a call does not
  // set.
  if (job.kind == QLatin1String("user"))
    client.set_user_voice_settings(job.user_id, job.volume);
  else if (job.kind == QLatin1String("self_input"))
    client.set_voice_settings(job.volume, std::nullopt);
  else if (job.kind == QLatin1String("self_output"))
    client.set_voice_settings(std::nullopt, job.volume);
}

void _DiscordVoiceWorker::_run_job(const DiscordVolumeJob& job) {
  auto client = _get_discord_client();
  if (!client) return;
  apply(*client, job);
}

_DiscordVoiceWorker& _discord_voice_worker() {
  // Not deleted, so no destructor runs at exit.
  static _DiscordVoiceWorker* w = new _DiscordVoiceWorker();
  return *w;
}

}  // namespace ostrel
