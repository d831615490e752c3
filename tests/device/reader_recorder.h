/*
 * Turns signal emissions into text that a test can compare or wait for. The constructor connects
 * one lambda per signal; each formats its arguments and passes them to add(), which appends to a
 * single list under a mutex. Tests read that list from their own thread through events() and the
 * two lookups built on it. The lambdas hold a pointer to the recorder and nothing disconnects
 * them, so the reader must have stopped emitting before the recorder is destroyed. ConnectedReader
 * does this by stopping the reader first, then dropping the recorder, then the reader.
 */
#pragma once
// Records every signal of a reader as text ("slider_changed(1,100)"), in emission order.
#include "device/cdc_reader.h"

#include <mutex>
#include <QStringList>

namespace ostrel::test {

// Not a QObject, so its destruction does not end the connections. The mutex member also makes it
// non-copyable, which keeps the pointer held by the lambdas tied to one object.
class ReaderRecorder {
 public:
  // Direct connections: events are recorded on the emitting thread.
  explicit ReaderRecorder(CDCReader& r, bool include_raw = false) {
    // Formatters for text, integers and booleans. The lambdas below capture them by value, since
    // these locals are gone once the constructor returns.
    auto s = [](const QString& v) { return v; };
    auto i = [](int v) { return QString::number(v); };
    auto b = [](bool v) { return QString(v ? "true" : "false"); };
    QObject::connect(&r, &CDCReader::slider_changed, [=](int a, int p) { add("slider_changed", {i(a), i(p)}); });
    QObject::connect(&r, &CDCReader::macro_changed, [=](int a, bool p) { add("macro_changed", {i(a), b(p)}); });
    QObject::connect(&r, &CDCReader::curve_changed, [=](int a) { add("curve_changed", {i(a)}); });
    QObject::connect(&r, &CDCReader::cal_raw, [=](int a, int p) { add("cal_raw", {i(a), i(p)}); });
    QObject::connect(&r, &CDCReader::cal_done, [=](const QString& a) { add("cal_done", {s(a)}); });
    QObject::connect(&r, &CDCReader::status_msg, [=](const QString& a) { add("status_msg", {s(a)}); });
    QObject::connect(&r, &CDCReader::connected, [=](bool a, const QString& p) { add("connected", {b(a), s(p)}); });
    // Raw traffic is left out by default, because it would mix with the decoded events and upset
    // tests that compare the whole list.
    if (include_raw) {
      QObject::connect(&r, &CDCReader::raw_rx, [=](const QString& a) { add("raw_rx", {s(a)}); });
      QObject::connect(&r, &CDCReader::raw_tx, [=](const QString& a) { add("raw_tx", {s(a)}); });
    }
    QObject::connect(&r, &CDCReader::spot_control, [=](const QString& a, int v) { add("spot_control", {s(a), i(v)}); });
    QObject::connect(&r, &CDCReader::obs_control, [=](const QString& a, int p, int q) { add("obs_control", {s(a), i(p), i(q)}); });
    QObject::connect(&r, &CDCReader::spotify_color_mode_changed, [=](const QString& a) { add("spotify_color_mode_changed", {s(a)}); });
    QObject::connect(&r, &CDCReader::device_type_rx, [=](const QString& a) { add("device_type_rx", {s(a)}); });
    QObject::connect(&r, &CDCReader::page_changed, [=](const QString& a) { add("page_changed", {s(a)}); });
    QObject::connect(&r, &CDCReader::pc_profile_select, [=](const QString& a) { add("pc_profile_select", {s(a)}); });
    QObject::connect(&r, &CDCReader::widget_changed, [=](const QString& a) { add("widget_changed", {s(a)}); });
    QObject::connect(&r, &CDCReader::stats_sub_changed, [=](int a) { add("stats_sub_changed", {i(a)}); });
    QObject::connect(&r, &CDCReader::screen_changed, [=](const QString& a) { add("screen_changed", {s(a)}); });
    QObject::connect(&r, &CDCReader::screenshot_request, [=](const QString& a) { add("screenshot_request", {s(a)}); });
    // Only the size is kept, not the pixels: a 320 by 240 image becomes
    // "screenshot_image(320,240)".
    QObject::connect(&r, &CDCReader::screenshot_image, [=](const QImage& im) { add("screenshot_image", {i(im.width()), i(im.height())}); });
    QObject::connect(&r, &CDCReader::widget_event, [=](const QString& a, const QString& e, const QString& x) { add("widget_event", {s(a), s(e), s(x)}); });
    QObject::connect(&r, &CDCReader::widget_macro, [=](const QString& a) { add("widget_macro", {s(a)}); });
    QObject::connect(&r, &CDCReader::custom_widget_loaded, [=](const QString& a) { add("custom_widget_loaded", {s(a)}); });
    QObject::connect(&r, &CDCReader::wlist_rx, [=](const QString& a) { add("wlist_rx", {s(a)}); });
    QObject::connect(&r, &CDCReader::ha_toggle, [=](int a) { add("ha_toggle", {i(a)}); });
    QObject::connect(&r, &CDCReader::ha_brightness, [=](int a, int v) { add("ha_brightness", {i(a), i(v)}); });
    QObject::connect(&r, &CDCReader::ha_color, [=](int a, int x, int y, int z) { add("ha_color", {i(a), i(x), i(y), i(z)}); });
    QObject::connect(&r, &CDCReader::ha_colortemp, [=](int a, int v) { add("ha_colortemp", {i(a), i(v)}); });
    QObject::connect(&r, &CDCReader::ha_fan_speed, [=](int a, int v) { add("ha_fan_speed", {i(a), i(v)}); });
    QObject::connect(&r, &CDCReader::ha_climate_temp, [=](int a, int v) { add("ha_climate_temp", {i(a), i(v)}); });
    QObject::connect(&r, &CDCReader::ha_cover_pos, [=](int a, int v) { add("ha_cover_pos", {i(a), i(v)}); });
    QObject::connect(&r, &CDCReader::master_vol_changed, [=](int a) { add("master_vol_changed", {i(a)}); });
    // The argument is an integer, so it is recorded as a number, unlike the meter signals below,
    // which give "true" or "false".
    QObject::connect(&r, &CDCReader::master_mute_changed, [=](int a) { add("master_mute_changed", {i(a)}); });
    // With no arguments the parentheses stay: "check_update()".
    QObject::connect(&r, &CDCReader::check_update, [=]() { add("check_update", {}); });
    QObject::connect(&r, &CDCReader::fw_do_update, [=]() { add("fw_do_update", {}); });
    QObject::connect(&r, &CDCReader::firmware_ver_rx, [=](const QString& a) { add("firmware_ver_rx", {s(a)}); });
    QObject::connect(&r, &CDCReader::serial_num_rx, [=](const QString& a) { add("serial_num_rx", {s(a)}); });
    QObject::connect(&r, &CDCReader::printer_control, [=](const QString& a) { add("printer_control", {s(a)}); });
    QObject::connect(&r, &CDCReader::meter_enable, [=](bool a) { add("meter_enable", {b(a)}); });
    QObject::connect(&r, &CDCReader::meter_sync, [=](bool a) { add("meter_sync", {b(a)}); });
    QObject::connect(&r, &CDCReader::meter_db, [=](bool a) { add("meter_db", {b(a)}); });
  }

  // Returns a copy made under the lock, so a caller can walk it while the reader's thread goes on
  // appending.
  QStringList events() const {
    std::lock_guard<std::mutex> lk(_m);
    return _events;
  }
  // Call it before the action under test; an event emitted on another thread just afterwards is
  // still recorded.
  void clear() {
    std::lock_guard<std::mutex> lk(_m);
    _events.clear();
  }
  // Matches the whole text, arguments included: "page_changed" alone does not find
  // "page_changed(x)". Use has_prefix() when the arguments are not known.
  bool has(const QString& e) const { return events().contains(e); }
  bool has_prefix(const QString& p) const {
    // Walks one snapshot with no lock held; events that arrive during the loop are seen by the
    // next call.
    for (const QString& e : events())
      if (e.startsWith(p)) return true;
    return false;
  }

 private:
  void add(const char* name, const QStringList& args) const {
    std::lock_guard<std::mutex> lk(_m);
    // Arguments are joined without escaping, so a comma inside a text looks the same as a
    // separator.
    _events << QString::fromLatin1(name) + "(" + args.join(",") + ")";
  }
  // Mutable so that the const readers can lock it. It is not recursive, so code that holds it must
  // not call events().
  mutable std::mutex _m;
  mutable QStringList _events;
};

}  // namespace ostrel::test
