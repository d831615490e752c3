#pragma once
// What a plugin's push_widget_data / push_widget_series / push_widget_image send: the line
// (or picture) built from the plugin's key and value, handed to the device senders that the
// registry holds (installed by the device bridge at each connection). Any thread; nothing
// here throws, every failure answers false.
#include "device/device_text.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>
#include <vector>

namespace ostrel {

// The key as the deck sees it: trimmed, "," and line ends turned into "_", put under the
// widget's name (`widget_ns` + ".") unless it starts with "_" (a shared feed), cut to 47
// characters.
QString _widget_key(const QString& key, const QString& widget_ns);
// "WDATA,<key>,<value>\n": the value with line ends and "," turned into blanks, 47 characters.
QString _widget_data_line(const QString& widget_ns, const QString& key, const QString& value);
// "WSERIES,<key>,<n>,<n>...\n" from the last 48 values rounded half to even; nothing when no
// value is left or one is not a finite number.
std::optional<QString> _widget_series_line(const QString& widget_ns, const QString& key,
                                           const std::vector<double>& values);

bool _push_widget_data(const QString& widget_ns, const QString& key, const QString& value);
bool _push_widget_series(const QString& widget_ns, const QString& key, const std::vector<double>& values);

// A plugin's picture: a web address or file path, encoded image bytes, or a decoded image.
struct WidgetImageSource {
  enum class Kind { Text, Bytes, Image };
  Kind kind = Kind::Text;
  QString text;
  QByteArray bytes;
  QImage image;
};
// Off the window's thread: blocks for the conversion and the transfer, true only when the deck
// took the picture. On it: the same work is handed to a worker and the answer is whether it
// was taken (a device is linked and fewer than kMaxWidgetPicturesHandedOff such pictures are
// still on their way); the window never waits for a download or for the deck.
inline constexpr int kMaxWidgetPicturesHandedOff = 4;
bool _push_widget_image(const QString& widget_ns, const QString& key, const WidgetImageSource& source, int width,
                        int height);
// Pictures handed off the window's thread and not yet sent or given up (tests).
int _widget_pictures_handed_off();

}  // namespace ostrel
