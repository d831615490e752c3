#include "plugins/widget_push.h"

#include "feeds/rgb565_image.h"

#include "core/off_gui.h"
#include "core/plugin_registry.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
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

bool on_window_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

std::atomic<int> g_handed_off{0};

// The conversion (a download, a decode) and the transfer, which waits for the deck.
bool convert_and_send(const QString& key, const ImageSource& src, int w, int h) {
  const auto pixels = _wimg_source_to_rgb565(src, w, h, [] { return !_current_work_cancelled(); });
  if (!pixels) return false;
  // Read again at send time: the link may have been replaced while the picture was made.
  const auto sender = PluginRegistry::instance()._wimg_sender();
  return sender && sender(key, *pixels, w, h);
}

}  // namespace

int _widget_pictures_handed_off() { return g_handed_off.load(); }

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
    const QString full_key = _widget_key(key, widget_ns);
    if (!on_window_thread()) return convert_and_send(full_key, src, w, h);
    if (!sender(full_key, QByteArray(), w, h)) return false;  // no deck: false at once
    // Asked on the window's thread (a hook that pushes at once), the picture is made and sent
    // from a worker: the window never waits for a download or for the deck. The answer is
    // then whether it was taken, as for a value line; the transfer logs its outcome.
    if (g_handed_off.fetch_add(1) >= kMaxWidgetPicturesHandedOff) {
      g_handed_off.fetch_sub(1);
      return false;
    }
    try {
      _start_off_gui([full_key, src, w, h] {
        struct Done {
          ~Done() { g_handed_off.fetch_sub(1); }
        } done;
        try {
          convert_and_send(full_key, src, w, h);
        } catch (...) {
        }
      });
    } catch (...) {
      g_handed_off.fetch_sub(1);  // no thread could be had
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace ostrel
