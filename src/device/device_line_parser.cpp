/*
 * Turns one text line from the deck into at most one signal of the reader. parse() picks a group
 * by the first character; the group's parser matches the keyword, checks fields and ranges, and
 * wraps the emit in a callback that goes to r._inbound() with a kind of hold and a key. Only PING
 * is answered directly, by a write. Unknown lines and bad values are dropped silently. A callback
 * may run after the line is gone, so it captures copies of its values and never a view, and it
 * refers to the reader, which must outlive it.
 */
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
  // An index past the count, or past kMax, gives an empty view. The views point into the line, so
  // a Fields must not outlive it.
  QStringView operator[](int i) const { return i < kMax ? f[i] : QStringView(); }
};

// Splits at every `sep`; with `max_fields` > 0 the last field keeps further separators.
Fields split(QStringView s, QChar sep, int max_fields = 0) {
  // "a,,b" gives three pieces with an empty middle one, and an empty string gives one empty piece.
  // So count is at least 1 and f[0] can be read without a check.
  Fields out;
  int start = 0;
  for (int i = 0; i < s.size(); ++i) {
    if (s[i] != sep) continue;
    // Leaves `start` at the last field: "WEVENT,w,e,a,b" with 4 fields ends in "a,b".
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
// prefix_len has to be the keyword's length with its separator. Unlike a plain line.mid(), this
// also trims: "SPOT_SEEK, 5" leaves "5".
inline QStringView rest(QStringView s, int prefix_len) { return s.mid(prefix_len).trimmed(); }
inline std::optional<int> as_int(QStringView s) { return _parse_device_int(s); }
inline bool in(int v, int lo, int hi) { return v >= lo && v <= hi; }
inline QString text(QStringView s) { return s.toString(); }

// Reads hex digits of either case: "1f" is 1 * 16 + 15 = 31. Any other character gives -1, which
// no valid pair can, so callers test for a negative value.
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

using H = InboundHold;

// How each signal waits while the window's thread is behind (see DeckInbox): positions and
// states keep their newest value per target, requests are asked once, presses each count.
template <typename F>
void hand(CDCReader& r, H hold, const QString& key, F&& deliver) {
  r._inbound(hold, key, std::forward<F>(deliver));
}
template <typename F>
void each(CDCReader& r, F&& deliver) {
  r._inbound(H::Each, QString(), std::forward<F>(deliver));
}

// A macro button: its press and its release are kept or dropped together (DeckInbox).
void button(CDCReader& r, int b, bool pressed) {
  // Both directions use the same key, such as "macro/0", which is how the inbox pairs a release
  // with its press.
  hand(r, pressed ? H::Press : H::Release, QStringLiteral("macro/%1").arg(b), [&r, b, pressed] { emit r.macro_changed(b, pressed); });
}

// Made for Each, Once and Latest. SEEK waits under "spot/SEEK" whatever its value, while THUMB_REQ
// with 3 and with 4 are two requests, "spot/THUMB_REQ/3" and "spot/THUMB_REQ/4". Another keyed
// kind would get the empty key and mix its targets.
void spot(CDCReader& r, H hold, const QString& action, int value) {
  // A position's key is its action; a request's, the action and its argument.
  const QString key = hold == H::Latest ? QStringLiteral("spot/") + action
                      : hold == H::Once ? QStringLiteral("spot/%1/%2").arg(action).arg(value)
                                        : QString();
  hand(r, hold, key, [&r, action, value] { emit r.spot_control(action, value); });
}
void spot(CDCReader& r, const char* action, int value, H hold = H::Each) {
  spot(r, hold, QString::fromLatin1(action), value);
}

// A line that names what to act on. The browse mailbox holds one URI (and one context) at a
// time, and lines wait for the window's thread: stored as the line is read, a second line
// would overwrite the first's before it is handled. So the line's own values travel with it
// and go into the mailbox as the inbox hands the line over, just before its signal; the
// window handles that signal before the next line is handed over. Held as a request, the URI
// is part of what makes it the same request.
void spot_with_uri(CDCReader& r, H hold, const char* name, int value, QString uri,
                   std::optional<QString> ctx = std::nullopt) {
  const QString action = QString::fromLatin1(name);
  // Built while `uri` still has its text, as the capture below moves it away. `value` is in the
  // key, so the same URI at two offsets makes two requests.
  const QString key = hold == H::Once ? QStringLiteral("spot_uri/") + action + QLatin1Char('/') + QString::number(value) +
                                            QLatin1Char('/') + uri
                                      : QString();
  hand(r, hold, key, [&r, action, value, uri = std::move(uri), ctx = std::move(ctx)] {
    r._browse_uri.set(uri);
    // No ctx leaves the stored context as it was, while an empty one overwrites it.
    if (ctx) r._browse_ctx.set(*ctx);
    emit r.spot_control(action, value);
  });
}

// "<KEYWORD>,<int>" where the whole rest must be one integer.
std::optional<int> rest_int(QStringView line, QLatin1String prefix) {
  return as_int(rest(line, prefix.size()));
}

// Both forms of slider line come here with an index from 0 and a percentage, so they share a key
// and the newer replaces the older whichever form it came in.
void slider(CDCReader& r, int index, int percent) {
  hand(r, H::Latest, QStringLiteral("slider/%1").arg(index), [&r, index, percent] { emit r.slider_changed(index, percent); });
}

void shot(CDCReader& r, const QString& kind) {
  hand(r, H::Once, QStringLiteral("shot/") + kind, [&r, kind] { emit r.screenshot_request(kind); });
}

void screen(CDCReader& r, const QString& page) {
  hand(r, H::Latest, QStringLiteral("screen"), [&r, page] { emit r.screen_changed(page); });
}

// Returns true for a keyword it knows, also when the values are bad and nothing is delivered, and
// false for other lines. The same goes for parse_s, parse_m and parse_ha.
bool parse_c(CDCReader& r, QStringView line) {
  if (starts(line, QLatin1String("CURVE,"))) {  // 4
    const Fields f = split(line, QLatin1Char(','));
    if (f.count != 2) return true;
    if (auto m = as_int(f[1])) hand(r, H::Latest, QStringLiteral("curve"), [&r, m = *m] { emit r.curve_changed(m); });
    return true;
  }
  if (starts(line, QLatin1String("CAL_RAW,"))) {  // 6
    const Fields f = split(line, QLatin1Char(','));
    if (f.count != 3) return true;
    auto a = as_int(f[1]), b = as_int(f[2]);
    // Both values travel under one key, so a held pair is replaced as a whole and never mixes old
    // with new.
    if (a && b) hand(r, H::Latest, QStringLiteral("cal_raw"), [&r, a = *a, b = *b] { emit r.cal_raw(a, b); });
    return true;
  }
  if (starts(line, QLatin1String("CAL_OK,"))) {  // 7
    const Fields f = split(line, QLatin1Char(','));
    if (f.count >= 2) each(r, [&r, x = text(f[1])] { emit r.cal_done(x); });
    return true;
  }
  if (is(line, QLatin1String("CAL_SAVED"))) {  // 8
    each(r, [&r] { emit r.cal_done(QStringLiteral("SAVED")); });
    return true;
  }
  if (starts(line, QLatin1String("CAL_RESET,"))) {  // 9
    each(r, [&r] { emit r.cal_done(QStringLiteral("RESET")); });
    return true;
  }
  if (starts(line, QLatin1String("CUSTOMWIDGET_OK,"))) {  // 35
    const Fields f = split(line, QLatin1Char(','));
    if (f.count >= 2) {
      const QString wid = text(f[1]);
      // Which custom widget is on screen: a state, of which the newest counts.
      hand(r, H::Latest, QStringLiteral("widget_loaded"), [&r, wid] { emit r.custom_widget_loaded(wid); });
    }
    return true;
  }
  if (is(line, QLatin1String("CHECK_UPDATE"))) {  // 54
    hand(r, H::Once, QStringLiteral("check_update"), [&r] { emit r.check_update(); });
    return true;
  }
  return false;
}

bool parse_s(CDCReader& r, QStringView line) {
  if (starts(line, QLatin1String("SLIDER,"))) {  // 3
    const Fields f = split(line, QLatin1Char(','));
    if (f.count != 3) return true;
    auto n = as_int(f[1]), pct = as_int(f[2]);
    // Sliders are numbered from 1 on the line and from 0 in the signal: "SLIDER,1,50" gives index
    // 0 at 50. Values outside the ranges are dropped, not clamped.
    if (n && pct && in(*n, 1, 4) && in(*pct, 0, 100)) slider(r, *n - 1, *pct);
    return true;
  }
  if (starts(line, QLatin1String("SLIDER:"))) {  // 10
    const Fields f = split(line, QLatin1Char(':'));
    if (f.count != 3) return true;
    auto n = as_int(f[1]), v = as_int(f[2]);
    // This form runs from 0 to 127 and is scaled to percent: 64 gives 50.39, rounded to 50, and
    // 127 gives 100. The 100.0 keeps the division from truncating before lround().
    if (n && v && in(*n, 1, 4) && in(*v, 0, 127))
      slider(r, *n - 1, static_cast<int>(std::lround(*v * 100.0 / 127.0)));
    return true;
  }
  if (starts(line, QLatin1String("SHOT_FULL"))) {  // 13
    shot(r, QStringLiteral("FULL"));
    return true;
  }
  if (starts(line, QLatin1String("SHOT_CROP"))) {  // 14
    shot(r, QStringLiteral("CROP"));
    return true;
  }
  // A full match, unlike the two above, which accept anything after the keyword.
  if (is(line, QLatin1String("SHOT_BIG"))) {  // 15
    shot(r, QStringLiteral("BIG"));
    return true;
  }
  if (starts(line, QLatin1String("STATE,QA,"))) {  // 16
    screen(r, QStringLiteral("QA"));
    return true;
  }
  if (starts(line, QLatin1String("STATE,WIDGET,"))) {  // 17
    // 13 is the length of "STATE,WIDGET,". The mode is passed on untrimmed, and is empty if
    // nothing follows.
    hand(r, H::Latest, QStringLiteral("widget"), [&r, mode = text(line.mid(13))] { emit r.widget_changed(mode); });
    return true;
  }
  if (starts(line, QLatin1String("STATS_SUB,"))) {  // 18
    if (auto k = rest_int(line, QLatin1String("STATS_SUB,")))
      hand(r, H::Latest, QStringLiteral("stats_sub"), [&r, k = *k] { emit r.stats_sub_changed(k); });
    return true;
  }
  if (starts(line, QLatin1String("STATE,PAGE,"))) {  // 19
    screen(r, text(line.mid(11)));
    return true;
  }
  // The underscore test keeps SPOTIFY_COLOR_MODE out of this block, whose end returns false
  // without trying the tests further down. The size test has to come first, so that line[4]
  // exists.
  if (line.size() >= 5 && line[4] == QLatin1Char('_') && starts(line, QLatin1String("SPOT_"))) {
    // 20: exact transport keys
    if (is(line, QLatin1String("SPOT_PREV"))) return spot(r, "PREV", 0), true;
    // The comma operator calls spot() and then returns true. The hold defaults to Each, so three
    // quick SPOT_NEXT lines are three entries, not one.
    if (is(line, QLatin1String("SPOT_PLAYPAUSE"))) return spot(r, "PLAYPAUSE", 0), true;
    if (is(line, QLatin1String("SPOT_NEXT"))) return spot(r, "NEXT", 0), true;
    if (is(line, QLatin1String("SPOT_LIKE"))) return spot(r, "LIKE", 0), true;
    if (starts(line, QLatin1String("SPOT_LIKE,"))) {  // 21
      // Carries the wanted value, so the newest is enough, whereas each bare SPOT_LIKE above
      // counts.
      if (auto v = rest_int(line, QLatin1String("SPOT_LIKE,"))) spot(r, "LIKE_SET", *v, H::Latest);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_SEEK,"))) {  // 22
      if (auto v = rest_int(line, QLatin1String("SPOT_SEEK,"))) spot(r, "SEEK", *v, H::Latest);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_LYRICS,"))) {  // 23
      if (auto v = rest_int(line, QLatin1String("SPOT_LYRICS,"))) spot(r, "LYRICS_TOGGLE", *v);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_BROWSE,"))) {  // 24
      // "SPOT_BROWSE,x,20" gives "BROWSE_X" with 20. Without a second field the offset is 0, while
      // one that is not a number drops the whole line.
      const Fields f = split(rest(line, 12), QLatin1Char(','));
      int offset = 0;
      if (f.count > 1) {
        auto o = as_int(f[1]);
        if (!o) return true;
        offset = *o;
      }
      spot(r, H::Once, QStringLiteral("BROWSE_") + f[0].toString().toUpper(), offset);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_MORECOVERS,"))) {  // 25
      if (auto k = rest_int(line, QLatin1String("SPOT_MORECOVERS,"))) spot(r, "BROWSE_MORECOVERS", *k, H::Once);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_THUMBREQ,"))) {  // 26
      if (auto k = rest_int(line, QLatin1String("SPOT_THUMBREQ,"))) spot(r, "THUMB_REQ", *k, H::Once);
      return true;
    }
    if (starts(line, QLatin1String("SPOT_PLAY_PLAYLIST,"))) {  // 27
      spot_with_uri(r, H::Each, "PLAY_PLAYLIST", 0, text(rest(line, 19)));
      return true;
    }
    if (starts(line, QLatin1String("SPOT_PLAYLIST_TRACKS,"))) {  // 28
      // The URI ends at the first comma here, since an offset may follow; SPOT_PLAY_PLAYLIST above
      // takes the whole rest, commas included.
      const Fields f = split(rest(line, 21), QLatin1Char(','));
      int offset = 0;
      if (f.count > 1) {
        auto o = as_int(f[1]);
        if (!o) return true;
        offset = *o;
      }
      spot_with_uri(r, H::Once, "BROWSE_PLAYLIST_TRACKS", offset, text(f[0]));
      return true;
    }
    if (starts(line, QLatin1String("SPOT_PLAY_TRACK,"))) {  // 29
      spot_with_uri(r, H::Each, "PLAY_TRACK", 0, text(rest(line, 16)));
      return true;
    }
    if (starts(line, QLatin1String("SPOT_PLAY_IN_CTX,"))) {  // 30
      const QStringView rs = rest(line, 17);
      // Cuts at the first comma only: "u,c,d" gives the URI "u" and the context "c,d". Without a
      // comma the context is empty, not absent, so it replaces the one from an earlier line.
      const int comma = rs.indexOf(QLatin1Char(','));
      spot_with_uri(r, H::Each, "PLAY_IN_CTX", 0, text(comma < 0 ? rs : rs.left(comma)),
                    comma < 0 ? QString() : text(rs.mid(comma + 1)));
      return true;
    }
    if (starts(line, QLatin1String("SPOT_PIN,"))) {  // 31
      spot_with_uri(r, H::Each, "PIN_PLAYLIST", 0, text(rest(line, 9)));
      return true;
    }
    if (starts(line, QLatin1String("SPOT_UNPIN,"))) {  // 32
      spot_with_uri(r, H::Each, "UNPIN_PLAYLIST", 0, text(rest(line, 11)));
      return true;
    }
    if (is(line, QLatin1String("SPOT_DEVICES"))) return spot(r, "DEVICES", 0, H::Once), true;  // 33
    if (starts(line, QLatin1String("SPOT_TRANSFER,"))) {  // 34
      // The target of the transfer travels in the mailbox's URI place.
      spot_with_uri(r, H::Each, "TRANSFER", 0, text(rest(line, 14)));
      return true;
    }
    return false;
  }
  if (starts(line, QLatin1String("STATE,MASTER_MUTE,"))) {  // 52
    const Fields f = split(line, QLatin1Char(','));
    // f[2] exists because the prefix itself holds two commas; further fields are ignored.
    if (auto m = as_int(f[2]))
      hand(r, H::Latest, QStringLiteral("master_mute"), [&r, m = *m] { emit r.master_mute_changed(m); });
    return true;
  }
  if (starts(line, QLatin1String("SPOTIFY_COLOR_MODE,"))) {  // 53
    hand(r, H::Latest, QStringLiteral("color_mode"),
         [&r, mode = rest(line, 19).toString().toUpper()] { emit r.spotify_color_mode_changed(mode); });
    return true;
  }
  if (starts(line, QLatin1String("SN,"))) {  // 57
    hand(r, H::Latest, QStringLiteral("serial"), [&r, sn = text(rest(line, 3))] { emit r.serial_num_rx(sn); });
    return true;
  }
  return false;
}

bool parse_m(CDCReader& r, QStringView line) {
  if (starts(line, QLatin1String("MACRO,"))) {  // 5
    const Fields f = split(line, QLatin1Char(','));
    if (f.count != 2) return true;
    auto n = as_int(f[1]);
    // This form has no release: "MACRO,3" only presses button 2. A release comes only from the
    // colon form below, under the same key.
    if (n && in(*n, 1, 6)) button(r, *n - 1, true);
    return true;
  }
  if (starts(line, QLatin1String("MACRO:"))) {  // 11
    const Fields f = split(line, QLatin1Char(':'));
    if (f.count != 3) return true;
    auto n = as_int(f[1]);
    // Exactly "ON" is a press. Any other word, "on" included, is a release.
    if (n && in(*n, 1, 6)) button(r, *n - 1, f[2] == QLatin1String("ON"));
    return true;
  }
  if (starts(line, QLatin1String("MUSICMODE_REQUEST="))) {  // 39
    // Case and surrounding blanks do not matter. A value other than the two below is recognised
    // and ignored.
    const QString v = line.mid(18).trimmed().toString().toLower();
    if (v == QLatin1String("spotify")) spot(r, "MODE_REQ_SPOTIFY", 0, H::Once);
    else if (v == QLatin1String("smtc")) spot(r, "MODE_REQ_SMTC", 0, H::Once);
    return true;
  }
  if (starts(line, QLatin1String("METER_EN,"))) {  // 40
    // Only "1" switches on; any other text, or none, is off. The three meter lines have a key
    // each, so they do not replace one another.
    hand(r, H::Latest, QStringLiteral("meter_en"), [&r, on = rest(line, 9) == QLatin1String("1")] { emit r.meter_enable(on); });
    return true;
  }
  if (starts(line, QLatin1String("METER_SYNC,"))) {
    hand(r, H::Latest, QStringLiteral("meter_sync"), [&r, on = rest(line, 11) == QLatin1String("1")] { emit r.meter_sync(on); });
    return true;
  }
  if (starts(line, QLatin1String("METER_DB,"))) {
    hand(r, H::Latest, QStringLiteral("meter_db"), [&r, on = rest(line, 9) == QLatin1String("1")] { emit r.meter_db(on); });
    return true;
  }
  if (starts(line, QLatin1String("MASTER_VOL,"))) {  // 51
    auto v = rest_int(line, QLatin1String("MASTER_VOL,"));
    if (v && in(*v, 0, 100)) hand(r, H::Latest, QStringLiteral("master_vol"), [&r, v = *v] { emit r.master_vol_changed(v); });
    return true;
  }
  return false;
}

// Sources whose volume lines keep only their newest value while the window is behind.
constexpr int kObsVolumeSources = 64;

// Reduces an OBS line to its keyword and two integers, which stay 0 where the line gives none. A
// keyword not listed here is still passed on, with 0 and 0.
bool parse_obs(CDCReader& r, QStringView line) {  // 42
  const Fields f = split(line, QLatin1Char(','));
  const QStringView kw = f[0];
  const QStringView a = f.count > 1 ? f[1].trimmed() : QStringView();
  int p1 = 0, p2 = 0;
  if (kw == QLatin1String("OBS_STREAM") || kw == QLatin1String("OBS_RECORD")) {
    // START is 1 and PAUSE is 2; any other word, or none, leaves 0.
    if (a == QLatin1String("START")) p1 = 1;
    else if (a == QLatin1String("PAUSE")) p1 = 2;
  } else if (kw == QLatin1String("OBS_SCENE") || kw == QLatin1String("OBS_MUTE") ||
             kw == QLatin1String("OBS_TRANSITION") || kw == QLatin1String("OBS_SRC") ||
             kw == QLatin1String("OBS_PREVIEW") || kw == QLatin1String("OBS_STUDIO")) {
    // A missing value means 0, whereas an unreadable one drops the line.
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
  // A source's volume is a position; every other OBS line is a press.
  const bool volume = kw == QLatin1String("OBS_VOL") && in(p1, 0, kObsVolumeSources - 1);
  // The index is limited because the inbox's bound does not count Latest entries. With 64 keys at
  // most they cannot pile up; a source numbered 64 or higher goes as Each and counts.
  hand(r, volume ? H::Latest : H::Each, volume ? QStringLiteral("obs_vol/%1").arg(p1) : QString(),
       [&r, k = kw.toString(), p1, p2] { emit r.obs_control(k, p1, p2); });
  return true;
}

bool parse_ha(CDCReader& r, QStringView line) {
  enum Kind { Toggle, Bright, ColorTemp, Color, Fan, Climate, Cover, None };
  Kind k = None;
  // Each keyword is tested with its comma, so "HA_COLORTEMP," cannot be taken for "HA_COLOR,".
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
    // A toggle needs only the slot, so it is served before the check for a third field. It is held
    // as Each because two toggles are not the same as one.
    each(r, [&r, s = *slot] { emit r.ha_toggle(s); });
    return true;
  }
  if (f.count < 3) return true;
  if (k == Color) {
    const QStringView hex = f[2].trimmed();
    // "FF8000" gives 255, 128 and 0. A leading "#" makes seven characters, and the line is
    // dropped.
    if (hex.size() != 6) return true;
    const int cr = hex_pair(hex.mid(0, 2)), cg = hex_pair(hex.mid(2, 2)), cb = hex_pair(hex.mid(4, 2));
    if (cr < 0 || cg < 0 || cb < 0) return true;
    hand(r, H::Latest, QStringLiteral("ha_color/%1").arg(*slot),
         [&r, s = *slot, cr, cg, cb] { emit r.ha_color(s, cr, cg, cb); });
    return true;
  }
  auto v = as_int(f[2]);
  if (!v) return true;
  const int s = *slot, x = *v;
  // The key joins name and slot, such as "ha_bright/2", so a new brightness replaces only that
  // slot's held brightness. The reference captures are used before this function returns;
  // `deliver` has its own copies.
  const auto level = [&](const char* name, auto deliver) {
    hand(r, H::Latest, QStringLiteral("%1/%2").arg(QLatin1String(name)).arg(s), deliver);
  };
  switch (k) {
    case Bright:
      if (in(x, 0, 100)) level("ha_bright", [&r, s, x] { emit r.ha_brightness(s, x); });
      break;
    case ColorTemp:
      if (in(x, 100, 600)) level("ha_colortemp", [&r, s, x] { emit r.ha_colortemp(s, x); });
      break;
    case Fan:
      if (in(x, 0, 100)) level("ha_fan", [&r, s, x] { emit r.ha_fan_speed(s, x); });
      break;
    case Climate:
      level("ha_climate", [&r, s, x] { emit r.ha_climate_temp(s, x); });
      break;
    case Cover:
      if (in(x, 0, 100)) level("ha_cover", [&r, s, x] { emit r.ha_cover_pos(s, x); });
      break;
    // Toggle, Color and None have returned before the switch.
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
      // Answered without going through the inbox, so a busy window does not delay it. The flag is
      // cleared by the write's callback, or at once if write_command() returns false; left set, it
      // would keep later pings from being answered.
      if (is(line, QLatin1String("PING"))) {  // 1
        // One answer waiting covers every ping that came meanwhile.
        if (!r._pong_waiting.exchange(true) &&
            !r.write_command(QStringLiteral("PONG\n"), [&r](bool) { r._pong_waiting = false; }))
          r._pong_waiting = false;
      } else if (is(line, QLatin1String("PAGE_LEFT"))) {  // 12
        each(r, [&r] { emit r.page_changed(QStringLiteral("LEFT")); });
      } else if (is(line, QLatin1String("PAGE_RIGHT"))) {
        each(r, [&r] { emit r.page_changed(QStringLiteral("RIGHT")); });
      } else if (is(line, QLatin1String("PRINTER_PAUSE"))) {  // 41
        // Pause and resume share a key, so while the window is behind only the later of the two is
        // delivered.
        hand(r, H::Latest, QStringLiteral("printer"), [&r] { emit r.printer_control(QStringLiteral("PAUSE")); });
      } else if (is(line, QLatin1String("PRINTER_RESUME"))) {
        hand(r, H::Latest, QStringLiteral("printer"), [&r] { emit r.printer_control(QStringLiteral("RESUME")); });
      } else if (starts(line, QLatin1String("PC_PROFILE_SELECT,"))) {  // 43
        hand(r, H::Latest, QStringLiteral("profile"), [&r, name = text(rest(line, 18))] { emit r.pc_profile_select(name); });
      }
      return;
    case 'D':
      if (starts(line, QLatin1String("DEV_TYPE,")))  // 2
        hand(r, H::Latest, QStringLiteral("dev_type"), [&r, t = text(line.mid(9))] { emit r.device_type_rx(t); });
      return;
    case 'S':
      // The result is not used: a line that no parser knows is dropped without notice.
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
        if (f.count == 4) {
          // A toggle's "on" or "off" is its state: the newest of each element counts. A press
          // or a hold counts each.
          const bool state = f[3] == QLatin1String("on") || f[3] == QLatin1String("off");
          // Names cannot hold a comma, being split at it, so "wevent,w,e" cannot mean two
          // different elements. The two-argument arg() fills both places at once, so a "%2" in the
          // first name stays as text.
          hand(r, state ? H::State : H::Each,
               state ? QStringLiteral("wevent,%1,%2").arg(f[1], f[2]) : QString(),
               [&r, w = text(f[1]), e = text(f[2]), a = text(f[3])] { emit r.widget_event(w, e, a); });
        }
      } else if (starts(line, QLatin1String("WMACRO,"))) {  // 37
        each(r, [&r, name = text(rest(line, 7))] { emit r.widget_macro(name); });
      } else if (starts(line, QLatin1String("WLIST"))) {  // 38
        // The inventory is a list: one cut in the middle is never handed over as whole.
        const H part = is(line, QLatin1String("WLIST_BEGIN")) ? H::ListBegin
                       : is(line, QLatin1String("WLIST_END")) ? H::ListEnd
                       : starts(line, QLatin1String("WLIST,")) ? H::ListItem
                                                               : H::Each;
        // The three list parts share the key "wlist", by which the inbox knows what belongs to a
        // cut list. The receiver gets the whole line, keyword included, so it can tell the parts
        // apart.
        hand(r, part, part == H::Each ? QString() : QStringLiteral("wlist"), [&r, l = line.toString()] { emit r.wlist_rx(l); });
      }
      return;
    case 'O':
      if (starts(line, QLatin1String("OBS_"))) parse_obs(r, line);
      return;
    case 'H':
      parse_ha(r, line);
      return;
    case 'F':
      if (is(line, QLatin1String("FW_DO_UPDATE")))  // 55
        hand(r, H::Once, QStringLiteral("fw_do_update"), [&r] { emit r.fw_do_update(); });
      return;
    case 'V':
      if (starts(line, QLatin1String("VER,")))  // 56
        hand(r, H::Latest, QStringLiteral("ver"), [&r, v = text(rest(line, 4))] { emit r.firmware_ver_rx(v); });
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
