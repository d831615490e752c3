#include "device_icons/icon_packs.h"
#include "ui/frameless_dialog.h"

#include "core/http_client.h"
#include "core/icon_files.h"
#include "core/json.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/zip_caps.h"
#include "device_icons/icon_style.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/style_builders.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantMap>

#include <zip.h>

#include <cstdio>
#include <memory>

namespace ostrel {

namespace {

const QByteArray kPacksUserAgent = QByteArrayLiteral("OstrelControl");
const QString kInstalledKey = QStringLiteral("installed_icon_packs");
const QString kFilesKey = QStringLiteral("icon_pack_files");
// Pack id -> (file name -> {"sha256": the digest of the bytes the pack wrote there, "member":
// the archive member they came from}): what an update may replace and a removal may take.
const QString kDigestsKey = QStringLiteral("icon_pack_digests");

void register_pack_types() {
  static const bool once = [] {
    qRegisterMetaType<IconPack>("ostrel::IconPack");
    qRegisterMetaType<IconPacks>("ostrel::IconPacks");
    return true;
  }();
  (void)once;
}

bool is_https(const QString& url) {
  const QUrl u(url);
  return u.isValid() && u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && !u.host().isEmpty();
}

QVariantMap stored_map(QSettings* s, const QString& key) {
  if (!s) return {};
  const QVariant v = s->value(key);
  return v.type() == QVariant::Map ? v.toMap() : QVariantMap();
}

// A member's name without any folder part; a name with either separator counts.
QString member_file_name(const QString& member) {
  const int cut = std::max(member.lastIndexOf(QLatin1Char('/')), member.lastIndexOf(QLatin1Char('\\')));
  return member.mid(cut + 1);
}

QString sha256_hex(const QByteArray& data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// The file's content digest, or "" when it cannot be read.
QString file_digest(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  QCryptographicHash h(QCryptographicHash::Sha256);
  if (!h.addData(&f)) return QString();
  return QString::fromLatin1(h.result().toHex());
}

// Every name in the icon folders, lower-cased: the library lists a name once whatever its
// case, and the deck's drive cannot tell the cases apart either.
QSet<QString> taken_icon_names(const QDir& dest) {
  QSet<QString> taken;
  for (const QString& dir : {dest.absolutePath(), USER_ICONS_DIR()})
    for (const QString& n : QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
      taken.insert(n.toLower());
  return taken;
}

// `name` with "_2", "_3" ... before its extension: the first that is not taken.
QString name_of_its_own(const QString& name, const QSet<QString>& taken) {
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  const QString stem = dot > 0 ? name.left(dot) : name;
  const QString ext = dot > 0 ? name.mid(dot) : QString();
  for (int i = 2;; ++i) {
    const QString candidate = QStringLiteral("%1_%2%3").arg(stem).arg(i).arg(ext);
    if (!taken.contains(candidate.toLower())) return candidate;
  }
}

// What the pack wrote into a file: the digest of its bytes, and the name of the archive's
// member it came from (the file may carry another name, one of its own).
QString own_digest(const QVariantMap& own, const QString& file) { return own.value(file).toMap().value(QStringLiteral("sha256")).toString(); }

// Moves every file of `stage` into `dest`. The pack's own file for a member (`own`: file name
// -> the digest of what the pack wrote and the member's name), still as the pack wrote it, is
// replaced where it is; any other name that is taken, in either icon folder and in any letter
// case, gives the pack's icon a name of its own. Returns the final name of each staged file.
// When a move fails, the files moved so far go and the pack's own files they replaced come
// back, and it throws.
QHash<QString, QString> move_pack_into_place(const QDir& stage, const QDir& dest, const QVariantMap& own) {
  const QDir replaced_dir(stage.filePath(QStringLiteral(".replaced")));
  QSet<QString> taken = taken_icon_names(dest);
  QHash<QString, QString> own_file_of;  // member -> the pack's file for it, still as written
  for (auto it = own.cbegin(); it != own.cend(); ++it) {
    const QString member = it.value().toMap().value(QStringLiteral("member")).toString();
    const QString digest = own_digest(own, it.key());
    if (member.isEmpty() || digest.isEmpty() || it.key() != QFileInfo(it.key()).fileName()) continue;
    const QString path = dest.filePath(it.key());
    if (QFileInfo(path).isFile() && file_digest(path) == digest) own_file_of.insert(member, it.key());
  }
  // The pack goes in whole or not at all: the icons it adds (those that replace none of its own)
  // must all fit the library's bound first.
  const QStringList staged = stage.entryList(QDir::Files | QDir::Hidden);
  std::size_t adding = 0;
  for (const QString& name : staged)
    if (!own_file_of.contains(name) && name.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) ++adding;
  if (const QString full = _icon_folder_refusal(dest.absolutePath(), adding); !full.isEmpty())
    throw std::runtime_error(full.toStdString());
  QHash<QString, QString> final_names;
  QStringList placed, replaced;
  const auto undo = [&] {
    for (const QString& p : std::as_const(placed)) QFile::remove(dest.filePath(p));
    for (const QString& r : std::as_const(replaced)) QFile::rename(replaced_dir.filePath(r), dest.filePath(r));
  };
  for (const QString& name : staged) {
    QString target_name = name;
    bool ok = true;
    if (own_file_of.contains(name)) {
      target_name = own_file_of.value(name);
      ok = QDir().mkpath(replaced_dir.path()) && QFile::rename(dest.filePath(target_name), replaced_dir.filePath(target_name));
      if (ok) replaced << target_name;
    } else if (taken.contains(name.toLower())) {
      target_name = name_of_its_own(name, taken);
    }
    if (ok) ok = QFile::rename(stage.filePath(name), dest.filePath(target_name));
    if (!ok) {
      undo();
      throw std::runtime_error(QStringLiteral("cannot write %1").arg(target_name).toStdString());
    }
    taken.insert(target_name.toLower());
    placed << target_name;
    final_names.insert(name, target_name);
  }
  return final_names;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

QString _icon_packs_manifest_url(QSettings* settings) {
  const QString def = QStringLiteral("https://ostrel.io/icons/packs.json");
  const QString v = settings ? settings->value(QStringLiteral("icon_packs_manifest_url"), def).toString().trimmed() : def;
  return v.isEmpty() ? def : v;
}

// ---- workers ----

_IconPackFetchWorker::_IconPackFetchWorker(const QString& url, QObject* parent) : QThread(parent), _url(url) {
  register_pack_types();
}

void _IconPackFetchWorker::run() {
  try {
    if (!is_https(_url)) throw std::runtime_error("only https addresses are fetched");
    HttpRequest req;
    req.url = _url;
    req.headers = {{QByteArrayLiteral("User-Agent"), kPacksUserAgent}};
    req.timeout_s = 15.0;
    // A popup closed (or quit) while the manifest is on its way: the request ends there.
    req.on_progress = [this](qint64, qint64) { return !isInterruptionRequested(); };
    HttpClient http;
    const HttpResponse resp = http.request(req);
    if (isInterruptionRequested()) return;
    if (!resp.error.isEmpty()) throw std::runtime_error(resp.error.toStdString());
    if (!resp.ok()) throw std::runtime_error(QStringLiteral("HTTP %1").arg(resp.status).toStdString());
    emit finished(_parse_icon_packs(resp.body));
  } catch (const std::exception& e) {
    emit error(QString::fromStdString(e.what()));
  }
}

_IconPackDownloadWorker::_IconPackDownloadWorker(const QString& url, const QString& dest_dir, QObject* parent,
                                                 const QString& prefix)
    : QThread(parent), _url(url), _dest(dest_dir), _prefix(prefix) {}

void _IconPackDownloadWorker::set_own_files(const QVariantMap& own) { _own = own; }

void _IconPackDownloadWorker::run() {
  try {
    if (!is_https(_url)) throw std::runtime_error("only https addresses are fetched");
    HttpRequest req;
    req.url = _url;
    req.headers = {{QByteArrayLiteral("User-Agent"), kPacksUserAgent}};
    req.timeout_s = 60.0;
    req.follow_redirects = true;
    req.max_body_bytes = kMaxIconPackBytes;
    int last = -1;
    req.on_progress = [this, &last](qint64 received, qint64 total) {
      if (total > 0) {
        const int pct = static_cast<int>(std::min<qint64>(99, received * 100 / total));
        if (pct != last) {
          last = pct;
          emit progress(pct);
        }
      }
      // A popup closed (or quit) mid-transfer: the download ends at its next piece.
      return !isInterruptionRequested();
    };
    HttpClient http;
    const HttpResponse resp = http.request(req);
    if (isInterruptionRequested()) return;
    if (resp.too_large) throw std::runtime_error("the pack is larger than 32 MB");
    if (!resp.error.isEmpty()) throw std::runtime_error(resp.error.toStdString());
    if (!resp.ok()) throw std::runtime_error(QStringLiteral("HTTP %1").arg(resp.status).toStdString());

    QDir dest(_dest);
    if (!dest.mkpath(QStringLiteral("."))) throw std::runtime_error("cannot create the icons folder");
    const QString dest_real = QFileInfo(dest.absolutePath()).canonicalFilePath();

    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_buffer_create(resp.body.constData(), static_cast<zip_uint64_t>(resp.body.size()), 0, &zerr);
    if (!src) throw std::runtime_error("not a ZIP archive");
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(src, ZIP_RDONLY, &zerr));
    if (!archive) {
      zip_source_free(src);
      zip_error_fini(&zerr);
      throw std::runtime_error("not a ZIP archive");
    }
    zip_error_fini(&zerr);

    zip_t* za = archive.get();
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0) throw std::runtime_error("not a ZIP archive");
    // The caps hold before anything is written.
    if (const auto refused = _zip_caps_refusal(za, QStringLiteral("the pack")))
      throw std::runtime_error(refused->toStdString());

    // The icons are unpacked into a hidden folder beside their place and moved in only once
    // all are there, so a pack that fails half-way leaves nothing of its own behind.
    QTemporaryDir staging(dest.filePath(QStringLiteral(".pack_XXXXXX")));
    if (!staging.isValid()) throw std::runtime_error("cannot write to the icons folder");
    const QDir stage(staging.path());
    QStringList names;
    QHash<QString, QString> digests;
    for (zip_int64_t i = 0; i < n; ++i) {
      if (isInterruptionRequested()) return;
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name) continue;
      const QString member = QString::fromUtf8(st.name);
      if (member.endsWith(QLatin1Char('/')) || member.endsWith(QLatin1Char('\\'))) continue;
      const QString file = member_file_name(member);
      if (!file.endsWith(QLatin1String(".png"), Qt::CaseInsensitive) || file == QLatin1String("..")) continue;
      const QString out_name = _prefix + file;
      const QString target = dest.filePath(out_name);
      // Whatever the archive says, the file lands directly in the icons folder.
      if (QFileInfo(QFileInfo(target).absolutePath()).canonicalFilePath() != dest_real ||
          QFileInfo(target).fileName() != out_name)
        continue;
      zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
      if (!zf) throw std::runtime_error(QStringLiteral("cannot read %1").arg(member).toStdString());
      QByteArray data(static_cast<int>(st.size), Qt::Uninitialized);
      const zip_int64_t got = zip_fread(zf, data.data(), st.size);
      // Reading on to the end is what checks the member against its checksum.
      char past_end = 0;
      const zip_int64_t more = got < 0 ? -1 : zip_fread(zf, &past_end, 1);
      zip_fclose(zf);
      if (got < 0 || more != 0 || static_cast<zip_uint64_t>(got) != st.size)
        throw std::runtime_error(QStringLiteral("cannot read %1").arg(member).toStdString());
      QFile out(stage.filePath(out_name));
      if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(data) != data.size() || !out.flush())
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(out_name, out.errorString()).toStdString());
      names << out_name;
      digests.insert(out_name, sha256_hex(data));  // a later member of the same name wins, as on disk
    }
    if (isInterruptionRequested()) return;
    const QHash<QString, QString> final_names = move_pack_into_place(stage, dest, _own);
    QStringList written;
    for (const QString& n : std::as_const(names)) {
      const QString final_name = final_names.value(n, n);
      written << final_name;
      if (final_name != n && !_renamed.contains(n + QStringLiteral(" → ") + final_name))
        _renamed << n + QStringLiteral(" → ") + final_name;
    }
    for (auto it = digests.cbegin(); it != digests.cend(); ++it)
      _digests.insert(final_names.value(it.key(), it.key()),
                      QVariantMap{{QStringLiteral("sha256"), it.value()}, {QStringLiteral("member"), it.key()}});
    emit progress(100);
    emit finished(written.size(), written);
  } catch (const std::exception& e) {
    emit error(QString::fromStdString(e.what()));
  }
}

// ---- popup ----

_PacksPopup::_PacksPopup(QSettings* settings, QWidget* parent)
    : FramelessDialog(QStringLiteral("Icon Packs"), parent), _settings(settings) {
  register_pack_types();
  setFixedSize(550, 400);
  setModal(true);
  _build();
  QTimer::singleShot(100, this, &_PacksPopup::_load);
}

// Every worker this popup started reports nothing any more and, once handed off, is asked to
// end (a fetch or a download is cut short); none is waited for here: the owner of work off
// the window's thread keeps them until they have ended and joins them by quit.
_PacksPopup::~_PacksPopup() {
  for (QThread* w : std::as_const(_workers)) {
    disconnect(w, nullptr, this, nullptr);
    _hand_off_thread(std::unique_ptr<QThread>(w));
  }
}

void _PacksPopup::_build() {
  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(16, 10, 16, 12);
  lay->setSpacing(8);
  QScrollArea* scroll = _make_scroll_area();
  auto* host = new QWidget;
  host->setStyleSheet(QStringLiteral("background:transparent;"));
  _list = new QVBoxLayout(host);
  _list->setContentsMargins(0, 0, 0, 0);
  _list->setSpacing(8);
  _list->addStretch(1);
  scroll->setWidget(host);
  lay->addWidget(scroll, 1);
  _status = _plain_label(QString());
  _status->setWordWrap(true);  // a refusal says why at length
  _status->setAlignment(Qt::AlignCenter);
  _status->setStyleSheet(_icon_font_css(10) + QStringLiteral(" color:%1;").arg(_close_idle_color()));
  lay->addWidget(_status);
}

void _PacksPopup::_load() {
  _status->setText(QStringLiteral("Loading..."));
  auto* w = new _IconPackFetchWorker(_icon_packs_manifest_url(_settings));
  const int serial = ++_load_serial;
  connect(w, &_IconPackFetchWorker::finished, this, [this, serial](const IconPacks& packs) {
    if (serial == _load_serial) _on_loaded(packs);
  });
  connect(w, &_IconPackFetchWorker::error, this, [this, serial](const QString& e) {
    if (serial == _load_serial) _status->setText(QStringLiteral("Error: %1").arg(e));
  });
  _workers << w;
  w->start();
}

void _PacksPopup::_on_loaded(const IconPacks& packs) {
  // What the last install or removal did stays in view under the reloaded list.
  _status->setText(_note_after_load);
  _note_after_load.clear();
  _card_slices.cancel();
  QWidget* host = _list->parentWidget();
  host->layout()->setEnabled(false);
  for (QWidget* c : std::as_const(_cards)) {
    _list->removeWidget(c);
    c->hide();
    c->deleteLater();
  }
  host->layout()->setEnabled(true);
  _cards.clear();
  const QVariantMap installed = stored_map(_settings, kInstalledKey);
  auto list = std::make_shared<const IconPacks>(packs);
  _card_slices.hold_layout(host);
  _card_slices.start(
      static_cast<int>(list->size()),
      [this, list, installed](int k) {
        const IconPack& p = (*list)[k];
        const bool is_installed = installed.contains(p.id) && installed.value(p.id).toString() == p.version;
        QWidget* card = _card(p, is_installed);
        _list->insertWidget(_list->count() - 1, card);
        card->show();
        _cards << card;
      },
      {}, 8);
  if (packs.isEmpty()) _status->setText(QStringLiteral("No packs available"));
}

QWidget* _PacksPopup::_card(const IconPack& pack, bool installed) {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("packCard"));
  card->setProperty("pack_id", pack.id);
  card->setStyleSheet(QStringLiteral("#packCard { background:%1; border-radius:10px; }").arg(CARD));
  auto* lay = new QHBoxLayout(card);
  lay->setContentsMargins(14, 10, 14, 10);
  lay->setSpacing(10);
  auto* icon = new QLabel;
  icon->setPixmap(_fa(QStringLiteral("fa5s.box-open"), ACCENT).pixmap(28, 28));
  icon->setStyleSheet(QStringLiteral("background:transparent;"));
  lay->addWidget(icon);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  auto* name = _plain_label(pack.has_name ? pack.name : QStringLiteral("Pack"));
  name->setStyleSheet(_icon_font_css(12, true) + QStringLiteral(" color:%1; background:transparent;").arg(WHITE));
  QString details = QStringLiteral("%1 icons  •  %2 KB").arg(pack.icon_count).arg(pack.size_bytes / 1024);
  if (!pack.description.isEmpty()) details = pack.description + QStringLiteral("  •  ") + details;
  auto* sub = _plain_label(details);
  sub->setWordWrap(true);
  sub->setStyleSheet(_icon_font_css(9) + QStringLiteral(" color:%1; background:transparent;").arg(GRAY));
  text->addWidget(name);
  text->addWidget(sub);
  lay->addLayout(text, 1);
  if (installed) {
    auto* tag = _plain_label(QStringLiteral("Installed"));
    tag->setStyleSheet(_icon_font_css(9, true) + QStringLiteral(" color:%1; background:transparent;").arg(GREEN));
    lay->addWidget(tag);
    auto* remove = new QPushButton(QStringLiteral("Remove"));
    remove->setObjectName(QStringLiteral("packRemove"));
    remove->setFlat(true);
    remove->setFixedHeight(30);
    remove->setCursor(Qt::PointingHandCursor);
    remove->setStyleSheet(QStringLiteral("QPushButton { %1 color:%2; background:transparent; border:none; }"
                                         " QPushButton:hover { color:%3; }")
                              .arg(_icon_font_css(9), FramelessDialog::_on_glass(GRAY), FramelessDialog::_on_glass(RED)));
    connect(remove, &QPushButton::clicked, this, [this, pack] { _uninstall(pack); });
    lay->addWidget(remove);
  } else {
    auto* dl = new QPushButton(QStringLiteral("Download"));
    dl->setObjectName(QStringLiteral("packDownload"));
    dl->setFixedHeight(30);
    dl->setCursor(Qt::PointingHandCursor);
    dl->setStyleSheet(QStringLiteral("QPushButton { %1 color:%3; background:%2; border:none; border-radius:8px;"
                                     " padding:0 14px; } QPushButton:hover { background:%4; }")
                          .arg(_icon_font_css(10, true), ACCENT, ON_ACCENT, ACCENT_HOVER));
    connect(dl, &QPushButton::clicked, this, [this, pack] { _download(pack); });
    lay->addWidget(dl);
  }
  return card;
}

void _PacksPopup::_download(const IconPack& pack) {
  if (pack.download_url.isEmpty()) return;
  _status->setText(QStringLiteral("Downloading %1...").arg(pack.name));
  const QString prefix = pack.plugin_id.isEmpty() ? QString() : PluginIconPrefix(pack.plugin_id);
  auto* w = new _IconPackDownloadWorker(pack.download_url, ICONS_DIR(), nullptr, prefix);
  // What an earlier install of this pack wrote may be replaced, nothing else.
  w->set_own_files(stored_map(_settings, kDigestsKey).value(pack.id).toMap());
  connect(w, &_IconPackDownloadWorker::progress, this,
          [this](int pct) { _status->setText(QStringLiteral("Downloading... %1%").arg(pct)); });
  connect(w, &_IconPackDownloadWorker::finished, this, [this, pack, w](int count, const QStringList& names) {
    _on_dl(pack, count, names, w->digests(), w->renamed());
  });
  connect(w, &_IconPackDownloadWorker::error, this, [this](const QString& e) {
    // Told under a list still reloading too, not replaced by what an earlier install said.
    _note_after_load = QStringLiteral("Failed: %1").arg(e);
    _status->setText(_note_after_load);
  });
  _workers << w;
  w->start();
}

void _PacksPopup::_on_dl(const IconPack& pack, int count, const QStringList& filenames) {
  _on_dl(pack, count, filenames, {}, {});
}

void _PacksPopup::_on_dl(const IconPack& pack, int count, const QStringList& filenames, const QVariantMap& digests,
                         const QStringList& renamed) {
  QVariantMap installed = stored_map(_settings, kInstalledKey);
  installed.insert(pack.id, pack.version);
  QVariantMap files = stored_map(_settings, kFilesKey);
  // What the pack's earlier version wrote and this one no longer has would stay in the icons
  // folder untracked, version after version: it goes, as far as it is still as written.
  QStringList stale;
  for (const QString& old : files.value(pack.id).toStringList())
    if (!filenames.contains(old) && !stale.contains(old)) stale << old;
  const QVariantMap old_own = stored_map(_settings, kDigestsKey).value(pack.id).toMap();
  files.insert(pack.id, filenames);
  QVariantMap all_digests = stored_map(_settings, kDigestsKey);
  all_digests.insert(pack.id, digests);
  if (!stale.isEmpty()) {
    const QString dir = ICONS_DIR();
    run_off_gui<int>(
        this,
        [dir, stale, old_own] {
          const QDir icons(dir);
          int removed = 0;
          for (const QString& name : stale) {
            if (name.isEmpty() || name != QFileInfo(name).fileName() || name.contains(QLatin1Char('\\'))) continue;
            const QString path = icons.filePath(name);
            const QString digest = own_digest(old_own, name);
            if (!digest.isEmpty() && QFileInfo(path).isFile() && file_digest(path) == digest && QFile::remove(path)) ++removed;
          }
          return removed;
        },
        [](int) {});
  }
  if (_settings) {
    _settings->setValue(kInstalledKey, installed);
    _settings->setValue(kFilesKey, files);
    _settings->setValue(kDigestsKey, all_digests);
  }
  QString note = QStringLiteral("Installed %1 icons!").arg(count);
  if (!renamed.isEmpty()) {
    note += QStringLiteral(" %1 renamed: the names were taken").arg(renamed.size());
    std::fprintf(stderr, "[Icons] pack %s: names already taken, its icons renamed: %s\n", qPrintable(pack.id),
                 qPrintable(renamed.join(QStringLiteral(", "))));
  }
  _status->setText(note);
  _note_after_load = note;
  _load();
}

void _PacksPopup::_uninstall(const IconPack& pack) {
  QVariantMap files = stored_map(_settings, kFilesKey);
  const QStringList names = files.value(pack.id).toStringList();
  if (names.isEmpty()) {
    _status->setText(QStringLiteral("No tracked files"));
    return;
  }
  const auto answer = QMessageBox::question(this, QStringLiteral("Remove"), QStringLiteral("Remove %1 icons?").arg(names.size()),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  // Only what the pack itself wrote goes: a name whose file has changed since (another
  // download, the user's own picture), or one recorded without the digest of what the pack
  // wrote, is kept.
  const QVariantMap own = stored_map(_settings, kDigestsKey).value(pack.id).toMap();
  QSet<QString> unique;
  for (const QString& name : names) unique.insert(name);
  files.remove(pack.id);
  QVariantMap installed = stored_map(_settings, kInstalledKey);
  installed.remove(pack.id);
  QVariantMap all_digests = stored_map(_settings, kDigestsKey);
  all_digests.remove(pack.id);
  if (_settings) {
    _settings->setValue(kFilesKey, files);
    _settings->setValue(kInstalledKey, installed);
    _settings->setValue(kDigestsKey, all_digests);
  }
  _status->setText(QStringLiteral("Removing..."));
  const QString dir = ICONS_DIR();
  const QStringList to_check(unique.begin(), unique.end());
  run_off_gui<std::pair<int, QStringList>>(
      this,
      [dir, to_check, own] {
        const QDir icons(dir);
        int removed = 0;
        QStringList kept;
        for (const QString& name : to_check) {
          // Recorded names are plain file names; one that is not never reaches outside the folder.
          if (name.isEmpty() || name != QFileInfo(name).fileName() || name.contains(QLatin1Char('\\'))) continue;
          const QString path = icons.filePath(name);
          if (!QFileInfo(path).isFile()) continue;
          const QString digest = own_digest(own, name);
          if (digest.isEmpty() || file_digest(path) != digest) {
            kept << name;
            continue;
          }
          if (QFile::remove(path)) ++removed;
        }
        return std::make_pair(removed, kept);
      },
      [this, pack](std::pair<int, QStringList> result) {
        QString note = QStringLiteral("Removed %1 icons").arg(result.first);
        if (!result.second.isEmpty()) {
          note += QStringLiteral(", kept %1 it did not install").arg(result.second.size());
          std::fprintf(stderr, "[Icons] pack %s removed; kept (not as the pack wrote them): %s\n", qPrintable(pack.id),
                       qPrintable(result.second.join(QStringLiteral(", "))));
        }
        _status->setText(note);
        _note_after_load = note;
        _load();
      });
}

}  // namespace ostrel
