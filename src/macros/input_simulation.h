#pragma once
// Synthetic keyboard and mouse input, timeline replay, sound clips and media keys for macro
// steps. Every function runs on a macro runner thread and blocks it for as long as the input
// takes. Failures of the platform facility (no X11 session, no XTEST) are thrown to the
// runner, which logs the step as failed.
#include "core/json_fwd.h"

#include <QString>
#include <QStringList>

namespace ostrel {

// A KeyCombo as stored in a step: a JSON array of key names (anything else reads as empty).
QStringList _key_combo_from_json(const Json& keys);

void _simulate_key_combo(const QStringList& keys, int hold_ms = 0);
void _key_down(const QStringList& keys);
void _key_up(const QStringList& keys);
void _type_text_chars(const QString& text, int interval_ms = 50);
void _simulate_mouse_click(int x, int y, const QString& button = QStringLiteral("left"), int hold_ms = 0);
void _mouse_down(int x, int y, const QString& button = QStringLiteral("left"));
void _mouse_up(int x, int y, const QString& button = QStringLiteral("left"));
void _replay_raw_timeline(const Json& timeline);
void _play_sound(const QString& path);
void _simulate_media_key(const QString& action);

// Sleeps `ms` milliseconds (fractions allowed); nothing for 0 or less.
void _sleep_ms(double ms);

}  // namespace ostrel
