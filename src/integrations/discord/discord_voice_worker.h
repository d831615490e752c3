#pragma once
// Slider-driven Discord volumes, newest value per slider only. Jobs run on the cached client;
// without one they are dropped.
#include "integrations/common/coalescing_worker.h"

#include <QString>

namespace ostrel {

struct DiscordVolumeJob {
  QString kind;     // "user", "self_input" or "self_output"
  QString user_id;  // for "user"
  double volume = 0;

  static DiscordVolumeJob user(const QString& id, double v) { return {QStringLiteral("user"), id, v}; }
  static DiscordVolumeJob self_input(double v) { return {QStringLiteral("self_input"), QString(), v}; }
  static DiscordVolumeJob self_output(double v) { return {QStringLiteral("self_output"), QString(), v}; }
};

class DiscordRPCClient;

class _DiscordVoiceWorker : public _CoalescingWorker<DiscordVolumeJob> {
 public:
  void submit(int idx, const DiscordVolumeJob& job) { _enqueue(idx, job); }

  // Runs one job on `client` (the cached client in production).
  static void apply(DiscordRPCClient& client, const DiscordVolumeJob& job);

 protected:
  void _run_job(const DiscordVolumeJob& job) override;
};

_DiscordVoiceWorker& _discord_voice_worker();

}  // namespace ostrel
