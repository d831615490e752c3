/*
 * Guesses picture addresses from a typed query, tests them on a worker thread and shows the hits
 * as cards to click. Typing restarts a timer whose end starts a search; a search cancels the one
 * before it, then starts a new worker whose batches return to the GUI thread and become cards. A
 * card fetches its own thumbnail, and a press on it stores the picture through a background job.
 * The card list, the worker list and the running count belong to the GUI thread; the worker and
 * the jobs learn of a cancel through flags.
 */
#include "device_icons/icons8_search.h"

#include "core/http_client.h"
#include "core/icon_files.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/picture_decoder.h"
#include "device_icons/icon_style.h"
#include "ui/animated_combo_box.h"
#include "ui/elided_label.h"
#include "ui/palette.h"
#include "ui/style_builders.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel {

namespace {

const QByteArray kIcons8UserAgent = QByteArrayLiteral("OstrelControl");

// The worker's signals cross threads, so Qt has to copy their arguments into queued events and
// needs these types registered. The names carry the namespace because the signals are declared
// with it. The static makes repeated calls free, so both constructors can call this.
void register_icons8_types() {
  static const bool once = [] {
    qRegisterMetaType<Icons8Hit>("ostrel::Icons8Hit");
    qRegisterMetaType<Icons8Hits>("ostrel::Icons8Hits");
    return true;
  }();
  (void)once;
}

}  // namespace

// The values become a path segment of the probed address, except "all", which the worker expands.
// The order matters beyond the combo box: styles are probed in it, so the early ones fill the hit
// limit first.
const QList<QPair<QString, QString>>& _ICONS8_STYLES() {
  static const QList<QPair<QString, QString>> styles = {
      {QStringLiteral("all"), QStringLiteral("All Styles")},
      {QStringLiteral("color"), QStringLiteral("Color")},
      {QStringLiteral("ios-filled"), QStringLiteral("White Filled")},
      {QStringLiteral("ios"), QStringLiteral("Outline")},
      {QStringLiteral("fluency"), QStringLiteral("3D Fluency")},
      {QStringLiteral("flat-color"), QStringLiteral("Flat Color")},
      {QStringLiteral("3d-fluency"), QStringLiteral("3D")},
      {QStringLiteral("dusk"), QStringLiteral("Dusk")},
  };
  return styles;
}

// Builds the guesses in the order they are probed. "Google Maps" gives google-maps, googlemaps,
// four suffixed forms, maps-google and four more suffixed forms: 11 slugs. The single word
// "camera" gives 16, ending with "cameras".
QStringList _icons8_slug_variations(const QString& query) {
  const QString q = query.toLower().trimmed();
  if (q.isEmpty()) return {};
  QString base = q;
  base.replace(QLatin1Char(' '), QLatin1Char('-'));
  static const QRegularExpression ws(QStringLiteral("\\s+"));
  const QStringList words = q.split(ws, Qt::SkipEmptyParts);

  QStringList out;
  // Drops repeats and empty strings. Empty ones do occur: the query "and &" has no words left once
  // its connectives are removed.
  auto add = [&out](const QString& s) {
    if (!s.isEmpty() && !out.contains(s)) out << s;
  };
  add(base);
  QString joined = q;
  joined.remove(QLatin1Char(' '));
  if (joined != base) add(joined);
  for (const char* suffix : {"-logo", "-new", "-app", "-alt"}) add(base + QLatin1String(suffix));
  if (words.size() >= 2) {
    // Differs from the base when the query has repeated inner spaces: "a  b" gives "a--b" above
    // but "a-b" here.
    add(words.join(QLatin1Char('-')));
    add(words.join(QString()));
    QStringList reversed(words.rbegin(), words.rend());
    add(reversed.join(QLatin1Char('-')));
    if (words.contains(QStringLiteral("and")) || words.contains(QStringLiteral("&"))) {
      QStringList others;
      for (const QString& w : words)
        if (w != QLatin1String("and") && w != QLatin1String("&")) others << w;
      add(others.join(QLatin1Char('-')));
    }
  }
  for (const char* suffix : {"-2", "-square", "-circle", "-1"}) add(base + QLatin1String(suffix));
  if (words.size() == 1) {
    const QString& w = words.first();
    for (const char* suffix : {"-sign", "-symbol", "-icon", "-filled", "-outline", "-rounded"}) add(w + QLatin1String(suffix));
    // Swaps singular and plural by the last letter alone: "maps" also tries "map", "camera" also
    // tries "cameras".
    add(w.endsWith(QLatin1Char('s')) ? w.left(w.size() - 1) : w + QLatin1Char('s'));
  }
  return out;
}

// The probe address adds its own slash after the base, so trailing ones are cut here. A setting
// that is blank or holds nothing but slashes falls back to the default, as do null settings.
QString _icons8_base_url(QSettings* settings) {
  const QString def = QStringLiteral("https://img.icons8.com");
  QString base = settings ? settings->value(QStringLiteral("icons8_base_url"), def).toString().trimmed() : def;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base.isEmpty() ? def : base;
}

// ---- worker ----

_Icons8SearchWorker::_Icons8SearchWorker(const QString& query, const QString& style, const QString& base_url, QObject* parent)
    : QThread(parent), _query(query), _style(style.isEmpty() ? QStringLiteral("all") : style), _base(base_url) {
  register_icons8_types();
}

// Walks style by style, and within a style slug by slug, with one blocking probe at a time.
// "camera" in all styles means up to 7 x 16 = 112 probes. A cancelled run ends without emitting
// finished; the other paths emit it once, from inside run(), so the thread is still alive when the
// receiver hears of it and must not be deleted there.
void _Icons8SearchWorker::run() {
  const QStringList slugs = _icons8_slug_variations(_query);
  if (slugs.isEmpty()) {
    emit finished({});
    return;
  }
  QStringList styles;
  if (_style == QLatin1String("all")) {
    for (const auto& [value, label] : _ICONS8_STYLES())
      if (value != QLatin1String("all")) styles << value;
  } else {
    styles << _style;
  }
  HttpClient http;
  Icons8Hits results, batch;
  for (const QString& style : styles) {
    for (const QString& slug : slugs) {
      // The flag is looked at between probes, so a cancel can take as long as the probe under way.
      if (_cancelled) return;
      HttpRequest req;
      // HEAD brings back the status without the picture, which is all a probe needs.
      req.method = QStringLiteral("HEAD");
      req.url = QStringLiteral("%1/%2/480/%3.png").arg(_base, style, slug);
      req.headers = {{QByteArrayLiteral("User-Agent"), kIcons8UserAgent}};
      req.timeout_s = 4.0;
      ++_probes;
      const HttpResponse resp = http.request(req);
      // A time-out or network error counts as a miss just like a 404; nothing is retried and the
      // search goes on.
      if (!resp.error.isEmpty() || resp.status != 200) continue;
      const Icons8Hit hit{req.url, slug, style};
      results << hit;
      batch << hit;
      // Hits go out in sixes so cards appear during the search; 14 hits arrive as 6, 6 and a last
      // 2.
      if (batch.size() == kBatch) {
        emit partial(batch);
        batch.clear();
      }
      // Reaching the limit ends the whole search, not just this style. With 42 hits in batches of
      // 6 nothing is left over here; the check on the batch matters once either constant changes.
      if (results.size() >= kMaxHits) {
        if (!batch.isEmpty()) emit partial(batch);
        emit finished(results);
        return;
      }
    }
  }
  // Catches a cancel that came during the very last probe, after the loop's own check.
  if (_cancelled) return;
  if (!batch.isEmpty()) emit partial(batch);
  emit finished(results);
}

// ---- popup ----

_Icons8Popup::_Icons8Popup(QSettings* settings, QWidget* parent)
    : FramelessDialog(QStringLiteral("Search Icons8"), parent), _settings(settings) {
  register_icons8_types();
  setFixedSize(650, 480);
  setModal(true);
  _build();
}

// A worker must not be destroyed while it runs: a cancelled one ends after its probe under
// way (at most its time-out), and nothing it says reaches this popup any more. A download
// still running is cut short.
_Icons8Popup::~_Icons8Popup() {
  _download_cancel.raise();
  // Handed over rather than waited for: the window never sits out a probe's time-out.
  for (_Icons8SearchWorker* w : std::as_const(_workers)) {
    // Cancel comes first so the thread is already on its way out when it is handed over. The
    // workers have no parent, so this list is what owns them until the unique_ptr takes each one.
    w->cancel();
    disconnect(w, nullptr, this, nullptr);
    _hand_off_thread(std::unique_ptr<QThread>(w));
  }
}

void _Icons8Popup::_build() {
  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(16, 8, 16, 12);
  lay->setSpacing(8);
  auto* row = new QHBoxLayout;
  _query = new QLineEdit;
  _query->setPlaceholderText(QStringLiteral("Search (e.g. spotify, camera, wifi)..."));
  _query->setFixedHeight(36);
  _query->setStyleSheet(QStringLiteral("QLineEdit { %1 background:%2; color:%3; border:none; border-radius:8px;"
                                       " padding:0 12px; }")
                            .arg(_icon_font_css(12), CARD, WHITE));
  row->addWidget(_query, 1);
  _style = new AnimatedComboBox;
  _style->setFixedSize(130, 36);
  // The brand look at size 10 with a narrower text inset, so "All Styles" fits in 130 px.
  _style->setStyleSheet(_brand_combo_qss() + QStringLiteral("QComboBox { font-family:'%1'; font-size:10pt; padding:6px 26px 6px 10px;"
                                                            " border-radius:8px; }")
                                                 .arg(FONT()));
  // The label is shown and the value kept as item data, which _search reads back.
  for (const auto& [value, label] : _ICONS8_STYLES()) _style->addItem(label, value);
  _style_combo_view(_style);
  row->addWidget(_style);
  lay->addLayout(row);

  // Sets _grid_host and _grid, which _make_card and _on_partial need before the first hit arrives.
  QScrollArea* scroll = _icon_grid_scroll(6, 2, false, _grid_host, _grid);
  lay->addWidget(scroll, 1);

  _status = _plain_label(QStringLiteral("Type to search Icons8"));
  _status->setAlignment(Qt::AlignCenter);
  _status->setWordWrap(true);  // a refusal says why at length
  _status->setStyleSheet(_icon_font_css(10) + QStringLiteral(" color:%1;").arg(_close_idle_color()));
  lay->addWidget(_status);

  _debounce_timer = new QTimer(this);
  _debounce_timer->setSingleShot(true);
  _debounce_timer->setInterval(400);
  // Connected after the combo box is filled, since adding the first item changes its current index
  // and would otherwise call _search. A style change searches at once; typing waits for the timer.
  connect(_debounce_timer, &QTimer::timeout, this, &_Icons8Popup::_search);
  connect(_query, &QLineEdit::textChanged, this, &_Icons8Popup::_debounce);
  connect(_style, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { _search(); });
}

// Starting a running timer restarts it, so keys less than 400 ms apart lead to one search, 400 ms
// after the last.
void _Icons8Popup::_debounce() { _debounce_timer->start(); }

// A blank query returns before anything is touched, so the cards on show and a running search stay
// as they are.
void _Icons8Popup::_search() {
  const QString q = _query->text().trimmed();
  if (q.isEmpty()) return;
  // The old worker is cancelled and disconnected but not deleted, as its thread may be inside a
  // probe. It stays in _workers for the destructor.
  if (_active) {
    _active->cancel();
    disconnect(_active, nullptr, this, nullptr);
    _active = nullptr;
  }
  _status->setText(QStringLiteral("Searching..."));
  _count = 0;
  // Deleting a card clears the QPointer its thumbnail request holds on the label, so a late reply
  // finds no target. Direct deletion works because this runs from the timer or the combo box, not
  // from a card's own event.
  for (QWidget* card : std::as_const(_cards)) {
    _grid->removeWidget(card);
    delete card;
  }
  _cards.clear();
  QString style = _style->currentData().toString();
  if (style.isEmpty()) style = QStringLiteral("all");
  // Created without a parent: a child would be deleted along with the popup, perhaps while still
  // running.
  auto* worker = new _Icons8SearchWorker(q, style, _icons8_base_url(_settings));
  connect(worker, &_Icons8SearchWorker::partial, this, &_Icons8Popup::_on_partial);
  connect(worker, &_Icons8SearchWorker::finished, this, &_Icons8Popup::_on_done);
  _active = worker;
  _workers << worker;
  worker->start();
}

// Seven cards to a row, placed by the running count, so batches continue where the last one
// stopped: the ninth hit has index 8 and lands in row 1, column 1.
void _Icons8Popup::_on_partial(const Icons8Hits& batch) {
  for (const Icons8Hit& hit : batch) {
    QWidget* card = _make_card(hit.url, hit.slug, hit.style);
    _grid->addWidget(card, _count / 7, _count % 7);
    _cards << card;
    ++_count;
  }
  _status->setText(QStringLiteral("%1 found — click to save").arg(_count));
}

// The cards are already there from the batches, so the full list only tells whether anything was
// found. The worker stays in _workers, as its thread may not have ended yet.
void _Icons8Popup::_on_done(const Icons8Hits& results) {
  _active = nullptr;
  if (results.isEmpty()) _status->setText(QStringLiteral("No icons found. Try different keywords."));
}

// The address and slug travel as dynamic properties, which eventFilter reads on a click. The
// object name ties the style rule to the card itself, so its labels don't inherit the background.
QWidget* _Icons8Popup::_make_card(const QString& url, const QString& slug, const QString& style) {
  auto* card = new QFrame(_grid_host);
  card->setObjectName(QStringLiteral("i8Card"));
  card->setProperty("url", url);
  card->setProperty("slug", slug);
  card->setFixedSize(76, 76);
  card->setCursor(Qt::PointingHandCursor);
  card->setToolTip(QStringLiteral("%1 (%2)").arg(slug, style));
  card->setStyleSheet(QStringLiteral("#i8Card { background:%1; border-radius:8px; }").arg(CARD));
  auto* lay = new QVBoxLayout(card);
  lay->setContentsMargins(4, 6, 4, 4);
  lay->setSpacing(2);
  auto* img = new QLabel;
  img->setObjectName(QStringLiteral("i8Image"));
  img->setFixedSize(40, 40);
  img->setAlignment(Qt::AlignCenter);
  img->setStyleSheet(QStringLiteral("background:transparent;"));
  lay->addWidget(img, 0, Qt::AlignHCenter);
  auto* text = new ElidedLabel(slug);
  text->setObjectName(QStringLiteral("i8Caption"));
  text->setAlignment(Qt::AlignCenter);
  text->setStyleSheet(_icon_font_css(7) + QStringLiteral(" color:%1; background:transparent;").arg(GRAY));
  lay->addWidget(text);
  card->installEventFilter(this);

  // Made with the first card and shared by all later ones.
  if (!_nam) _nam = new QNetworkAccessManager(this);
  QNetworkRequest req{QUrl(url)};
  req.setRawHeader("User-Agent", kIcons8UserAgent);
  QNetworkReply* reply = _nam->get(req);
  // A thumbnail is a small picture: a body past the icon limit ends its download, and what
  // arrives is decoded off the window's thread, no larger than the card shows it.
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
    // The total is -1 when the server gives no length, so the bytes received are checked as well.
    if (received > kMaxIconDownloadBytes || total > kMaxIconDownloadBytes) reply->abort();
  });
  QPointer<QLabel> target = img;
  connect(reply, &QNetworkReply::finished, this, [this, reply, target, slug] {
    reply->deleteLater();
    // An aborted reply also ends up here, with an error set. The card may be gone by now if a new
    // search has started.
    if (reply->error() != QNetworkReply::NoError || !target) return;
    const QByteArray body = reply->read(kMaxIconDownloadBytes);
    run_off_gui<QImage>(
        this,
        [body, slug] {
          // Works on QImage because QPixmap belongs to the GUI thread; the callback below
          // converts. The second scaling also brings smaller pictures up to the 40 px box.
          const QImage img = _decode_picture_bytes(body, QSize(40, 40), QStringLiteral("the Icons8 picture ") + slug);
          return img.isNull() ? img : img.scaled(40, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        },
        [target](QImage img) {
          // Checked again, since the card can disappear while the picture is being decoded.
          if (target && !img.isNull()) target->setPixmap(QPixmap::fromImage(img));
        });
  });
  return card;
}

// Any mouse button counts as a click. The press is consumed for cards and passed to the base class
// for everything else.
bool _Icons8Popup::eventFilter(QObject* obj, QEvent* e) {
  if (e->type() == QEvent::MouseButtonPress) {
    if (auto* card = qobject_cast<QFrame*>(obj); card && _cards.contains(card)) {
      _download(card->property("url").toString(), card->property("slug").toString());
      return true;
    }
  }
  return FramelessDialog::eventFilter(obj, e);
}

void _Icons8Popup::_download(const QString& url, const QString& slug) {
  QString name = slug;
  // Keeps the slug a single file name inside the icon folder: "a/b" is stored as a_b.png.
  name.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_')).replace(QLatin1Char(' '), QLatin1Char('_'));
  // One download per name at a time: both would write the same temporary file.
  if (_downloading.contains(name)) return;
  _downloading.insert(name);
  _status->setText(QStringLiteral("Downloading %1.png...").arg(name));
  // The download (up to its 15 s time-out) and the conversion run off the window's thread;
  // closing the popup ends the download.
  const CancelFlag cancel = _download_cancel;
  // The job captures copies and no popup member, so it can outlive the popup. Every return is a
  // text for the status line.
  run_off_gui<QString>(
      this,
      [url, name, cancel] {
        CancelScope scope(cancel);
        const QDir icons(ICONS_DIR());
        icons.mkpath(QStringLiteral("."));
        const QString target = icons.filePath(name + QStringLiteral(".png"));
        // Replacing an existing icon adds no file, so the folder is asked for room only when the
        // name is new, and before anything is downloaded.
        if (!QFileInfo::exists(target)) {
          const QString full = _icon_folder_refusal(icons.absolutePath(), 1);
          if (!full.isEmpty()) return QStringLiteral("Not saved: %1").arg(full);
        }
        // The download goes beside the target and the target is left to the conversion step, so a
        // failed download leaves an icon already stored under this name untouched.
        const QString tmp = target + QStringLiteral(".tmp");
        HttpRequest req;
        req.url = url;
        req.headers = {{QByteArrayLiteral("User-Agent"), kIcons8UserAgent}};
        req.timeout_s = 15.0;
        req.max_body_bytes = kMaxIconDownloadBytes;
        HttpClient http;
        const HttpResponse resp = http.request(req);
        // Tested before ok() so an oversized picture gets its own message. The shift turns bytes
        // into megabytes: 4194304 >> 20 is 4.
        if (resp.too_large) return QStringLiteral("Download failed: the picture is larger than %1 MB").arg(kMaxIconDownloadBytes >> 20);
        if (!resp.ok())
          return QStringLiteral("Download failed: %1").arg(resp.error.isEmpty() ? QStringLiteral("HTTP %1").arg(resp.status) : resp.error);
        QFile f(tmp);
        // A short write counts as a failure too. The error text is read before close(), which
        // clears it.
        if (!f.open(QIODevice::WriteOnly) || f.write(resp.body) != resp.body.size()) {
          const QString err = f.errorString();
          f.close();
          QFile::remove(tmp);
          return QStringLiteral("Download failed: %1").arg(err);
        }
        // Closing flushes the buffered bytes, which must be on disk before the conversion opens
        // the file by its path.
        f.close();
        const bool ok = _resize_icon_for_device(tmp, target);
        QFile::remove(tmp);
        return ok ? QStringLiteral("Saved: %1.png").arg(name) : QStringLiteral("Failed to process icon");
      },
      [this, name](QString text) {
        // Runs after success and failure alike, so a failed name can be clicked again.
        _downloading.remove(name);
        _status->setText(text);
      });
}

}  // namespace ostrel
