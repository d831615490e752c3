/*
 * Reads which music source is chosen, with Spotify for any missing or unknown value, and registers
 * the record pointer so that queued signals can carry it.
 */
#include "feeds/now_playing_record.h"

#include <QSettings>

namespace ostrel {

QString _music_source(QSettings* settings) {
  if (settings &&
      settings->value(QStringLiteral("widget_music_source")).toString().compare(QLatin1String("smtc"), Qt::CaseInsensitive) == 0)
    return QStringLiteral("smtc");
  return QStringLiteral("spotify");
}

void register_now_playing_types() {
  static const int id = qRegisterMetaType<ostrel::NowPlaying>("ostrel::NowPlaying");
  (void)id;
}

}  // namespace ostrel
