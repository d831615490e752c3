#pragma once
// The macro steps that act on outside services (Home Assistant, Discord, OBS Studio, Spotify)
// and the free-form HTTP request. Each service step takes the client the executor cached
// before the run and does nothing without one; it never builds a client itself.
#include "macros/macro_step.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace ostrel {

void _execute_ha_step(const MacroStep& step);
void _execute_discord_step(const MacroStep& step);
// The release half of a held push-to-talk or push-to-mute step.
void _execute_discord_release(const MacroStep& step);
// OBS failures (a dead connection, a time-out) are thrown to the runner, which logs them.
void _execute_obs_step(const MacroStep& step);
void _execute_spotify_step(const MacroStep& step);
// One HTTP request; every failure is swallowed and nothing is logged (headers and bodies may
// carry tokens).
void _execute_api_call(const QString& method, const QString& url, const QString& headers_str, const QString& body,
                       double timeout);

// The key presser of Discord's shortcut steps (screen share, camera); tests record instead.
void _set_discord_key_presser(std::function<void(const QStringList&)> presser);

}  // namespace ostrel
