// The Plugins page's cards: a plugin's card (icon, marks, description, update, settings, macro
// page, removal in two presses, the enable switch and the widget prompt), and the quieter
// cards of a dormant package and an old-format plugin.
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
#include "ui/fa_icon.h"
#include "ui/favicon_cache.h"
#include "ui/meaningful_marks.h"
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

// An empty `cb` connects nothing, which lets a caller wire a handler that needs the returned
// button itself, as the trash buttons do. The button has no parent until a layout places it.
QPushButton* PluginsPage::_s5_plug_iconbtn(const QString& icon, const QString& color, const QString& tooltip,
                                           std::function<void()> cb) {
  auto* b = new QPushButton;
  b->setFixedSize(30, 30);
  b->setIcon(_fa(icon, color));
  b->setIconSize(QSize(13, 13));
  b->setToolTip(tooltip);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  // Inside a dialog an auto-default button can be pressed by Enter, which must not open settings
  // or arm a removal.
  b->setAutoDefault(false);
  b->setStyleSheet(iconbtn_ss(QStringLiteral("rgba(255,255,255,0.08)"), QStringLiteral("rgba(255,255,255,0.15)")));
  if (cb) connect(b, &QPushButton::clicked, this, [cb] { cb(); });
  return b;
}

// Two presses remove `target`: the first arms the button for remove_arm_ms, the second, while it
// is still armed, queues the removal. The state lives in properties on the button, so each card
// arms independently.
void PluginsPage::arm_remove(QPushButton* btn, const QString& target) {
  if (btn->property("s5Armed").toBool()) {
    btn->setProperty("s5Armed", false);
    // The zero timer runs the removal after the click has been delivered, so a removal that
    // destroys the card does not delete the button inside its own signal.
    QTimer::singleShot(0, this, [this, target] { _on_s5_remove_plugin(target); });
    return;
  }
  btn->setProperty("s5Armed", true);
  // The serial ties each timer to one arming. A property not yet set reads as 0, so the first
  // arming is 1. If the button is pressed again and then armed anew as 2 before the first timer
  // fires, that timer finds the button armed but 2 != 1, and leaves it alone.
  const int serial = btn->property(kArmSerial).toInt() + 1;
  btn->setProperty(kArmSerial, serial);
  btn->setIcon(_fa(QStringLiteral("fa5s.exclamation-triangle"), S5_RED));
  btn->setToolTip(QStringLiteral("Click again to remove"));
  btn->setStyleSheet(iconbtn_ss(QStringLiteral("rgba(255,82,71,0.18)"), QStringLiteral("rgba(255,82,71,0.18)")));
  // The timer belongs to the page and can outlive the card, so the button is checked through a
  // QPointer before it is touched.
  QPointer<QPushButton> guard(btn);
  QTimer::singleShot(_timings.remove_arm_ms, this, [this, guard, serial] {
    if (guard && guard->property("s5Armed").toBool() && guard->property(kArmSerial).toInt() == serial)
      disarm_remove(guard);
  });
}

// Leaves the serial as it is: resetting it would let a later arming reuse a number that an old
// timer still waits for.
void PluginsPage::disarm_remove(QPushButton* btn) {
  btn->setProperty("s5Armed", false);
  btn->setIcon(_fa(QStringLiteral("fa5s.trash"), S5_RED));
  btn->setToolTip(QStringLiteral("Remove plugin"));
  btn->setStyleSheet(iconbtn_ss(S5_CARD2, QStringLiteral("#2a2a30")));
}

// Builds one card without a parent, so the caller has to place it. Building also records it with
// the page: the favicon queue, the update slot, the prompt entry and the box list all refer to its
// widgets. `plugin` is null for a card kept by quarantine, and everything that needs a loaded
// plugin is then left out.
QWidget* PluginsPage::_s5_plugin_card(const CardFacts& f, const PluginPtr& plugin, bool verified, bool enabled,
                                      const std::optional<QuarantineEntry>& quarantine) {
  const bool dim = !enabled || quarantine.has_value();
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("s5PluginCard"));
  card->setProperty("pluginId", f.id);
  // The selector names the object so the background stays on the card; a bare rule would also
  // apply to the child widgets.
  card->setStyleSheet(QStringLiteral("QFrame#s5PluginCard { background: rgba(255,255,255,0.05); border-radius: 12px; }"));
  auto* outer = new QHBoxLayout(card);
  outer->setContentsMargins(13, 11, 13, 11);
  outer->setSpacing(12);

  // 1. The icon tile.
  auto* tile = new QLabel(card);
  tile->setFixedSize(40, 40);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.06); border-radius: 10px;"));
  bool drawn = false;
  const QString domain = _plugin_favicon_domain(f.name);
  // The plugin's favicon (fetched once, then kept in the cache) is outside data: it is decoded
  // off the window's thread and replaces the tile's picture when it comes.
  if (!domain.isEmpty()) _favicon_queue.append({tile, domain});
  // A local picture is chosen even when a favicon was queued, so the tile is not blank while
  // waiting or if none comes. When this image fails to load, `drawn` stays false and the icon
  // below is used.
  if (!drawn && f.author.contains(QLatin1String("ostrel"), Qt::CaseInsensitive)) {
    QPixmap pm;
    if (pm.load(_fav_path(QStringLiteral("dark")))) {
      tile->setPixmap(pm.scaled(22, 22, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      drawn = true;
    }
  }
  if (!drawn) {
    QIcon icon = _fa(f.icon.isEmpty() ? QStringLiteral("fa5s.puzzle-piece") : f.icon,
                     f.icon_color.isEmpty() ? S5_ORANGE : f.icon_color);
    // The icon name comes from the plugin and may not resolve; the puzzle piece then stands in, in
    // the default colour rather than the plugin's.
    if (icon.isNull()) icon = _fa(QStringLiteral("fa5s.puzzle-piece"), S5_ORANGE);
    tile->setPixmap(icon.pixmap(20, 20));
  }
  outer->addWidget(tile, 0, Qt::AlignTop);

  // Holds the texts, the action cluster and the prompt. A QBoxLayout's direction can be changed
  // after it is built, and the page keeps this one in _card_boxes.
  auto* box = new QBoxLayout(QBoxLayout::LeftToRight);
  box->setSpacing(12);
  outer->addLayout(box, 1);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  box->addLayout(texts, 1);

  // 2. Title bits, swapped with the description (3.) by the ⓘ button beside them.
  auto* head = new QHBoxLayout;
  head->setSpacing(6);
  texts->addLayout(head);
  // Title and badges share one widget so that the description toggle can hide and show them
  // together.
  auto* bits = new QWidget(card);
  bits->setObjectName(QStringLiteral("s5TitleBits"));

  bits->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* bl = new QHBoxLayout(bits);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(6);
  QLabel* title = name_label(f.name, disp(12, QFont::DemiBold), dim ? S5_DIM : S5_WHITE);
  title->setObjectName(QStringLiteral("s5PluginName"));
  bl->addWidget(title);
  // The name keeps its room; badges that do not fit are cut at the card's edge.
  auto* marks = new BadgeRow(bits);
  marks->setObjectName(QStringLiteral("s5Marks"));
  marks->setStyleSheet(QStringLiteral("background: transparent;"));
  // With Ignored the layout takes no width hint from the badges, so a long row neither squeezes
  // the name nor widens the card; the row gets what is left over.
  marks->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  marks->setMinimumWidth(0);
  auto* ml = new QHBoxLayout(marks);
  ml->setContentsMargins(0, 0, 0, 0);
  ml->setSpacing(6);
  if (verified) {
    auto* check = new QLabel(marks);
    check->setObjectName(QStringLiteral("s5Verified"));
    check->setPixmap(_fa(QStringLiteral("fa5s.check-circle"), S5_GREEN).pixmap(12, 12));
    check->setToolTip(QStringLiteral("Verified plugin"));
    _mark_meaningful(check, QStringLiteral("verified plugin"));
    ml->addWidget(check);
  }
  if (f.macros) ml->addWidget(_view._s5_badge(QStringLiteral("macros")));
  if (f.slider) ml->addWidget(_view._s5_badge(QStringLiteral("slider")));
  if (f.widget) ml->addWidget(_view._s5_badge(QStringLiteral("widget")));
  // Disabled but still loaded means the change has not fully taken effect. A card kept by
  // quarantine has no plugin and gets no such badge.
  if (!enabled && plugin) {
    QLabel* restart = _view._s5_badge(QStringLiteral("restart to apply"), true);
    restart->setObjectName(QStringLiteral("s5RestartBadge"));
    restart->setProperty("s5Alert", true);
    ml->addWidget(restart);
  }
  // Each card built here gets this chip, hidden. The update slot recorded below keeps it and the
  // UPDATE button reachable afterwards, so showing them needs no new card.
  QLabel* chip = _view._s5_badge(QStringLiteral("new version available"), true);
  chip->setObjectName(QStringLiteral("s5NewVersionChip"));
  chip->setProperty("s5Alert", true);
  chip->setProperty("s5Off", true);
  chip->hide();
  ml->addWidget(chip);
  ml->addStretch(1);
  bl->addWidget(marks, 1);
  head->addWidget(bits, 1);
  if (!f.description.isEmpty()) {
    QLabel* desc = text_label(_card_description(f.description), mono(8), S5_GREY, true);
    desc->setObjectName(QStringLiteral("s5PluginDesc"));
    // The description shares the row with the title bits and starts hidden; exactly one of the two
    // is meant to show at a time.
    desc->hide();
    head->addWidget(desc, 1);
    auto* info = new QPushButton(card);
    info->setObjectName(QStringLiteral("s5DescToggle"));
    info->setFixedSize(18, 18);
    info->setIcon(_fa(QStringLiteral("fa5s.info-circle"), S5_GREY));
    info->setIconSize(QSize(12, 12));
    info->setToolTip(QStringLiteral("Show description"));
    info->setCursor(Qt::PointingHandCursor);
    info->setFocusPolicy(Qt::NoFocus);
    info->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; }").arg(S5_GREY));
    head->addWidget(info, 0, Qt::AlignTop);
    // The connection's context is the page, not these two widgets, so the handler checks that both
    // still exist.
    QPointer<QWidget> bits_p(bits);
    QPointer<QLabel> desc_p(desc);
    connect(info, &QPushButton::clicked, this, [bits_p, desc_p] {
      if (!bits_p || !desc_p) return;
      // The description's own visibility is the only state. The first press finds it hidden, so it
      // is shown and the title bits are hidden; the next press finds it visible and reverses both.
      const bool show_desc = !desc_p->isVisible();
      desc_p->setVisible(show_desc);
      bits_p->setVisible(!show_desc);
    });
  }

  // 4. Meta line.
  QLabel* meta = name_label(QStringLiteral("v%1 \u00b7 by %2").arg(f.version, f.author.isEmpty() ? QStringLiteral("unknown") : f.author),
                            mono(9), S5_GREY);
  meta->setObjectName(QStringLiteral("s5PluginMeta"));
  texts->addWidget(meta);

  // 5. Quarantine line.
  if (quarantine) {
    // With an empty reason and a safe version of 1.4.2 the line reads "under a fix: flagged by
    // Ostrel · update to v1.4.2 to re-enable". A missing or an empty safe version drops the part
    // about updating.
    QString line = QStringLiteral("\u26A0 Disabled — under a fix: ") +
                   (quarantine->reason.isEmpty() ? QStringLiteral("flagged by Ostrel") : quarantine->reason);
    if (quarantine->safe && !quarantine->safe->isEmpty())
      line += QStringLiteral(" \u00b7 update to v%1 to re-enable").arg(*quarantine->safe);
    QLabel* q = text_label(line, mono(9), S5_RED_TEXT(), true);
    q->setObjectName(QStringLiteral("s5QuarantineLine"));
    texts->addWidget(q);
  }

  // 6. The action cluster.
  auto* cluster = new QWidget(card);
  cluster->setObjectName(QStringLiteral("s5CardActions"));
  cluster->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* cl = new QHBoxLayout(cluster);
  cl->setContentsMargins(0, 0, 0, 0);
  cl->setSpacing(8);
  auto* update = new QPushButton(QStringLiteral("UPDATE"), cluster);
  update->setObjectName(QStringLiteral("s5UpdateBtn"));
  update->setFont(disp(10, QFont::DemiBold));
  update->setFixedHeight(28);
  update->setCursor(Qt::PointingHandCursor);
  update->setFocusPolicy(Qt::NoFocus);
  update->setStyleSheet(btn_ss(S5_ORANGE, ON_ACCENT, ACCENT_HOVER));
  update->hide();
  cl->addWidget(update);
  // Keyed by lower-case name, the form in which the catalog's answer is matched to installed
  // versions. Assigning replaces an earlier entry, so a rebuilt card takes over its slot; names
  // that differ only in case, such as "Clock" and "clock", share one, and the card built last
  // holds it.
  _update_slots[f.name.toLower()] = UpdateSlot{f.version, update, chip};
  // Settings and the macro page act on the loaded plugin, so a quarantine card offers neither even
  // when its kept facts say the plugin had them.
  if (plugin && f.has_settings) {
    cl->addWidget(_s5_plug_iconbtn(QStringLiteral("fa5s.cog"), S5_GREY, QStringLiteral("Plugin settings"),
                                   [this, plugin] { _s5_open_plugin_settings(plugin); }));
  }
  if (plugin && f.has_macro_page) {
    const QString pkg = f.package_dir;
    cl->addWidget(_s5_plug_iconbtn(QStringLiteral("fa5s.th"), S5_GREY, QStringLiteral("Install macro page"),
                                   [this, pkg, plugin] { _s5_install_macro_page(pkg, plugin); }));
  }
  // A card kept from quarantine names its folder: the plugin is no longer registered.
  const QString target = plugin ? f.id : f.folder;
  QPushButton* trash = _s5_plug_iconbtn(QStringLiteral("fa5s.trash"), S5_RED, QStringLiteral("Remove plugin"), {});
  trash->setObjectName(QStringLiteral("s5RemovePlugin"));
  // The target is also stored on the button, so code that holds only the widget can tell what it
  // would remove.
  trash->setProperty(kRemoveTarget, target);
  // Capturing the raw pointer is enough here: the signal comes from this very button, so it exists
  // whenever the handler starts.
  connect(trash, &QPushButton::clicked, this, [this, trash, target] { arm_remove(trash, target); });
  cl->addWidget(trash);
  S5Toggle* toggle = nullptr;
  // A quarantined plugin cannot be switched on from its card. `toggle` then stays null and goes
  // into the prompt entry that way, so users of that entry must check it.
  if (!quarantine) {
    toggle = _view._s5_toggle(enabled, {});
    toggle->setObjectName(QStringLiteral("s5PluginToggle"));
    // `f` is a reference that may be gone by the time the switch is used, so the folder is copied
    // for the handler.
    const QString folder = f.folder;
    connect(toggle, &S5Toggle::toggled, this, [this, folder](bool on) {
      // Deferred like the removal: enabling or disabling may rebuild the list, and the switch must
      // not be deleted while it is still emitting. The handler is connected after the switch got
      // its initial state, so building a card does not trigger it.
      QTimer::singleShot(0, this, [this, folder, on] { _on_s5_toggle_plugin(folder, on); });
    });
    cl->addWidget(toggle);
  }
  box->addWidget(cluster, 0, Qt::AlignVCenter);

  // 7. The hidden prompt.
  auto* prompt = new QWidget(card);
  // Sits in the same box as the action cluster and starts hidden with an empty label; the text and
  // the handlers of both buttons are not set here.
  prompt->setObjectName(QStringLiteral("s5CardPrompt"));
  prompt->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* pl = new QHBoxLayout(prompt);
  pl->setContentsMargins(0, 0, 0, 0);
  pl->setSpacing(8);
  QLabel* plabel = text_label(QString(), disp(10, QFont::DemiBold), S5_WHITE);
  pl->addWidget(plabel);
  auto* no = new QPushButton(QStringLiteral("No"), prompt);
  no->setObjectName(QStringLiteral("s5PromptNo"));
  no->setFixedHeight(28);
  no->setStyleSheet(btn_ss(S5_CARD2, S5_GREY, QStringLiteral("#2a2a30")));
  auto* yes = new QPushButton(QStringLiteral("Install"), prompt);
  yes->setObjectName(QStringLiteral("s5PromptInstall"));
  yes->setFixedHeight(28);
  yes->setStyleSheet(btn_ss(S5_ORANGE, ON_ACCENT, ACCENT_HOVER));
  pl->addWidget(no);
  pl->addWidget(yes);
  prompt->hide();
  box->addWidget(prompt, 0, Qt::AlignVCenter);
  // Keyed by plugin id, unlike the update slots, and recorded only for a loaded plugin, since the
  // question is put on behalf of one. The cluster is included so it can give way to the prompt.
  // All these widgets belong to the card and go when it goes.
  if (plugin) _card_prompts[f.id] = CardPrompt{cluster, prompt, plabel, yes, no, toggle};

  _card_boxes.emplace_back(box);
  return card;
}

namespace {

// The transparent card of a plugin that is not running: a dim tile, its name and one line.
std::pair<QFrame*, QHBoxLayout*> quiet_card(const QString& object_name, const QString& icon, const QString& title,
                                            const QString& line) {
  auto* card = new QFrame;
  card->setObjectName(object_name);
  // The same name serves as object name and as selector, so it must be a plain identifier or the
  // rule would not match.
  card->setStyleSheet(QStringLiteral("QFrame#%1 { background: transparent; border-radius: 12px; }").arg(object_name));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(13, 10, 13, 10);
  row->setSpacing(12);
  auto* tile = new QLabel(card);
  tile->setFixedSize(40, 40);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;").arg(S5_CARD));
  tile->setPixmap(_fa(icon, S5_WIRE).pixmap(20, 20));
  row->addWidget(tile);
  auto* col = new QVBoxLayout;
  col->setSpacing(2);
  QLabel* name = name_label(title, disp(12, QFont::DemiBold), S5_DIM);
  name->setObjectName(QStringLiteral("s5PluginName"));
  col->addWidget(name);
  col->addWidget(text_label(line, mono(9), S5_GREY));
  // The text column takes all spare width, so whatever a caller appends to the row lands at the
  // right edge.
  row->addLayout(col, 1);
  // The row is returned so a caller can append its own controls. The card owns the layout, so a
  // caller that needs none may ignore it.
  return {card, row};
}

}  // namespace

// No plugin object exists for a dormant package, so the folder name serves as title source,
// removal target and toggle key alike. The card records no update slot and no prompt.
QWidget* PluginsPage::_s5_plugin_card_dormant(const QString& folder) {
  auto [card, row] = quiet_card(QStringLiteral("s5DormantCard"), QStringLiteral("fa5s.puzzle-piece"),
                                _display_name_from_file(folder),
                                QStringLiteral("disabled — flip the switch to enable (live)"));
  card->setProperty("folder", folder);
  QPushButton* trash = _s5_plug_iconbtn(QStringLiteral("fa5s.trash"), S5_RED, QStringLiteral("Remove plugin"), {});
  trash->setObjectName(QStringLiteral("s5RemovePlugin"));
  trash->setProperty(kRemoveTarget, folder);
  // Uses the same two-press removal as a loaded plugin's card, but with the folder where that one
  // passes the plugin id.
  connect(trash, &QPushButton::clicked, this, [this, trash, folder] { arm_remove(trash, folder); });
  row->addWidget(trash, 0, Qt::AlignVCenter);
  // Starts off because the package is disabled; the handler is connected afterwards, so only a
  // later change reaches it.
  S5Toggle* toggle = _view._s5_toggle(false, {});
  toggle->setObjectName(QStringLiteral("s5PluginToggle"));
  connect(toggle, &S5Toggle::toggled, this, [this, folder](bool on) {
    // Enabling may replace this card with a loaded plugin's card, so the call waits until the
    // switch has finished emitting.
    QTimer::singleShot(0, this, [this, folder, on] { _on_s5_toggle_plugin(folder, on); });
  });
  row->addWidget(toggle, 0, Qt::AlignVCenter);
  return card;
}

// Offers neither a switch nor removal: only the card is taken from the pair, and nothing is
// appended to its row.
QWidget* PluginsPage::_s5_plugin_card_legacy(const QString& name) {
  return quiet_card(QStringLiteral("s5LegacyCard"), QStringLiteral("fa5s.archive"), _display_name_from_file(name),
                    QStringLiteral("legacy format — not loaded (repackage as a plugin folder)"))
      .first;
}

}  // namespace ostrel
