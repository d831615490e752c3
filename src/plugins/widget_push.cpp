#include "plugins/widget_push.h"

#include "feeds/rgb565_image.h"

#include "core/plugin_registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace ostrel {

namespace {

QString cut(const QString& s, int n) { return _first_code_points(s, n); }

QString no_line_breaks(QString s, QChar with) {
  s.replace(QLatin1Char('\r'), with);
  s.replace(QLatin1Char('\n'), with);
  return s;
}

}  // namespace

QString _widget_key(const QString& key, const QString& widget_ns) {
  QString k = key.trimmed();
  k.replace(QLatin1Char(','), QLatin1Char('_'));
  if (!widget_ns.isEmpty() && !k.startsWith(QLatin1Char('_'))) k = widget_ns + QLatin1Char('.') + k;
  // A key is one field of one line, whatever the widget's name holds.
  k = no_line_breaks(k, QLatin1Char('_'));
  k.replace(QLatin1Char(','), QLatin1Char('_'));
  return cut(k, 47);
}

QString _widget_data_line(const QString& widget_ns, const QString& key, const QString& value) {
  QString v = no_line_breaks(value, QLatin1Char(' '));
  v.replace(QLatin1Char(','), QLatin1Char(' '));
  return QStringLiteral("WDATA,%1,%2\n").arg(_widget_key(key, widget_ns), cut(v, 47));
}

std::optional<QString> _widget_series_line(const QString& widget_ns, const QString& key,
                                           const std::vector<double>& values) {
  const size_t first = values.size() > 48 ? values.size() - 48 : 0;
  if (first == values.size()) return std::nullopt;
  QStringList parts;
  for (size_t i = first; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) return std::nullopt;
    double r = std::nearbyint(values[i]);  // halves to the even neighbour
    if (r == 0) r = 0;                     // no "-0"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", r);
    parts << QString::fromLatin1(buf);
  }
  return QStringLiteral("WSERIES,%1,%2\n").arg(_widget_key(key, widget_ns), parts.join(QLatin1Char(',')));
}

bool _push_widget_data(const QString& widget_ns, const QString& key, const QString& value) {
  try {
    const auto sender = PluginRegistry::instance()._wdata_sender();
    if (!sender) return false;
    return sender(_widget_data_line(widget_ns, key, value));
  } catch (...) {
    return false;
  }
}

bool _push_widget_series(const QString& widget_ns, const QString& key, const std::vector<double>& values) {
  try {
    const auto sender = PluginRegistry::instance()._wdata_sender();
    if (!sender) return false;
    const auto line = _widget_series_line(widget_ns, key, values);
    return line && sender(*line);
  } catch (...) {
    return false;
  }
}

bool _push_widget_image(const QString& widget_ns, const QString& key, const WidgetImageSource& source, int width,
                        int height) {
  try {
    const auto sender = PluginRegistry::instance()._wimg_sender();
    if (!sender) return false;
    ImageSource src;
    switch (source.kind) {
      case WidgetImageSource::Kind::Text: src = source.text; break;
      case WidgetImageSource::Kind::Bytes: src = source.bytes; break;
      case WidgetImageSource::Kind::Image: src = source.image; break;
    }
    const int w = std::clamp(width, 1, 240), h = std::clamp(height, 1, 140);
    const auto pixels = _wimg_source_to_rgb565(src, w, h);
    if (!pixels) return false;
    return sender(_widget_key(key, widget_ns), *pixels, w, h);
  } catch (...) {
    return false;
  }
}

}  // namespace ostrel
