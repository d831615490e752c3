// libFuzzer target: OBS Studio's answers through the OBS widget's status and line, and the
// OBSMODE page's lines. Beyond "no crash": every line is one line, and the widget line keeps
// its fixed count of fields, whatever the names, counts and figures.
//
// Input: JSON with the answers a round of polling gets: "stream", "record", "scene" and
// "stats" (GetStreamStatus, GetRecordStatus, GetCurrentProgramScene, GetStats) for the widget,
// twice, a second apart; for the page, "inputs" (each with its GetInputMute and
// GetInputVolume answers under "mute" and "volume"), "items" (scene items), "scenes",
// "transitions" and "folder".
#include "feeds/obs_status.h"

#include "support/fuzz_checks.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

using namespace ostrel;
using ostrel::fuzz::require;

namespace {

const Json& member(const Json& j, const char* key) {
  static const Json empty = Json::object();
  const Json* m = json_member(j, key);
  return m && m->is_object() ? *m : empty;
}

const Json& list(const Json& j, const char* key) {
  static const Json empty = Json::array();
  const Json* m = json_member(j, key);
  return m && m->is_array() ? *m : empty;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool ok = false;
  const Json j = json_parse(std::string(reinterpret_cast<const char*>(data), size), &ok);
  if (!ok) return 0;

  ObsWidgetTally tally;
  const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (int round = 0; round < 2; ++round) {
    const ObsWidgetStatus s = tally.take(member(j, "stream"), member(j, "record"), member(j, "scene"),
                                         member(j, "stats"), start + std::chrono::seconds(round));
    const QString line = _multi_obs_line(s);
    fuzz::require_one_line(line, "the OBS widget record");
    require(line.count(QLatin1Char('|')) == 7, "an OBS widget line with fields added or lost");
  }

  ObsModeSnapshot m;
  const Json& stream = member(j, "stream");
  const Json& record = member(j, "record");
  const Json& stats = member(j, "stats");
  _obs_mode_outputs(m, stream, record, stats);
  m.cur_scene = json_string(member(j, "scene"), "currentProgramSceneName");
  for (const Json& s : list(j, "scenes")) m.scenes << json_string(s, "sceneName");
  for (const Json& t : list(j, "transitions")) m.trans << json_string(t, "transitionName");
  for (const Json& in : list(j, "inputs"))
    m.audio << _obs_audio_entry(json_string(in, "inputName"), member(in, "mute"), member(in, "volume"));
  for (const Json& item : list(j, "items"))
    m.sources << ObsSourceEntry{json_string(item, "sourceName"), json_bool(item, "sceneItemEnabled", true), _src_kind(item)};
  m.rec_size = _rec_size_text(_obs_count(record, "outputBytes"));
  m.rec_fmt = _rec_format_label(json_string(j, "format"));
  m.rec_dir = json_string(j, "folder");
  m.drive = _drive_label(m.rec_dir);
  ObsModeLines lines;
  for (const QString& line : lines.take(m)) fuzz::require_one_line(line, "the OBSMODE record");
  ObsMeterLevels levels;
  for (const ObsAudioEntry& a : m.audio) levels[a.name] = _meter_level(_input_peak(list(j, "levels")));
  for (const QString& line : _obs_meter_lines(levels, m.audio)) fuzz::require_one_line(line, "the OBS meters");
  return 0;
}
