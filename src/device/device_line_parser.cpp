#include "device/device_line_parser.h"

#include "device/cdc_reader.h"
#include "device/device_text.h"

#include <QStringView>
#include <cmath>
#include <optional>

namespace ostrel {

namespace {

// The pieces of a line between separators. Only the first kMax are kept, but `count` is the
// true number, so "exactly n fields" checks stay exact.
struct Fields {
  static constexpr int kMax = 8;
  QStringView f[kMax];
  int count = 0;
  QStringView operator[](int i) const { return i < kMax ? f[i] : QStringView(); }
};

// Splits at every `sep`; with `max_fields` > 0 the last field keeps further separators.
Fields split(QStringView s, QChar sep, int max_fields = 0) {
  Fields out;
  int start = 0;
  for (int i = 0; i < s.size(); ++i) {
    if (s[i] != sep) continue;
    if (max_fields > 0 && out.count == max_fields - 1) break;
    if (out.count < Fields::kMax) out.f[out.count] = s.mid(start, i - start);
    ++out.count;
    start = i + 1;
  }
  if (out.count < Fields::kMax) out.f[out.count] = s.mid(start);
  ++out.count;
  return out;
}

inline bool starts(QStringView s, QLatin1String p) { return s.startsWith(p); }
inline bool is(QStringView s, QLatin1String p) { return s == p; }
inline QStringView rest(QStringView s, int prefix_len) { return s.mid(prefix_len).trimmed(); }
inline std::optional<int> as_int(QStringView s) { return _parse_device_int(s); }
inline bool in(int v, int lo, int hi) { return v >= lo && v <= hi; }
inline QString text(QStringView s) { return s.toString(); }

int hex_pair(QStringView s) {
  int v = 0;
  for (QChar c : s) {
    const ushort u = c.unicode();
    int d;
    if (u >= '0' && u <= '9') d = u - '0';
    else if (u >= 'a' && u <= 'f') d = u - 'a' + 10;
    else if (u >= 'A' && u <= 'F') d = u - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

void spot(CDCReader& r, const char* action, int value) {
  emit r.spot_control(QString::fromLatin1(action), value);
}

// "<KEYWORD>,<int>" where the whole rest must be one integer.
std::optional<int> rest_int(QStringView line, QLatin1String prefix) {
  return as_int(rest(line, prefix.size()));
}

bool parse_c(CDCReader& r, QStringView line) {
  if (starts(line, QLatin1String("CURVE,"))) {  // 4
    const Fields f = split(line, QLatin1Char(','));
    if (f.count != 2) return true;
    if (auto m = as_int(f[1])) emit r.curve_changed(*m);
    return true;
  }
  if (starts(line, QLatin1String("CAL_RAW,"))) {  // 6
    const Fields f = split(line, QLatin1Char(','));
    if (f.count != 3) return true;
    auto a = as_int(f[1]), b = as_int(f[2]);
    if (a && b) emit r.cal_raw(*a, *b);
    return true;
  }
  if (starts(line, QLatin1String("CAL_OK,"))) {  // 7
    const Fields f = split(line, QLatin1Char(','));
    if (f.count >= 2) emit r.cal_done(text(f[1]));
    return true;
  }
  if (is(line, QLatin1String("CAL_SAVED"))) {  // 8
    emit r.cal_done(QStringLiteral("SAVED"));
    return true;
  }
  if (starts(line, QLatin1String("CAL_RESET,"))) {  // 9
    emit r.cal_done(QStringLiteral("RESET"));
    return true;
  }
  if (starts(line, QLatin1String("CUSTOMWIDGET_OK,"))) {  // 35
    const Fields f = split(line, QLatin1Char(','));
    if (f.count >= 2) emit r.custom_widget_loaded(text(f[1]));
    return true;
  }
  if (is(line, QLatin1String("CHECK_UPDATE"))) {  // 54
    emit r.check_update();
    return true;
  }
  return false;
}

bool parse_s(CDCReader& r, QStringView line) {
  if (starts(line, QLatin1String("SLIDER,"))) {  // 3
    const Fields f = split(line, QLatin1Char(','));
    if (f.count != 3) return true;
    auto n = as_int(f[1]), pct = as_int(f[2]);
    if (n && pct && in(*n, 1, 4) && in(*pct, 0, 100)) emit r.slider_changed(*n - 1, *pct);
    return true;
  }
  if (starts(line, QLatin1String("SLIDER:"))) {  // 10
    const Fields f = split(line, QLatin1Char(':'));
    if (f.count != 3) return true;
    auto n = as_int(f[1]), v = as_int(f[2]);
    if (n && v && in(*n, 1, 4) && in(*v, 0, 127))
      emit r.slider_changed(*n - 1, static_cast<int>(std::lround(*v * 100.0 / 127.0)));
    return true;
  }
  if (starts(line, QLatin1String("SHOT_FULL"))) {  // 13
    emit r.screenshot_request(QStringLiteral("FULL"));
    return true;
  }
  if (starts(line, QLatin1String("SHOT_CROP"))) {  // 14
    emit r.screenshot_request(QStringLiteral("CROP"));
    return true;
  }
  if (is(line, QLatin1String("SHOT_BIG"))) {  // 15
    emit r.screenshot_request(QStringLiteral("BIG"));
    return true;
  }
  if (starts(line, QLatin1String("STATE,QA,"))) {  // 16
    emit r.screen_changed(QStringLiteral("QA"));
    return true;
  }
  if (starts(line, QLatin1String("STATE,WIDGET,"))) {  // 17
    emit r.widget_changed(text(line.mid(13)));
    return true;
  }
  if (starts(line, QLatin1String("STATS_SUB,"))) {  // 18
    if (auto k = rest_int(line, QLatin1String("STATS_SUB,"))) emit r.stats_sub_changed(*k);
    return true;
  }
  if (starts(line, QLatin1String("STATE,PAGE,"))) {  // 19
    emit r.screen_changed(text(line.mid(11)));
    return true;
  }
  if (line.size() >= 5 && line[4] == QLatin1Char('_') && starts(line, QLatin1String("SPOT_"))) {
    // 20: exact transport keys
    if (is(line, QLatin1String("SPOT_PREV"))) return spot(r, "PREV", 0), true;
    if (is(line, QLatin1String("SPOT_PLAYPAUSE"))) return spot(r, "PLAYPAUSE", 0), true;
    if (is(line, QLatin1String("SPOT_NEXT"))) return spot(r, "NEXT", 0), true;
    if (is(line, QLatin1String("SPOT_LIKE"))) return spot(r, "LIKE", 0), true;
    if (starts(line, QLatin1String("SPOT_LIKE,"))) {  // 21
      if (auto v = rest_int(line, QLatin1String("SPOT_LIKE,"))) spot(r, "LIKE_SET", *v);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_SEEK,"))) {  // 22
      if (auto v = rest_int(line, QLatin1String("SPOT_SEEK,"))) spot(r, "SEEK", *v);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_LYRICS,"))) {  // 23
      if (auto v = rest_int(line, QLatin1String("SPOT_LYRICS,"))) spot(r, "LYRICS_TOGGLE", *v);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_BROWSE,"))) {  // 24
      const Fields f = split(rest(line, 12), QLatin1Char(','));
      int offset = 0;
      if (f.count > 1) {
        auto o = as_int(f[1]);
        if (!o) return true;
        offset = *o;
      }
      emit r.spot_control(QStringLiteral("BROWSE_") + f[0].toString().toUpper(), offset);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_MORECOVERS,"))) {  // 25
      if (auto k = rest_int(line, QLatin1String("SPOT_MORECOVERS,"))) spot(r, "BROWSE_MORECOVERS", *k);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_THUMBREQ,"))) {  // 26
      if (auto k = rest_int(line, QLatin1String("SPOT_THUMBREQ,"))) spot(r, "THUMB_REQ", *k);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_PLAY_PLAYLIST,"))) {  // 27
      r._browse_uri.set(text(rest(line, 19)));
      spot(r, "PLAY_PLAYLIST", 0);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_PLAYLIST_TRACKS,"))) {  // 28
      const Fields f = split(rest(line, 21), QLatin1Char(','));
      int offset = 0;
      if (f.count > 1) {
        auto o = as_int(f[1]);
        if (!o) return true;
        offset = *o;
      }
      r._browse_uri.set(text(f[0]));
      spot(r, "BROWSE_PLAYLIST_TRACKS", offset);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_PLAY_TRACK,"))) {  // 29
      r._browse_uri.set(text(rest(line, 16)));
      spot(r, "PLAY_TRACK", 0);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_PLAY_IN_CTX,"))) {  // 30
      const QStringView rs = rest(line, 17);
      const int comma = rs.indexOf(QLatin1Char(','));
      r._browse_uri.set(text(comma < 0 ? rs : rs.left(comma)));
      r._browse_ctx.set(comma < 0 ? QString() : text(rs.mid(comma + 1)));
      spot(r, "PLAY_IN_CTX", 0);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_PIN,"))) {  // 31
      r._browse_uri.set(text(rest(line, 9)));
      spot(r, "PIN_PLAYLIST", 0);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_UNPIN,"))) {  // 32
      r._browse_uri.set(text(rest(line, 11)));
      spot(r, "UNPIN_PLAYLIST", 0);
      return true;
    }
    if (is(line, QLatin1String("SPOT_DEVICES"))) return spot(r, "DEVICES", 0), true;  // 33
    if (starts(line, QLatin1String("SPOT_TRANSFER,"))) {  // 34
      r._browse_uri.set(text(rest(line, 14)));
      spot(r, "TRANSFER", 0);
      return true;
    }
    return false;
  }
  if (starts(line, QLatin1String("STATE,MASTER_MUTE,"))) {  // 52
    const Fields f = split(line, QLatin1Char(','));
    if (auto m = as_int(f[2])) emit r.master_mute_changed(*m);
    return true;
  }
  if (starts(line, QLatin1String("SPOTIFY_COLOR_MODE,"))) {  // 53
    emit r.spotify_color_mode_changed(rest(line, 19).toString().toUpper());
    return true;
  }
  if (starts(line, QLatin1String("SN,"))) {  // 57
    emit r.serial_num_rx(text(rest(line, 3)));
    return true;
  }
  return false;
}

bool parse_m(CDCReader& r, QStringView line) {
  if (starts(line, QLatin1String("MACRO,"))) {  // 5
    const Fields f = split(line, QLatin1Char(','));
    if (f.count != 2) return true;
    auto n = as_int(f[1]);
    if (n && in(*n, 1, 6)) emit r.macro_changed(*n - 1, true);
    return true;
  }
  if (starts(line, QLatin1String("MACRO:"))) {  // 11
    const Fields f = split(line, QLatin1Char(':'));
    if (f.count != 3) return true;
    auto n = as_int(f[1]);
    if (n && in(*n, 1, 6)) emit r.macro_changed(*n - 1, f[2] == QLatin1String("ON"));
    return true;
  }
  if (starts(line, QLatin1String("MUSICMODE_REQUEST="))) {  // 39
    const QString v = line.mid(18).trimmed().toString().toLower();
    if (v == QLatin1String("spotify")) spot(r, "MODE_REQ_SPOTIFY", 0);
    else if (v == QLatin1String("smtc")) spot(r, "MODE_REQ_SMTC", 0);
    return true;
  }
  if (starts(line, QLatin1String("METER_EN,"))) {  // 40
    emit r.meter_enable(rest(line, 9) == QLatin1String("1"));
    return true;
  }
  if (starts(line, QLatin1String("METER_SYNC,"))) {
    emit r.meter_sync(rest(line, 11) == QLatin1String("1"));
    return true;
  }
  if (starts(line, QLatin1String("METER_DB,"))) {
    emit r.meter_db(rest(line, 9) == QLatin1String("1"));
    return true;
  }
  if (starts(line, QLatin1String("MASTER_VOL,"))) {  // 51
    auto v = rest_int(line, QLatin1String("MASTER_VOL,"));
    if (v && in(*v, 0, 100)) emit r.master_vol_changed(*v);
    return true;
  }
  return false;
}

bool parse_obs(CDCReader& r, QStringView line) {  // 42
  const Fields f = split(line, QLatin1Char(','));
  const QStringView kw = f[0];
  const QStringView a = f.count > 1 ? f[1].trimmed() : QStringView();
  int p1 = 0, p2 = 0;
  if (kw == QLatin1String("OBS_STREAM") || kw == QLatin1String("OBS_RECORD")) {
    if (a == QLatin1String("START")) p1 = 1;
    else if (a == QLatin1String("PAUSE")) p1 = 2;
  } else if (kw == QLatin1String("OBS_SCENE") || kw == QLatin1String("OBS_MUTE") ||
             kw == QLatin1String("OBS_TRANSITION") || kw == QLatin1String("OBS_SRC") ||
             kw == QLatin1String("OBS_PREVIEW") || kw == QLatin1String("OBS_STUDIO")) {
    if (!a.isEmpty()) {
      auto v = as_int(a);
      if (!v) return true;
      p1 = *v;
    }
  } else if (kw == QLatin1String("OBS_VOL")) {
    if (!a.isEmpty()) {
      auto v = as_int(a);
      if (!v) return true;
      p1 = *v;
    }
    if (f.count > 2) {
      auto v = as_int(f[2]);
      if (!v) return true;
      p2 = *v;
    }
  }
  emit r.obs_control(kw.toString(), p1, p2);
  return true;
}

bool parse_ha(CDCReader& r, QStringView line) {
  enum Kind { Toggle, Bright, ColorTemp, Color, Fan, Climate, Cover, None };
  Kind k = None;
  if (starts(line, QLatin1String("HA_TOGGLE,"))) k = Toggle;              // 44
  else if (starts(line, QLatin1String("HA_BRIGHT,"))) k = Bright;         // 45
  else if (starts(line, QLatin1String("HA_COLORTEMP,"))) k = ColorTemp;   // 46
  else if (starts(line, QLatin1String("HA_COLOR,"))) k = Color;           // 47
  else if (starts(line, QLatin1String("HA_FAN_SPEED,"))) k = Fan;         // 48
  else if (starts(line, QLatin1String("HA_CLIMATE,"))) k = Climate;       // 49
  else if (starts(line, QLatin1String("HA_COVER,"))) k = Cover;           // 50
  if (k == None) return false;
  const Fields f = split(line, QLatin1Char(','));
  auto slot = as_int(f[1]);
  if (!slot || !in(*slot, 0, 4)) return true;
  if (k == Toggle) {
    emit r.ha_toggle(*slot);
    return true;
  }
  if (f.count < 3) return true;
  if (k == Color) {
    const QStringView hex = f[2].trimmed();
    if (hex.size() != 6) return true;
    const int cr = hex_pair(hex.mid(0, 2)), cg = hex_pair(hex.mid(2, 2)), cb = hex_pair(hex.mid(4, 2));
    if (cr < 0 || cg < 0 || cb < 0) return true;
    emit r.ha_color(*slot, cr, cg, cb);
    return true;
  }
  auto v = as_int(f[2]);
  if (!v) return true;
  switch (k) {
    case Bright:
      if (in(*v, 0, 100)) emit r.ha_brightness(*slot, *v);
      break;
    case ColorTemp:
      if (in(*v, 100, 600)) emit r.ha_colortemp(*slot, *v);
      break;
    case Fan:
      if (in(*v, 0, 100)) emit r.ha_fan_speed(*slot, *v);
      break;
    case Climate:
      emit r.ha_climate_temp(*slot, *v);
      break;
    case Cover:
      if (in(*v, 0, 100)) emit r.ha_cover_pos(*slot, *v);
      break;
    default:
      break;
  }
  return true;
}

void parse(CDCReader& r, QStringView line) {
  if (line.isEmpty()) return;
  // The tests of the protocol never overlap, so grouping them by first character keeps
  // first-match-wins while sparing each line most comparisons. Within a group the tests
  // run in the protocol's order.
  switch (line[0].unicode()) {
    case 'P':
      if (is(line, QLatin1String("PING"))) {  // 1
        r.write_command(QStringLiteral("PONG\n"));
      } else if (is(line, QLatin1String("PAGE_LEFT"))) {  // 12
        emit r.page_changed(QStringLiteral("LEFT"));
      } else if (is(line, QLatin1String("PAGE_RIGHT"))) {
        emit r.page_changed(QStringLiteral("RIGHT"));
      } else if (is(line, QLatin1String("PRINTER_PAUSE"))) {  // 41
        emit r.printer_control(QStringLiteral("PAUSE"));
      } else if (is(line, QLatin1String("PRINTER_RESUME"))) {
        emit r.printer_control(QStringLiteral("RESUME"));
      } else if (starts(line, QLatin1String("PC_PROFILE_SELECT,"))) {  // 43
        emit r.pc_profile_select(text(rest(line, 18)));
      }
      return;
    case 'D':
      if (starts(line, QLatin1String("DEV_TYPE,"))) emit r.device_type_rx(text(line.mid(9)));  // 2
      return;
    case 'S':
      parse_s(r, line);
      return;
    case 'C':
      parse_c(r, line);
      return;
    case 'M':
      parse_m(r, line);
      return;
    case 'W':
      if (starts(line, QLatin1String("WEVENT,"))) {  // 36
        const Fields f = split(line, QLatin1Char(','), 4);
        if (f.count == 4) emit r.widget_event(text(f[1]), text(f[2]), text(f[3]));
      } else if (starts(line, QLatin1String("WMACRO,"))) {  // 37
        emit r.widget_macro(text(rest(line, 7)));
      } else if (starts(line, QLatin1String("WLIST"))) {  // 38
        emit r.wlist_rx(line.toString());
      }
      return;
    case 'O':
      if (starts(line, QLatin1String("OBS_"))) parse_obs(r, line);
      return;
    case 'H':
      parse_ha(r, line);
      return;
    case 'F':
      if (is(line, QLatin1String("FW_DO_UPDATE"))) emit r.fw_do_update();  // 55
      return;
    case 'V':
      if (starts(line, QLatin1String("VER,"))) emit r.firmware_ver_rx(text(rest(line, 4)));  // 56
      return;
    default:
      return;
  }
}

}  // namespace

void _parse_device_line(CDCReader& reader, const QString& line) {
  try {
    parse(reader, QStringView(line));
  } catch (...) {
    // No inbound line may end the connection.
  }
}

}  // namespace ostrel
