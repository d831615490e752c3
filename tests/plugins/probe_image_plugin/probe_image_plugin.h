#pragma once
// A Qt image-format plugin that does nothing but say, when the library is loaded, that its code
// ran: the guard routes test hands it to a package that tries to put it where Qt looks for its
// plugins (the program's own folder).
#include <QImageIOPlugin>

class ProbeImagePlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "probe_image_plugin.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};
