// Installing from the Discover page: a press on a tile or featured card starts the install
// worker, a download overlay runs over the card or tile while it works, the host's installed
// list is told, and the page is rebuilt once the overlay has faded (or the overlay goes and
// the reason shows when it failed).
#include "plugins/marketplace_browser.h"
#include "plugins/marketplace_kit.h"
#include "plugins/package_installer.h"
#include "ui/opacity_effect.h"
#include "ui/palette.h"

#include <QDebug>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

// Animates the bar to `to`, replacing the animation it ran before.
void animate_bar(QProgressBar* bar, int to, int ms) {
  if (!bar) return;
  // Two animations on one value would overwrite each other at every step. Deleting a null result
  // is harmless, so the first run needs no check.
  delete bar->findChild<QPropertyAnimation*>(QStringLiteral("mbBarAnim"), Qt::FindDirectChildrenOnly);
  auto* a = new QPropertyAnimation(bar, "value", bar);
  a->setObjectName(QStringLiteral("mbBarAnim"));
  a->setDuration(ms);
  // Starts from where the bar stands, so a change of target partway does not make it jump back.
  a->setStartValue(bar->value());
  a->setEndValue(to);
  a->setEasingCurve(QEasingCurve::OutCubic);
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

// The bar stays at the value it had reached; callers set a new one afterwards, which a running
// animation would overwrite.
void stop_bar(QProgressBar* bar) {
  if (bar) delete bar->findChild<QPropertyAnimation*>(QStringLiteral("mbBarAnim"), Qt::FindDirectChildrenOnly);
}

}  // namespace

namespace discover {

// Builds the overlay hidden. The object names mbOverlay, mbDlText and mbBar are how the other
// functions find its parts, so they must change together.
QFrame* make_overlay(QFrame* owner, const QString& bg, int radius, int margin, int spacing, double text_points) {
  auto* ov = new QFrame(owner);
  ov->setObjectName(QStringLiteral("mbOverlay"));
  ov->setStyleSheet(QStringLiteral("QFrame#mbOverlay { background: %1; border-radius: %2px; }").arg(bg).arg(radius));
  auto* lay = new QVBoxLayout(ov);
  lay->setContentsMargins(margin, margin, margin, margin);
  lay->setSpacing(spacing);
  lay->addStretch();
  QLabel* text = label(QStringLiteral("Downloading…"), disp_font(text_points, QFont::DemiBold), QStringLiteral("#f2f2f3"));
  text->setObjectName(QStringLiteral("mbDlText"));
  // Remembers the full size, because show_overlay shrinks the font and must start from the
  // original each time.
  text->setProperty("mb_pt", text_points);
  text->setAlignment(Qt::AlignCenter);
  // Lets the label become narrower than its text, which would otherwise keep the layout wider than
  // a small tile.
  text->setMinimumWidth(1);
  lay->addWidget(text);
  auto* bar = new QProgressBar;
  bar->setObjectName(QStringLiteral("mbBar"));
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->setStyleSheet(QStringLiteral(
      "QProgressBar { background: rgba(255,255,255,0.10); border: none; border-radius: 3px; }"
      "QProgressBar::chunk { background: #FFFFFF; border-radius: 3px; }"));
  lay->addWidget(bar);
  lay->addStretch();
  ov->hide();
  return ov;
}

// Accepts null, so callers can pass a pointer whose frame has been deleted and simply get no
// overlay.
QFrame* overlay_of(QWidget* frame) {
  return frame ? frame->findChild<QFrame*>(QStringLiteral("mbOverlay"), Qt::FindDirectChildrenOnly) : nullptr;
}

// Hides the frame's labels while the overlay is up and brings them back later. Each label hidden
// here is marked, so uncovering shows only those and leaves alone the ones that were hidden
// before.
void cover_words(QWidget* frame, bool covered) {
  QFrame* ov = overlay_of(frame);
  if (!frame || !ov) return;
  frame->setProperty(kCovered, covered);
  for (QLabel* l : frame->findChildren<QLabel*>()) {
    // The overlay's own text is also a descendant of the frame and must stay visible.
    if (ov->isAncestorOf(l)) continue;
    // Asks whether the label would show if the frame did, so it also works while the page itself
    // is hidden. On a second covering the labels are already hidden and keep their marks.
    if (covered && l->isVisibleTo(frame)) {
      QSizePolicy p = l->sizePolicy();
      p.setRetainSizeWhenHidden(true);  // the tile keeps its shape under the overlay
      l->setSizePolicy(p);
      l->setProperty(kCovered, true);
      l->hide();
    } else if (!covered && l->property(kCovered).toBool()) {
      l->setProperty(kCovered, false);
      l->show();
    }
  }
}

QProgressBar* bar_of(QWidget* frame) {
  QFrame* ov = overlay_of(frame);
  return ov ? ov->findChild<QProgressBar*>(QStringLiteral("mbBar")) : nullptr;
}

void show_overlay(QWidget* frame, int value) {
  QFrame* ov = overlay_of(frame);
  if (!ov) return;
  // Removes a fade left from an earlier install, which would otherwise show the overlay partly or
  // fully transparent.
  ov->setGraphicsEffect(nullptr);
  // No layout of the frame sizes the overlay, so it takes the frame's size each time it is shown.
  ov->setGeometry(frame->rect());
  // Narrow tiles in a wide interface font: the text steps down until it fits.
  if (auto* text = ov->findChild<QLabel*>(QStringLiteral("mbDlText"))) {
    QFont f = text->font();
    f.setPointSizeF(text->property("mb_pt").toDouble());
    const QMargins m = ov->layout()->contentsMargins();
    const int room = frame->width() - m.left() - m.right();
    // Steps down by half a point: 12 becomes 11.5, then 11, until the text fits or 7 points are
    // reached, where it stops even if the text is still too wide.
    while (f.pointSizeF() > 7 && QFontMetrics(f).horizontalAdvance(text->text()) > room) {
      f.setPointSizeF(f.pointSizeF() - 0.5);
    }
    text->setFont(f);
  }
  cover_words(frame, true);
  ov->show();
  ov->raise();
  if (QProgressBar* bar = bar_of(frame)) {
    // The old animation has to go first, or its next step would replace the value set here.
    stop_bar(bar);
    bar->setValue(value);
  }
}

}  // namespace discover

using namespace discover;

void MarketplaceBrowser::_tile_install(const QString& id) {
  const Card* c = _card(id);
  // The card is looked up afresh by id, so a press for a tile that is gone, installed or not yet
  // released does nothing.
  if (!c || !c->frame || c->installed || truthy(c->data, "coming_soon")) return;
  _install_plugin(c->data, c->frame);
}

void MarketplaceBrowser::_featured_install(const QString& id) {
  if (_carousel->moved()) return;
  // Installed state is checked against the folders present at the time of the press, not against
  // what the card showed when it was built.
  const QSet<QString> present = plugins_folder_names();
  for (const CatalogEntry& e : _plugins) {
    if (json_text(e, "id") != id) continue;
    if (_is_installed(e, present)) return;
    for (const auto& card : _featured_cards) {
      // Without a live card for the id the function returns and installs nothing.
      if (card && card->property(kId).toString() == id) {
        _install_plugin(e, card);
        return;
      }
    }
    return;
  }
}

void MarketplaceBrowser::_install_plugin(const CatalogEntry& entry, QFrame* frame) {
  const QString id = json_text(entry, "id");
  // Runs before the check for a running install, so a second press on another card of the same
  // package gets an overlay too and becomes the frame that completion acts on.
  if (frame) {
    show_overlay(frame, 0);
    // The movement is timed and does not measure the download: the bar glides to 78 in 2.4 seconds
    // and rests there until _install_done takes it to 100.
    animate_bar(bar_of(frame), 78, 2400);
    _dl_tiles[id] = frame;
  }
  // One worker per id; the entry is removed in _install_done or _install_failed, after which the
  // package can be installed again.
  if (_installing.contains(id)) return;
  _installing.insert(id);
  const QString name = truthy_text(entry, "name", QStringLiteral("plugin"));
  _set_status(QStringLiteral("Installing %1…").arg(name), S5_GREY);
  _note_host(name, true);
  auto* w = new _PluginInstallWorker(entry);
  connect(w, &_PluginInstallWorker::finished, this, [this, id, name](const QString&) { _install_done(id, name); });
  connect(w, &_PluginInstallWorker::error, this,
          [this, id, name](const QString& reason) { _install_failed(id, name, reason); });
  // QThread's signal is named in full because the worker has a `finished` of its own that carries
  // a text. Deletion is tied to the end of the thread, not to the result.
  connect(w, &QThread::finished, w, &QObject::deleteLater);
  // The worker is being destroyed when this runs, so `w` serves only as an address to compare. Its
  // QPointer may already read null, which the first condition covers.
  connect(w, &QObject::destroyed, this, [this, w] {
    _workers.erase(std::remove_if(_workers.begin(), _workers.end(),
                                  [w](const QPointer<_PluginInstallWorker>& p) { return !p || p.data() == w; }),
                   _workers.end());
  });
  _workers.emplace_back(w);
  // Started after all connections are made, so no signal of a quick worker is missed.
  w->start();
}

void MarketplaceBrowser::_note_host(const QString& name, bool on) {
  if (!_host_settings) return;
  // The notice is a courtesy to the host: an exception from it is logged and must not stop the
  // install or its cleanup.
  try {
    _host_settings->_s5_note_installing(name, on);
  } catch (const std::exception& e) {
    qDebug().noquote() << "[MARKET] host install notice failed:" << e.what();
  }
}

void MarketplaceBrowser::_install_done(const QString& id, const QString& name) {
  _installing.remove(id);
  _status->hide();
  _note_host(name, false);
  // The frame may have been deleted by a rebuild during the download; the pointer is then null, no
  // overlay is found and the page is rebuilt at once.
  QPointer<QFrame> frame;
  if (auto it = _dl_tiles.find(id); it != _dl_tiles.end()) {
    frame = it->second;
    _dl_tiles.erase(it);
  }
  QFrame* ov = overlay_of(frame);
  if (!ov) {
    _rebuild_all();
    return;
  }
  // Lasts as long as the fade below, so the bar reaches 100 just as the overlay disappears.
  animate_bar(bar_of(frame), 100, 560);
  auto* fx = new OpacityEffect(ov);
  fx->setOpacity(1.0);
  // The overlay takes ownership of the effect and is also the parent of the animation, so both go
  // when the tile is deleted.
  ov->setGraphicsEffect(fx);
  auto* fade = new QPropertyAnimation(fx, "opacity", ov);
  fade->setDuration(560);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  // The rebuild deletes the tile that owns this animation: it runs after the animation's
  // own signal has returned.
  connect(fade, &QPropertyAnimation::finished, this, [this] { QTimer::singleShot(0, this, [this] { _rebuild_all(); }); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// Unlike success, a failure keeps the page as it is: the overlay goes, the words return and the
// bar is set to 0, so the same tile can be pressed again.
void MarketplaceBrowser::_install_failed(const QString& id, const QString& name, const QString& reason) {
  _installing.remove(id);
  _note_host(name, false);
  if (auto it = _dl_tiles.find(id); it != _dl_tiles.end()) {
    // Null when the tile has been rebuilt meanwhile; the helpers below accept that, and only the
    // status text is left to show.
    QPointer<QFrame> frame = it->second;
    _dl_tiles.erase(it);
    if (QFrame* ov = overlay_of(frame)) ov->hide();
    cover_words(frame, false);
    if (QProgressBar* bar = bar_of(frame)) {
      stop_bar(bar);
      bar->setValue(0);
    }
  }
  _set_status(QStringLiteral("Couldn't install %1 — %2").arg(name, reason), S5_RED_TEXT());
}

}  // namespace ostrel
