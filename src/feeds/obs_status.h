#pragma once
// OBS Studio as the deck shows it: the OBS widget's one-line status, the OBSMODE page's full
// snapshot and the lines built from them (each written only when it changed), the live audio
// meters, and the small text rules (timecodes, sizes, counts, source kinds, drive labels).
// Pure functions and plain records; the workers that ask OBS are in obs_workers.h.
#include "core/json_fwd.h"

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <map>
#include <optional>

namespace ostrel {

struct ObsWidgetStatus {
  bool streaming = false;
  bool recording = false;
  QString scene;
  QString duration = QStringLiteral("00:00:00");
  int kbps = 0;
  int fps = 0;
  int dropped = 0;
  QString filesize;
};

struct ObsAudioEntry {
  QString name;
  int volume = 0;  // 0-100
  bool muted = false;
  bool operator==(const ObsAudioEntry& o) const { return name == o.name && volume == o.volume && muted == o.muted; }
};

struct ObsSourceEntry {
  QString name;
  bool visible = true;
  QString kind;  // one character
  bool operator==(const ObsSourceEntry& o) const { return name == o.name && visible == o.visible && kind == o.kind; }
};

struct ObsModeSnapshot {
  bool streaming = false, recording = false, paused = false;
  int stream_secs = 0, rec_secs = 0;
  int kbps = 0;
  double dropped_pct = 0.0, fps = 0.0, render_ms = 0.0, cpu = 0.0, mem = 0.0, disk_mb = 0.0;
  qint64 frames = 0, skipped = 0;
  QStringList scenes;
  QString cur_scene;
  QVector<ObsAudioEntry> audio;
  QString rec_size, rec_fmt, abitrate = QStringLiteral("--");
  bool mic_muted = false, vcam = false;
  QStringList trans;
  QString cur_trans, rec_dir, drive;
  int congestion = 0;
  bool reconnecting = false;
  QVector<ObsSourceEntry> sources;
  bool studio = false;
  QString preview_scene;
};

using ObsWidgetRecord = std::optional<ObsWidgetStatus>;  // none: OBS unreachable
using ObsModeRecord = std::optional<ObsModeSnapshot>;
using ObsMeterLevels = QMap<QString, int>;

// Fixed decimals, halves to even.
QString _fixed(double v, int decimals);
// Whole seconds of an "HH:MM:SS.mmm" timecode, held within the range of int; 0 unless it has
// exactly three whole fields.
int _secs(const QString& timecode);
// "HH:MM:SS" of a timecode (what follows the first "." dropped).
QString _timecode_text(const QString& timecode);
// The one-character kind code of a scene item (its isGroup, sourceType and inputKind).
QString _src_kind(const Json& item);
// 12,345 -> "12K", 1,250,000 -> "1.2M".
QString _kfmt(qint64 count);
// The widget's recording size, "" at 0: "1.00 GB", "1 MB", "2 KB".
QString _filesize_text(qint64 bytes);
// The OBSMODE page's recording size: none "", "0 B", "2KB", "1.5MB", "1.00GB".
QString _rec_size_text(std::optional<qint64> bytes);
// "C:", "/home", "/", or "".
QString _drive_label(const QString& folder);
// "mkv" -> "MKV", "fragmented_mp4" -> "MP4", "mpegts" -> "TS", "m3u8" -> "HLS".
QString _rec_format_label(const QString& format);

// A number of an OBS answer, `def` when it has none.
double _obs_num(const Json& obj, const char* key, double def = 0.0);
// A count of an OBS answer (bytes, frames): a whole number, 0 when it has none or a negative.
qint64 _obs_count(const Json& obj, const char* key);

// The OBSMODE page's entry of an audio input from its GetInputMute and GetInputVolume
// answers: the volume multiplier as 0-100 (1.0 when OBS gives none).
ObsAudioEntry _obs_audio_entry(const QString& name, const Json& mute, const Json& volume);

// The OBSMODE page's output states and figures from a round's GetStreamStatus,
// GetRecordStatus and GetStats answers (all but the stream's rate, which needs the rounds
// before).
void _obs_mode_outputs(ObsModeSnapshot& s, const Json& stream, const Json& record, const Json& stats);

// The OBS widget's status from one round of OBS's answers (GetStreamStatus, GetRecordStatus,
// GetCurrentProgramScene, GetStats), measured against the rounds before it: the stream's rate
// since the last round, the recording's size since it started, the frames dropped since
// output began.
class ObsWidgetTally {
 public:
  using Clock = std::chrono::steady_clock;
  ObsWidgetStatus take(const Json& stream, const Json& record, const Json& scene, const Json& stats,
                       Clock::time_point now);

 private:
  qint64 _prev_bytes = 0;
  std::optional<Clock::time_point> _prev_time;
  qint64 _dropped_base = -1;
  bool _was_active = false;
  qint64 _rec_base = 0;
  bool _was_recording = false;
};

// "MULTIOBSDATA=<live>|<rec>|<scene>|<duration>|<kbps>|<fps>|<dropped>|<filesize>".
QString _multi_obs_line(const ObsWidgetRecord& record);

// The OBSMODE page's lines for one record, each compared with the last of its kind written
// since the feed started; the lists the device controls index are kept here too.
class ObsModeLines {
 public:
  QStringList take(const ObsModeRecord& record);
  void clear();  // the feed stopped: everything is written again next time

  std::map<QString, QString> _obs_mode_cache;
  QStringList _obs_scene_list;
  QVector<ObsAudioEntry> _obs_audio_list;
  QStringList _obs_trans_list;
  QVector<ObsSourceEntry> _obs_source_list;
  QString _obs_cur_scene;  // outlives the feed

 private:
  void on_change(const QString& kind, const QString& line, QStringList* out);
};

// The level 0-100 of a peak multiplier: -60 dBFS and below 0, 0 dBFS 100.
int _meter_level(double peak);
// The loudest channel peak of one input of an InputVolumeMeters event.
double _input_peak(const Json& input_levels_mul);
// The microphone entry: the first whose name holds "mic", else the first; -1 for none.
int _obs_mic_index(const QVector<ObsAudioEntry>& audio);
// "OBSMETERS=..." and, with audio inputs, "OBSMIC=<level>".
QStringList _obs_meter_lines(const ObsMeterLevels& levels, const QVector<ObsAudioEntry>& audio);

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::ObsWidgetRecord)
Q_DECLARE_METATYPE(ostrel::ObsModeRecord)
