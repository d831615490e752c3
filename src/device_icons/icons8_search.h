#pragma once
// The Icons8 search: without any search request to the service, a worker turns the query
// into likely icon names ("slugs") and probes the image address of each in each style with
// HEAD requests; hits show as they are found and a click stores one as a device icon (the
// download and its conversion off the window's thread).
#include "core/cancel_flag.h"
#include "ui/frameless_dialog.h"

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <atomic>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QSettings;
class QTimer;
class QWidget;

namespace ostrel {

struct Icons8Hit {
  QString url;
  QString slug;
  QString style;
};
using Icons8Hits = QVector<Icons8Hit>;

// (value, label) in the style box's order; "all" stands for the other seven.
const QList<QPair<QString, QString>>& _ICONS8_STYLES();

// The slugs probed for a query, priority ones first, without repeats.
QStringList _icons8_slug_variations(const QString& query);

// Largest picture taken from the image service, a thumbnail or a download (a 480 px icon is a
// few dozen kilobytes).
inline constexpr qint64 kMaxIconDownloadBytes = 4 * 1024 * 1024;

// The image service's base address (a setting; https://img.icons8.com by default).
QString _icons8_base_url(QSettings* settings);

class _Icons8SearchWorker : public QThread {
  Q_OBJECT
 public:
  static constexpr int kMaxHits = 42;
  static constexpr int kBatch = 6;
  _Icons8SearchWorker(const QString& query, const QString& style, const QString& base_url, QObject* parent = nullptr);
  void cancel() { _cancelled = true; }
  bool cancelled() const { return _cancelled; }
  int probes() const { return _probes; }

 signals:
  void partial(const ostrel::Icons8Hits& batch);
  void finished(const ostrel::Icons8Hits& results);

 protected:
  void run() override;

 private:
  QString _query, _style, _base;
  std::atomic<bool> _cancelled{false};
  std::atomic<int> _probes{0};
};

class _Icons8Popup : public FramelessDialog {
  Q_OBJECT
 public:
  _Icons8Popup(QSettings* settings, QWidget* parent = nullptr);
  ~_Icons8Popup() override;

  void _build();
  void _debounce();
  void _search();
  void _on_partial(const Icons8Hits& batch);
  void _on_done(const Icons8Hits& results);
  QWidget* _make_card(const QString& url, const QString& slug, const QString& style);
  void _download(const QString& url, const QString& slug);

  QSettings* _settings = nullptr;
  QLineEdit* _query = nullptr;
  QComboBox* _style = nullptr;
  QWidget* _grid_host = nullptr;
  QGridLayout* _grid = nullptr;
  QLabel* _status = nullptr;
  QTimer* _debounce_timer = nullptr;
  QList<QWidget*> _cards;
  int _count = 0;
  _Icons8SearchWorker* _active = nullptr;
  QList<_Icons8SearchWorker*> _workers;
  QNetworkAccessManager* _nam = nullptr;
  // Downloads under way (by file name), and what ends them when the popup closes.
  QSet<QString> _downloading;
  CancelFlag _download_cancel;

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override;
};

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::Icons8Hit)
Q_DECLARE_METATYPE(ostrel::Icons8Hits)
