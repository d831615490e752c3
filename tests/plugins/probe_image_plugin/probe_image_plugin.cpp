#include "probe_image_plugin.h"

#include <QFile>

namespace {

// Runs as the library is loaded, before Qt asks it anything: the file named by the variable
// (set only by the test that hands the library out) is made.
struct MarkOnLoad {
  MarkOnLoad() {
    const QByteArray path = qgetenv("OSTREL_PROBE_PLUGIN_MARK");
    if (path.isEmpty()) return;
    QFile mark(QFile::decodeName(path));
    if (mark.open(QIODevice::WriteOnly)) mark.write("loaded\n");
  }
} mark_on_load;

}  // namespace

QImageIOPlugin::Capabilities ProbeImagePlugin::capabilities(QIODevice*, const QByteArray&) const { return {}; }

QImageIOHandler* ProbeImagePlugin::create(QIODevice*, const QByteArray&) const { return nullptr; }
