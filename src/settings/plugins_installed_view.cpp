// The Plugins page's Installed view: packages held back for review, downloads in progress,
// the list InstalledPlugins decides (or the empty state), old-format plugins, the notice line
// and the install bar.
#include "settings/plugins_page.h"

#include "core/account_token.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/platform_utils.h"
#include "core/title_case.h"
#include "core/version_compare.h"
#include "device/cdc_reader.h"
#include "plugins/ostrel_login_dialog.h"
#include "plugins/package_digest.h"
#include "plugins/package_installer.h"
#include "plugins/plugin_guard.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_manifest.h"
#include "plugins/plugin_settings_form.h"
#include "plugins/python_plugin.h"
#include "settings/settings_dialog.h"
#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/fa_icon.h"
#include "ui/favicon_cache.h"
#include "ui/palette.h"
#include "ui/s5_toggle.h"
#include "ui/style_builders.h"
#include "ui/user_press_button.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEasingCurve>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPropertyAnimation>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include "settings/plugins_page_kit.h"

namespace ostrel {

using namespace plugins_page_kit;

void PluginsPage::remove_items(QBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // A card's own switch or button may be what started this rebuild: it goes once its
      // handler has returned, and hundreds of cards go a slice at a time.
      w->hide();
      _doomed.emplace_back(w);
    } else if (auto* sub = qobject_cast<QBoxLayout*>(item->layout())) {
      remove_items(sub);
    }
    delete item;
  }
}

QWidget* PluginsPage::empty_state() {
  auto* empty = new QWidget;
  empty->setObjectName(QStringLiteral("s5PluginsEmpty"));
  empty->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* el = new QVBoxLayout(empty);
  el->setContentsMargins(0, 36, 0, 36);
  el->setSpacing(10);
  auto* icon = new QLabel(empty);
  icon->setPixmap(_fa(QStringLiteral("fa5s.puzzle-piece"), S5_WIRE).pixmap(40, 40));
  icon->setAlignment(Qt::AlignCenter);
  el->addWidget(icon, 0, Qt::AlignHCenter);
  el->addWidget(text_label(QStringLiteral("No plugins installed"), disp(13, QFont::DemiBold), S5_GREY), 0,
                Qt::AlignHCenter);
  QLabel* what = text_label(QStringLiteral("Plugins extend your R5K with new powers — custom macro actions, smart "
                                           "slider modes, and live device widgets (now-playing, system stats, "
                                           "smart-home controls and more)."),
                            disp(10), S5_GREY, true);
  // A wrapped text narrower than the column sits in a row of its own: an item aligned in the
  // column would get the height its text needs at the column's full width, and lose lines.
  const auto add_centred = [el](QLabel* text) {
    text->setMaximumWidth(420);
    text->setAlignment(Qt::AlignCenter);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    row->addWidget(text, 1000);
    row->addStretch(1);
    el->addLayout(row);
  };
  add_centred(what);
  QLabel* first = text_label(QStringLiteral("First-party plugins are built and signed by Ostrel Works. Browse "
                                            "Discover to install one in a click."),
                             mono(8), S5_DIM, true);
  add_centred(first);
  el->addSpacing(4);
  QPushButton* discover =
      _view._s5_button(QStringLiteral("Discover Plugins"), QStringLiteral("pri"), [this] { _s5_plug_show_view(1); });
  discover->setObjectName(QStringLiteral("s5DiscoverPlugins"));
  el->addWidget(discover, 0, Qt::AlignHCenter);
  return empty;
}

void PluginsPage::put(QWidget* w) {
  _installed_lay->insertWidget(_installed_at++, w);
  // Shown now, while the slice holds the view's layout: the layout's own show comes later, one
  // card at a time, each laying out the whole view again.
  w->show();
}

void PluginsPage::_s5_rebuild_installed_plugins() {
  if (!_installed_lay) return;
  _card_slices.cancel();
  _update_slots.clear();
  _favicon_queue.clear();
  _card_boxes.clear();
  _card_prompts.clear();
  _send_buttons.clear();
  // Laid out once the old pieces are gone and not at each of them.
  _installed_lay->setEnabled(false);
  remove_items(_installed_lay);
  _installed_lay->setEnabled(true);
  _demolition.start([this] {
    while (!_doomed.empty()) {
      QPointer<QWidget> w = _doomed.back();
      _doomed.pop_back();
      if (w) {
        delete w.data();
        return true;
      }
    }
    return false;
  });
  _installed_at = 0;
  auto list = std::make_shared<const InstalledPlugins::Listing>(_plugins->listing());
  // What the cards show, known before they are built: the catalog's answer is judged against
  // every installed plugin, built or not.
  _listed_versions.clear();
  for (const auto& card : list->cards) _listed_versions[card.facts.name.toLower()] = card.facts.version;
  // The catalog's offer stands until the next start, except for what was updated since (the
  // running plugin keeps its old version until then): each card lights its own when built.
  _offered.clear();
  for (const auto& [key, entry] : _plugins->offered_updates(_listed_versions)) _offered[key] = entry;

  // The view's pieces in order; the cards among them are built a slice at a time (the first
  // screenful at once), each put before the notice line and the install bar built below.
  std::vector<std::function<void()>> pieces;
  _s5_build_pending_review(pieces);
  if (!list->empty()) {
    const int active = list->active;
    pieces.emplace_back([this, active] {
      put(_view._s5_section(QStringLiteral("Installed Plugins"), false, QStringLiteral("%1 active").arg(active)));
    });
    for (const QString& name : list->installing) pieces.emplace_back([this, name] { put(_s5_downloading_card(name)); });
    for (size_t k = 0; k < list->cards.size(); ++k) {
      pieces.emplace_back([this, list, k] {
        const auto& card = list->cards[k];
        put(_s5_plugin_card(card.facts, card.plugin, card.verified, card.enabled, card.quarantine));
        if (_viewport_w && !_card_boxes.empty()) reflow_box(_card_boxes.back(), *_viewport_w);
        const QString key = card.facts.name.toLower();
        if (auto offer = _offered.find(key); offer != _offered.end()) light_update(key, offer->second);
      });
    }
    for (const QString& name : list->dormant) {
      pieces.emplace_back([this, name] {
        put(_s5_plugin_card_dormant(name));
        if (_viewport_w && !_card_boxes.empty()) reflow_box(_card_boxes.back(), *_viewport_w);
      });
    }
  } else {
    pieces.emplace_back([this] { put(empty_state()); });
  }
  for (const QString& name : list->legacy) pieces.emplace_back([this, name] { put(_s5_plugin_card_legacy(name)); });

  const int count = list->active;
  if (_installed_count && count > *_installed_count && _cur_view != 0 && _installed_dot) _installed_dot->show();
  _installed_count = count;

  _installed_lay->addSpacing(4);
  build_notice_and_bar(_installed_lay);
  _installed_lay->addStretch(1);

  auto steps = std::make_shared<std::vector<std::function<void()>>>(std::move(pieces));
  _card_slices.start(
      static_cast<int>(steps->size()), [steps](int k) { (*steps)[size_t(k)](); },
      [this] {
        if (!_favicon_queue.isEmpty()) {
          _apply_favicons_async(_favicon_queue, 22);
          _favicon_queue.clear();
        }
      },
      kFirstPieces);
}

void PluginsPage::build_notice_and_bar(QVBoxLayout* lay) {
  QWidget* notice = _view._s5_status(QString());
  notice->setObjectName(QStringLiteral("s5PlugNotice"));
  notice->hide();
  _notice = notice;
  _notice_text = notice->findChild<QLabel*>(QStringLiteral("s5StatusText"));
  lay->addWidget(notice);

  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("s5InstallBar"));
  bar->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* bl = new QHBoxLayout(bar);
  bl->setContentsMargins(0, 4, 0, 4);
  bl->setSpacing(10);
  QLabel* text = text_label(QString(), mono(11), S5_WHITE, true);
  text->setObjectName(QStringLiteral("s5InstallBarText"));
  bl->addWidget(text, 1);
  QPushButton* skip = _view._s5_button(QStringLiteral("Not now"));
  skip->setObjectName(QStringLiteral("s5InstallBarSkip"));
  QPushButton* ok = _view._s5_button(QStringLiteral("Install to Device"), QStringLiteral("pri"));
  ok->setObjectName(QStringLiteral("s5InstallBarOk"));
  bl->addWidget(skip);
  bl->addWidget(ok);
  bar->hide();
  _install_bar = bar;
  _install_bar_text = text;
  _install_bar_skip = skip;
  _install_bar_ok = ok;
  lay->addWidget(bar);
}

void PluginsPage::_s5_build_pending_review(std::vector<std::function<void()>>& pieces) {
  const auto pending = _PENDING_UNVERIFIED();  // a copy: an action below changes the map
  if (pending.empty()) return;
  const int n = static_cast<int>(pending.size());
  pieces.emplace_back([this, n] {
    put(_view._s5_section(QStringLiteral("Unverified — blocked"), true, QStringLiteral("%1 pending").arg(n)));
    put(text_label(QStringLiteral("These plugins aren't signed or verified, so Ostrel did not load them. "
                                  "Trust one only if you installed it yourself and have read its code."),
                   mono(8), S5_DIM, true));
  });
  for (const auto& [digest, info] : pending) pieces.emplace_back([this, d = digest, i = info] { put(pending_card(d, i)); });
  pieces.emplace_back([this] { _installed_lay->insertSpacing(_installed_at++, 6); });
}

QWidget* PluginsPage::pending_card(const QString& digest, const PendingPackage& info) {
  {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("s5PendingCard"));
    card->setStyleSheet(QStringLiteral("QFrame#s5PendingCard { background: rgba(255,82,71,0.06); border-radius: 12px; }"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(13, 10, 13, 10);
    row->setSpacing(10);
    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    QLabel* name = name_label(info.name.isEmpty() ? QStringLiteral("Unknown plugin") : info.name,
                              disp(12, QFont::DemiBold), S5_WHITE);
    name->setObjectName(QStringLiteral("s5PluginName"));
    col->addWidget(name);
    col->addWidget(text_label(QStringLiteral("sha256 ") + digest.left(16) + QStringLiteral("\u2026"), mono(8), S5_DIM));
    row->addLayout(col, 1);
    auto* trust = new QPushButton(QStringLiteral("Trust && Load"));
    trust->setObjectName(QStringLiteral("s5TrustLoad"));
    trust->setFont(disp(10, QFont::DemiBold));
    trust->setFixedHeight(30);
    trust->setCursor(Qt::PointingHandCursor);
    trust->setFocusPolicy(Qt::NoFocus);
    trust->setStyleSheet(QStringLiteral("QPushButton { background: rgba(255,255,255,0.10); color: %1; border: none; "
                                        "border-radius: 8px; padding: 0 12px; }"
                                        "QPushButton:hover { background: rgba(255,82,71,0.18); color: %2; }")
                             // Under the pointer the red lies on its own tint twice (the card's
                             // and the hover's, 23 % together): moved to read there over the
                             // panels' lightest ground.
                             .arg(S5_WHITE, _legible_on(QColor(S5_RED), _laid_over(QColor(255, 82, 71, 59),
                                                                                   QColor(S5_PANEL_LIGHTEST)))
                                                .name()));
    const QString d = digest;
    const PendingPackage rec = info;
    connect(trust, &QPushButton::clicked, this, [this, d, rec] {
      // The nested sign-in loop and the rebuild must not run inside this button's click.
      QTimer::singleShot(0, this, [this, d, rec] { _s5_trust_and_load(d, rec); });
    });
    row->addWidget(trust, 0, Qt::AlignVCenter);
    QPushButton* trash = _s5_plug_iconbtn(QStringLiteral("fa5s.trash"), S5_RED, QStringLiteral("Remove file"),
                                          [this, d, rec] { _s5_remove_pending(d, rec); });
    trash->setObjectName(QStringLiteral("s5PendingRemove"));
    row->addWidget(trash, 0, Qt::AlignVCenter);
    return card;
  }
}

QWidget* PluginsPage::_s5_downloading_card(const QString& name) {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("s5DownloadingCard"));
  card->setStyleSheet(QStringLiteral("QFrame#s5DownloadingCard { background: rgba(255,255,255,0.05); border-radius: 12px; }"));
  auto* lay = new QVBoxLayout(card);
  lay->setContentsMargins(14, 12, 14, 12);
  lay->setSpacing(8);
  lay->addWidget(name_label(QStringLiteral("Downloading %1\u2026").arg(name), disp(11, QFont::DemiBold), S5_WHITE));
  auto* bar = new QProgressBar(card);
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255,255,255,0.07); border: none; border-radius: 3px; }"
                                    "QProgressBar::chunk { background: #ffffff; border-radius: 3px; }"));
  auto* anim = new QPropertyAnimation(bar, "value", bar);
  anim->setDuration(1600);
  anim->setStartValue(0);
  anim->setEndValue(92);
  anim->setEasingCurve(QEasingCurve::OutCubic);
  anim->start(QAbstractAnimation::DeleteWhenStopped);
  lay->addWidget(bar);
  return card;
}

}  // namespace ostrel
