/*
 * Turns OBS's JSON answers into plain records, and the records into the text lines for the deck.
 * JSON fields are read with defaults, so an incomplete answer still gives a full record.
 * ObsWidgetTally and ObsModeLines carry state from call to call: the first keeps the baselines
 * that rates and differences are measured from, the second keeps what it last wrote so that only
 * changes come out. Neither has a lock, so an instance belongs to one thread at a time. Meter
 * levels travel apart from the snapshots and are joined to the audio entries by input name.
 */
#include "feeds/obs_status.h"
#include "core/json.h"
#include "device/device_text.h"

#include "core/whole_number.h"
#include "feeds/weather_data.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace ostrel {

namespace {
// Texts from OBS (names, folders, settings) in a field of a deck line: neither a line break
// nor a field separator of theirs may end the line or add a field.
QString bar_safe(const QString& s) { return _multi_field(s); }
// Audio and source entries use colons inside a bar-separated field, so a colon in a name becomes a
// space and cannot shift the volume, flag or kind that follows it.
QString field_safe(const QString& s) { return _multi_field(s).replace(QLatin1Char(':'), QLatin1Char(' ')); }
QString flag(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }
}  // namespace

QString _fixed(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return QString::number(std::nearbyint(v * scale) / scale, 'f', decimals);
}

// For example, "01:02:03.450" loses ".450", splits into 1, 2 and 3, and gives 3600 + 120 + 3 =
// 3723.
int _secs(const QString& timecode) {
  const QStringList parts = timecode.section(QLatin1Char('.'), 0, 0).split(QLatin1Char(':'));
  if (parts.size() != 3) return 0;
  long long v[3] = {};
  for (int i = 0; i < 3; ++i) {
    bool ok = false;
    v[i] = parts[i].trimmed().toInt(&ok);
    if (!ok) return 0;
  }
  // Each field fits an int, so the sum fits a long long; OBS may report any hours.
  const long long secs = v[0] * 3600 + v[1] * 60 + v[2];
  // The sum is held within int before the cast: "999999:00:00" is 3,599,996,400 seconds and comes
  // out as INT_MAX.
  return secs > INT_MAX ? INT_MAX : secs < INT_MIN ? INT_MIN : static_cast<int>(secs);
}

QString _timecode_text(const QString& timecode) { return timecode.section(QLatin1Char('.'), 0, 0); }

// The first match decides, so the order of the tests matters. "wasapi_input_capture" stops at A,
// while "wasapi_output_capture" falls through to the broader "wasapi" and becomes O; with those
// two tests swapped, both would be O. Groups and nested scenes are settled before the input kind
// is looked at.
QString _src_kind(const Json& item) {
  if (json_bool(item, "isGroup", false) || json_string(item, "sourceType") == QLatin1String("OBS_SOURCE_TYPE_SCENE"))
    return QStringLiteral("L");
  const QString kind = json_string(item, "inputKind").toLower();
  auto any = [&kind](std::initializer_list<const char*> parts) {
    return std::any_of(parts.begin(), parts.end(), [&kind](const char* p) { return kind.contains(QLatin1String(p)); });
  };
  if (any({"browser"})) return QStringLiteral("B");
  if (any({"image", "slideshow"})) return QStringLiteral("I");
  if (any({"ffmpeg", "vlc", "media"})) return QStringLiteral("M");
  if (any({"text"})) return QStringLiteral("T");
  if (any({"monitor", "display"})) return QStringLiteral("D");
  if (any({"window"})) return QStringLiteral("W");
  if (any({"game"})) return QStringLiteral("G");
  if (any({"dshow", "v4l2", "av_capture", "video"})) return QStringLiteral("V");
  if (any({"wasapi_input", "coreaudio_input", "pulse_input", "input_capture"})) return QStringLiteral("A");
  if (any({"wasapi", "coreaudio", "pulse", "output"})) return QStringLiteral("O");
  if (any({"color"})) return QStringLiteral("C");
  return QStringLiteral("?");
}

// The unit is chosen before rounding, so 9,999 stays in plain digits and 999,999 becomes "1000K".
QString _kfmt(qint64 count) {
  if (count >= 1000000) return _fixed(count / 1000000.0, 1) + QLatin1Char('M');
  if (count >= 10000) return _fixed(count / 1000.0, 0) + QLatin1Char('K');
  return QString::number(count);
}

// Any size above 0 gives a text, even when it rounds down: 100 bytes gives "0 KB".
QString _filesize_text(qint64 bytes) {
  if (bytes >= 1073741824LL) return _fixed(bytes / 1073741824.0, 2) + QStringLiteral(" GB");
  if (bytes >= 1048576LL) return _fixed(bytes / 1048576.0, 0) + QStringLiteral(" MB");
  if (bytes > 0) return _fixed(bytes / 1024.0, 0) + QStringLiteral(" KB");
  return QString();
}

// No value and zero differ here: the empty text stands for no size at all, "0 B" for a recording
// that has not grown yet.
QString _rec_size_text(std::optional<qint64> bytes) {
  if (!bytes) return QString();
  const qint64 b = *bytes;
  if (b >= 1073741824LL) return _fixed(b / 1073741824.0, 2) + QStringLiteral("GB");
  if (b >= 1048576LL) return _fixed(b / 1048576.0, 1) + QStringLiteral("MB");
  if (b > 0) return _fixed(b / 1024.0, 0) + QStringLiteral("KB");
  return QStringLiteral("0 B");
}

// A colon in second place marks a Windows drive, so "d:/rec" gives "D:". For an absolute path the
// first folder stands in for the drive, so "/mnt/disk/rec" gives "/mnt". A relative path gives the
// empty text.
QString _drive_label(const QString& folder) {
  if (folder.size() >= 2 && folder.at(1) == QLatin1Char(':')) return folder.left(2).toUpper();
  if (folder.startsWith(QLatin1Char('/'))) {
    const QString first = folder.mid(1).section(QLatin1Char('/'), 0, 0);
    return QLatin1Char('/') + first;
  }
  return QString();
}

QString _rec_format_label(const QString& format) {
  QString f = format;
  f.remove(QStringLiteral("fragmented_")).remove(QStringLiteral("hybrid_"));
  if (f == QLatin1String("mpegts")) return QStringLiteral("TS");
  if (f == QLatin1String("m3u8")) return QStringLiteral("HLS");
  return f.toUpper();
}

double _obs_num(const Json& obj, const char* key, double def) {
  return json_number(obj, key, JsonNumber::Number).value_or(def);
}

qint64 _obs_count(const Json& obj, const char* key) {
  return std::max<qint64>(0, json_int64(obj, key, 0, JsonNumber::Number));
}

ObsAudioEntry _obs_audio_entry(const QString& name, const Json& mute, const Json& volume) {
  ObsAudioEntry e;
  e.name = name;
  e.muted = json_bool(mute, "inputMuted");
  // A multiplier above 1.0, which OBS allows as a boost, is shown as 100.
  e.volume = std::clamp(_round_to_int(_obs_num(volume, "inputVolumeMul", 1.0) * 100.0), 0, 100);
  return e;
}

void _obs_mode_outputs(ObsModeSnapshot& s, const Json& stream, const Json& record, const Json& stats) {
  s.streaming = json_bool(stream, "outputActive");
  s.recording = json_bool(record, "outputActive");
  s.paused = json_bool(record, "outputPaused");
  // Timecodes count only while their output is active, so a leftover one cannot show as running
  // time.
  s.stream_secs = s.streaming ? _secs(json_string(stream, "outputTimecode")) : 0;
  s.rec_secs = s.recording ? _secs(json_string(record, "outputTimecode")) : 0;
  s.frames = _obs_count(stream, "outputTotalFrames");
  s.skipped = _obs_count(stream, "outputSkippedFrames");
  // Without frames there is nothing to divide by and the share is 0; 30 skipped of 1,200 gives 2.5
  // percent.
  s.dropped_pct = s.frames > 0 ? static_cast<double>(s.skipped) / s.frames * 100.0 : 0.0;
  s.congestion = _round_to_int(_obs_num(stream, "outputCongestion") * 100.0);
  s.reconnecting = json_bool(stream, "outputReconnecting");
  s.fps = _obs_num(stats, "activeFps");
  s.render_ms = _obs_num(stats, "averageFrameRenderTime");
  s.cpu = _obs_num(stats, "cpuUsage");
  s.mem = _obs_num(stats, "memoryUsage");
  s.disk_mb = _obs_num(stats, "availableDiskSpace");
}

// Calls must come in time order, one per round, because the rate, the size and the dropped frames
// are differences from what earlier calls left in the members.
ObsWidgetStatus ObsWidgetTally::take(const Json& stream, const Json& record, const Json& scene, const Json& stats,
                                     Clock::time_point now) {
  ObsWidgetStatus s;

  s.streaming = json_bool(stream, "outputActive");
  if (s.streaming) {
    s.duration = _timecode_text(json_string(stream, "outputTimecode", QStringLiteral("00:00:00")));
    const qint64 bytes = _obs_count(stream, "outputBytes");
    // The first round of a stream has no earlier sample, so the rate stays 0; the time test also
    // rules out a division by zero. 1,500,000 more bytes in 2 s are 12,000,000 bits over 2,000,
    // which is 6000 kbps.
    if (_prev_time && now > *_prev_time) {
      const double secs = std::chrono::duration<double>(now - *_prev_time).count();
      const double kbps = static_cast<double>(bytes - _prev_bytes) * 8.0 / (secs * 1000.0);
      // A byte counter that has gone back gives a negative rate, which is shown as 0.
      s.kbps = std::max(0, _trunc_to_int(kbps));
    }
    _prev_bytes = bytes;
    _prev_time = now;
  } else {
    // Forgetting the time keeps the next stream from being measured across the gap since this one.
    _prev_time.reset();
  }

  s.recording = json_bool(record, "outputActive");
  qint64 size = 0;
  if (s.recording) {
    const qint64 bytes = _obs_count(record, "outputBytes");
    // The base is the count at the first round that sees the recording, so bytes written before
    // that round are left out: 5,000,000 then 7,000,000 gives a size of 2,000,000.
    if (!_was_recording) _rec_base = bytes;
    size = std::max<qint64>(0, bytes - _rec_base);
    // While both outputs run, the stream's time is the one shown.
    if (!s.streaming) s.duration = _timecode_text(json_string(record, "outputTimecode", QStringLiteral("00:00:00")));
  } else {
    _rec_base = 0;
  }
  _was_recording = s.recording;

  s.scene = json_string(scene, "currentProgramSceneName");
  s.fps = _trunc_to_int(_obs_num(stats, "activeFps"));
  const qint64 raw = _obs_count(stats, "renderSkippedFrames");
  const bool active = s.streaming || s.recording;
  // The base is taken when the first output starts and kept until both have stopped, so starting a
  // stream during a recording does not reset the count. With 40 at the start and 55 now, 15 are
  // reported; -1 means that no output is running.
  if (active && !_was_active) _dropped_base = raw;
  if (!active) _dropped_base = -1;
  _was_active = active;
  s.dropped = _dropped_base >= 0 ? static_cast<int>(std::clamp<qint64>(raw - _dropped_base, INT_MIN, INT_MAX)) : 0;
  s.filesize = _filesize_text(size);
  return s;
}

QString _multi_obs_line(const ObsWidgetRecord& record) {
  // The line for an unreachable OBS has the same eight fields as the full one, so the deck can
  // split both alike.
  if (!record) return QStringLiteral("MULTIOBSDATA=0|0|||0|0|0|");
  const ObsWidgetStatus& s = *record;
  // Joined, not arg()-filled: a name holding "%1" must reach the deck as it is.
  return QStringLiteral("MULTIOBSDATA=") + QStringList{flag(s.streaming), flag(s.recording), bar_safe(s.scene), bar_safe(s.duration),
                                                       QString::number(s.kbps), QString::number(s.fps),
                                                       QString::number(s.dropped), s.filesize}
                                               .join(QLatin1Char('|'));
}

// A kind that is not in the cache is always written; take() relies on this when it erases a kind
// to force its line out again.
void ObsModeLines::on_change(const QString& kind, const QString& line, QStringList* out) {
  auto it = _obs_mode_cache.find(kind);
  if (it != _obs_mode_cache.end() && it->second == line) return;
  _obs_mode_cache[kind] = line;
  out->append(line);
}

void ObsModeLines::clear() {
  _obs_mode_cache.clear();
  _obs_scene_list.clear();
  _obs_audio_list.clear();
  _obs_trans_list.clear();
  _obs_source_list.clear();
}

QStringList ObsModeLines::take(const ObsModeRecord& record) {
  QStringList out;
  // When OBS is lost, only this line goes out, and only once. The other cached lines stay, so
  // after a reconnect only those that differ are written.
  on_change(QStringLiteral("conn"), record ? QStringLiteral("OBSCONN=1") : QStringLiteral("OBSCONN=0"), &out);
  if (!record) return out;
  const ObsModeSnapshot& s = *record;
  auto n = [](qint64 v) { return QString::number(v); };

  // A list equal to the kept one is not sent. Since clear() leaves the kept lists empty, an empty
  // list writes nothing on the first round after it.
  if (s.scenes != _obs_scene_list) {
    QStringList f{QString::number(s.scenes.size())};
    for (const QString& n : s.scenes) f << bar_safe(n);
    out << QStringLiteral("OBSSCENES=") + f.join(QLatin1Char('|')) + (s.scenes.isEmpty() ? QStringLiteral("|") : QString());
    _obs_scene_list = s.scenes;
    // The index line must follow a new list even if its number is the same, because that number
    // may now point at another scene. The audio levels and the current transition are forced out
    // after their lists for the same reason.
    _obs_mode_cache.erase(QStringLiteral("scene"));
  }
  _obs_cur_scene = s.cur_scene;
  // A current scene that is not in the list is sent as index 0, whereas the preview index below
  // stays -1 when there is no match.
  on_change(QStringLiteral("scene"), QStringLiteral("OBSSCENE=%1").arg(std::max(0, int(s.scenes.indexOf(s.cur_scene)))),
            &out);
  on_change(QStringLiteral("studio"),
            QStringLiteral("OBSSTUDIO=%1|%2").arg(flag(s.studio)).arg(s.scenes.indexOf(s.preview_scene)), &out);

  auto names = [](const QVector<ObsAudioEntry>& a) {
    QStringList n;
    for (const auto& e : a) n << e.name;
    return n;
  };
  // Only the names are compared, so moving a volume slider sends the short levels line and not the
  // whole list.
  if (names(s.audio) != names(_obs_audio_list)) {
    QStringList f{QString::number(s.audio.size())};
    for (const auto& e : s.audio) f << field_safe(e.name) + QLatin1Char(':') + n(e.volume) + QLatin1Char(':') + flag(e.muted);
    out << QStringLiteral("OBSAUDIO=") + f.join(QLatin1Char('|'));
    _obs_mode_cache.erase(QStringLiteral("levels"));
  }
  // Kept on every round, not just when the names change, so that the stored volumes and mutes stay
  // current.
  _obs_audio_list = s.audio;
  QStringList levels;
  for (const auto& e : s.audio) levels << QStringLiteral("%1:%2").arg(e.volume).arg(flag(e.muted));
  on_change(QStringLiteral("levels"), QStringLiteral("OBSLEVELS=") + levels.join(QLatin1Char('|')), &out);

  if (s.trans != _obs_trans_list) {
    QStringList f{QString::number(s.trans.size())};
    for (const QString& n : s.trans) f << bar_safe(n);
    out << QStringLiteral("OBSTRANS=") + f.join(QLatin1Char('|'));
    _obs_trans_list = s.trans;
    _obs_mode_cache.erase(QStringLiteral("trans"));
  }
  on_change(QStringLiteral("trans"), QStringLiteral("OBSTRANSCUR=%1").arg(std::max(0, int(s.trans.indexOf(s.cur_trans)))),
            &out);

  on_change(QStringLiteral("state"),
            QStringLiteral("OBSSTATE=") + QStringList{flag(s.streaming), flag(s.recording), flag(s.paused),
                                                      n(s.stream_secs), n(s.rec_secs), s.rec_size, bar_safe(s.rec_fmt),
                                                      flag(s.mic_muted), flag(s.vcam), n(s.congestion),
                                                      flag(s.reconnecting)}
                                              .join(QLatin1Char('|')),
            &out);
  // The free disk space arrives in MB and goes out in whole GB. The last field is the stream's
  // time, or the recording's when the stream's is 0.
  on_change(QStringLiteral("stats"),
            QStringLiteral("OBSSTATS=") +
                QStringList{n(s.kbps), _fixed(s.dropped_pct, 1), n(_trunc_to_int64(s.fps)), _fixed(s.render_ms, 1),
                            n(_trunc_to_int64(s.cpu)), n(_trunc_to_int64(s.mem)),
                            n(_trunc_to_int64(s.disk_mb / 1024.0)), _kfmt(s.frames), _kfmt(s.skipped), bar_safe(s.abitrate),
                            n(s.stream_secs != 0 ? s.stream_secs : s.rec_secs)}
                    .join(QLatin1Char('|')),
            &out);

  // Whole entries are compared here, so showing or hiding one source sends the full list again;
  // there is no separate line for visibility.
  if (s.sources != _obs_source_list) {
    QStringList f{QString::number(s.sources.size())};
    for (const auto& e : s.sources) f << field_safe(e.name) + QLatin1Char(':') + flag(e.visible) + QLatin1Char(':') + e.kind;
    out << QStringLiteral("OBSSOURCES=") + f.join(QLatin1Char('|'));
    _obs_source_list = s.sources;
  }

  QString folder = s.rec_dir;
  folder = bar_safe(folder.replace(QLatin1Char('|'), QLatin1Char('/')));
  // A long path keeps its end, which tells folders apart better than its start: three dots and the
  // last 67 code points make 70. Counting code points keeps a surrogate pair from being cut in
  // half.
  if (_code_point_count(folder) > 70) folder = QStringLiteral("...") + _last_code_points(folder, 67);
  on_change(QStringLiteral("recinfo"), QStringLiteral("OBSRECINFO=") + QStringList{folder, bar_safe(s.rec_fmt), bar_safe(s.drive)}.join(QLatin1Char('|')),
            &out);
  return out;
}

int _meter_level(double peak) {
  // Written as a negation so that NaN is caught along with zero and negatives, none of which has a
  // usable logarithm.
  if (!(peak > 0.0)) return 0;
  // A peak of 0.1 is -20 dB; 40 of the 60 dB range is 66.7 percent, which the cast cuts to 66.
  // Peaks above 1.0 are held at 100.
  const double level = (20.0 * std::log10(peak) + 60.0) / 60.0 * 100.0;
  return static_cast<int>(std::clamp(level, 0.0, 100.0));
}

// From a channel's list the second number is taken, or the first if it is the only one; a bare
// number stands for itself. [[0.1, 0.3, 0.3], [0.2, 0.5, 0.5]] gives 0.5, and anything else counts
// as silence.
double _input_peak(const Json& input_levels_mul) {
  double peak = 0.0;
  if (!input_levels_mul.is_array()) return peak;
  for (const Json& channel : input_levels_mul) {
    double v = 0.0;
    if (channel.is_array() && channel.size() >= 2) {
      v = json_to_number(channel[1], JsonNumber::Number).value_or(0.0);
    } else if (channel.is_array() && channel.size() == 1) {
      v = json_to_number(channel[0], JsonNumber::Number).value_or(0.0);
    } else if (channel.is_number()) {
      v = channel.get<double>();
    }
    peak = std::max(peak, v);
  }
  return peak;
}

int _obs_mic_index(const QVector<ObsAudioEntry>& audio) {
  for (int i = 0; i < audio.size(); ++i)
    if (audio[i].name.contains(QLatin1String("mic"), Qt::CaseInsensitive)) return i;
  return audio.isEmpty() ? -1 : 0;
}

// Values follow the order of `audio`, so the deck can match them to the OBSAUDIO entries by
// position; an input with no level yet gives 0 and still holds its place.
QStringList _obs_meter_lines(const ObsMeterLevels& levels, const QVector<ObsAudioEntry>& audio) {
  QStringList values;
  for (const auto& e : audio) values << QString::number(levels.value(e.name, 0));
  QStringList out{QStringLiteral("OBSMETERS=") + values.join(QLatin1Char('|'))};
  const int mic = _obs_mic_index(audio);
  if (mic >= 0) out << QStringLiteral("OBSMIC=%1").arg(levels.value(audio[mic].name, 0));
  return out;
}

}  // namespace ostrel
