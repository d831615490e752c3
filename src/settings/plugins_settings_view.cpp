// The Plugins page's Settings view (developer links, the allow-all switch, the plugins
// folder, terms and FAQ) and a plugin's own settings page over the views.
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
#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/s5_toggle.h"
#include "ui/style_builders.h"
#include "ui/user_press_button.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDebug>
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
#include "ui/open_for_user.h"

namespace ostrel {

using namespace plugins_page_kit;

// Builds the page where plugin-wide options and help are shown, and a separate page for one
// plugin's own settings. The first is put together once from section rows and wrapped for
// scrolling. Its allow-all button keeps two states apart, the saved setting and a short-lived
// armed flag; presses change them and redraw_bypass turns them into text and colours. A plugin's
// page is built afresh at each opening, pushed onto the same stack as the views, and taken off and
// deleted when its Back button is pressed.
QWidget* PluginsPage::build_settings_view() {
  auto* inner = new QWidget;
  inner->setObjectName(QStringLiteral("s5PlugSettingsView"));
  inner->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* lay = new QVBoxLayout(inner);
  lay->setContentsMargins(0, 0, 12, 8);
  lay->setSpacing(6);

  lay->addWidget(_view._s5_section(QStringLiteral("Developers")));
  auto* dev = new QFrame;
  dev->setObjectName(QStringLiteral("s5DevCard"));
  // The object name in the selector keeps the fill and the rounded corners on the card itself.
  // QLabel derives from QFrame, so a plain QFrame rule would also paint a tinted panel behind each
  // label inside.
  dev->setStyleSheet(QStringLiteral("QFrame#s5DevCard { background: rgba(255,255,255,0.05); border-radius: 14px; }"));
  auto* dev_lay = new QHBoxLayout(dev);
  dev_lay->setContentsMargins(16, 15, 16, 15);
  dev_lay->setSpacing(14);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  QFont title_font(S5_DISP(), 14);
  title_font.setBold(true);
  texts->addWidget(text_label(QStringLiteral("Build plugins for Ostrel"), title_font, S5_WHITE));
  texts->addWidget(text_label(QStringLiteral("Publish macros, slider modes and device widgets to the marketplace."),
                              disp(9), S5_GREY, true));
  texts->addWidget(text_label(QStringLiteral("Join before Aug 26 to get 1 month of Claude Code or Cursor Pro free*"),
                              mono(8), S5_DIM, true));
  // Stretch 1 gives the spare width to the text column, so the wrapped lines use it while the link
  // buttons keep their own width.
  dev_lay->addLayout(texts, 1);
  auto* links = new QVBoxLayout;
  links->setSpacing(8);
  auto* join = new QPushButton(QStringLiteral("Join the Waitlist  \u2192"));
  join->setObjectName(QStringLiteral("s5JoinWaitlist"));
  join->setFixedHeight(38);
  join->setFont(disp(10, QFont::DemiBold));
  join->setCursor(Qt::PointingHandCursor);
  join->setStyleSheet(btn_ss(QStringLiteral("#f2f2f3"), QStringLiteral("#111214"), QStringLiteral("#ffffff")));
  // The address is put together at the press, not when the view is built, so it follows what
  // maker_base_url() returns at that moment.
  connect(join, &QPushButton::clicked, this,
          [this] { _open_address_for_user(maker_base_url() + QStringLiteral("/developer#waitlist"), &_view); });
  links->addWidget(join);
  auto* labs = new QPushButton(QStringLiteral("Open Ostrel Works"));
  labs->setObjectName(QStringLiteral("s5OpenWorks"));
  labs->setFixedHeight(32);
  labs->setFont(disp(10, QFont::DemiBold));
  labs->setCursor(Qt::PointingHandCursor);
  labs->setStyleSheet(btn_ss(QStringLiteral("rgba(255,255,255,0.08)"), S5_WHITE, QStringLiteral("rgba(255,255,255,0.15)")));
  connect(labs, &QPushButton::clicked, this,
          [this] { _open_address_for_user(maker_base_url() + QStringLiteral("/labs"), &_view); });
  links->addWidget(labs);
  // Takes up the height left over when the text column is the taller one, which keeps both buttons
  // at the top of the card.
  links->addStretch(1);
  dev_lay->addLayout(links);
  lay->addWidget(dev);
  lay->addSpacing(8);

  // Held in a variable because the Security row and one of the terms below both quote it; the
  // terms must name the switch exactly as the user sees it.
  const QString allow_title = QStringLiteral("Allow all third-party plugin functions");
  lay->addWidget(_view._s5_section(QStringLiteral("Security")));
  // Building this row also creates the switch, and _s5_bypass_btn stores it in _bypass, the
  // pointer through which later redraws reach it.
  lay->addWidget(_view._s5_row(allow_title,
                               QStringLiteral("skip consent prompts for unsigned marketplace plugins — first-party "
                                              "plugins are always trusted"),
                               _s5_bypass_btn(), true));

  lay->addWidget(_view._s5_section(QStringLiteral("Storage")));
  // Native separators are for display only: on Windows C:/a/b reads as C:\a\b. The button does not
  // use this text; its handler asks PLUGINS_DIR() again.
  lay->addWidget(_view._s5_row(QStringLiteral("Local Plugins"), QDir::toNativeSeparators(PLUGINS_DIR()),
                               _view._s5_button(QStringLiteral("Open Folder"), QStringLiteral("ghost"),
                                                [this] { _on_s5_open_plugdir(); })));
  lay->addSpacing(10);

  lay->addWidget(_view._s5_section(QStringLiteral("About plugins")));
  auto* terms = new QWidget;
  terms->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* terms_lay = new QVBoxLayout(terms);
  terms_lay->setContentsMargins(12, 4, 4, 8);
  terms_lay->setSpacing(8);
  terms_lay->addWidget(text_label(
      QStringLiteral("Plugins extend Ostrel with macros, slider modes and device widgets. First-party plugins are built "
                     "and signed by Ostrel Works and run trusted. Third-party plugins are community code that runs on "
                     "your PC with the same access you have."),
      disp(9), S5_WHITE, true));
  // The third entry is joined at run time around allow_title, so renaming the switch changes this
  // sentence too.
  const QStringList bullets = {
      QStringLiteral("Third-party plugins can read/write files, run programs and reach the network. Ostrel brokers "
                     "sensitive actions with a per-capability consent prompt — deny anything you don't expect."),
      QStringLiteral("Only install plugins from sources you trust. Unsigned plugins are blocked until you explicitly "
                     "Trust & Load them."),
      QStringLiteral("Turning on \"") + allow_title +
          QStringLiteral("\" removes those prompts — leave it OFF unless you know what you're doing."),
      QStringLiteral("A plugin flagged by Ostrel can be quarantined and disabled remotely for your safety.")};
  for (const QString& b : bullets) terms_lay->addWidget(text_label(QStringLiteral("\u2022 ") + b, disp(9), S5_GREY, true));
  // The header is given the body it belongs to, so terms has to exist and be filled before this
  // call. The body is then added directly under its header; the FAQ below follows the same order.
  lay->addWidget(_view._s5_collapse_header(QStringLiteral("Terms & Agreements"), terms));
  lay->addWidget(terms);

  auto* faq = new QWidget;
  faq->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* faq_lay = new QVBoxLayout(faq);
  faq_lay->setContentsMargins(12, 4, 4, 8);
  faq_lay->setSpacing(4);
  const std::vector<std::pair<QString, QString>> qa = {
      {QStringLiteral("What is a plugin?"),
       QStringLiteral("A small package (macros, slider modes and/or a device widget) that adds functionality to Ostrel "
                      "and your R5K.")},
      {QStringLiteral("How do device widgets work?"),
       QStringLiteral("A plugin ships a widget bundle that Ostrel flashes to the device; the plugin then feeds it live "
                      "data over USB.")},
      {QStringLiteral("Are plugins sandboxed?"),
       QStringLiteral("In-process plugins share your account's access. Ostrel gates sensitive operations with consent "
                      "prompts and signature checks; it is not a full sandbox, so trust matters.")},
      {QStringLiteral("How do I remove one?"),
       QStringLiteral("Trash it on the Installed tab — its device widget is hidden and its files are deleted.")}};
  for (const auto& [q, a] : qa) {
    faq_lay->addWidget(text_label(q, disp(9, QFont::DemiBold), S5_WHITE, true));
    faq_lay->addWidget(text_label(a, disp(9), S5_GREY, true));
    // The extra gap after an answer sets it apart from the next question, so each question reads
    // together with its own answer.
    faq_lay->addSpacing(4);
  }
  lay->addWidget(_view._s5_collapse_header(QStringLiteral("How plugins work — FAQ"), faq));
  lay->addWidget(faq);
  // Absorbs the spare height, so the sections stay packed at the top when the view is taller than
  // its content.
  lay->addStretch(1);
  _settings_scroll = _view._s5_wrap(inner);
  return _settings_scroll;
}

// --- The allow-all switch --------------------------------------------------------------------

QPushButton* PluginsPage::_s5_bypass_btn() {
  // Only the user's own presses count: a plugin clicking it twice from code switches nothing.
  auto* b = new UserPressButton;
  b->setObjectName(QStringLiteral("s5AllowAll"));
  b->setFixedHeight(34);
  QFont f(S5_DISP(), 11);
  f.setWeight(QFont::DemiBold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  b->setFont(f);
  b->setCursor(Qt::PointingHandCursor);
  // Without focus the button cannot be reached with Tab, so a stray Space or Enter does not land
  // on it.
  b->setFocusPolicy(Qt::NoFocus);
  // In a dialog, Enter can trigger an auto-default button even when the focus is elsewhere; this
  // switch must not be changed that way.
  b->setAutoDefault(false);
  // Must come before redraw_bypass(), which returns at once while _bypass is null; in the other
  // order the button would start with no text and no style.
  _bypass = b;
  redraw_bypass();
  // Switching off takes one press, switching on takes two: the first only arms and warns, the
  // second, while still armed, does it. The less protected state is thus the one that needs
  // confirming.
  b->on_user_press([this] {
    QSettings* s = _view.settings();
    // The saved value is read anew at each press and compared as text. Only "true" counts as on; a
    // missing key or other text means off.
    const bool on = s && s->value(QStringLiteral("plugins_allow_all"), QStringLiteral("false")).toString() ==
                             QLatin1String("true");
    if (on) {
      // The setting is written before the redraw because redraw_bypass reads it back to choose the
      // look. The guard is told separately, since it is what changes the behaviour of the running
      // program.
      s->setValue(QStringLiteral("plugins_allow_all"), QStringLiteral("false"));
      plugin_guard().set_bypass(false);
      _bypass_armed = false;
      redraw_bypass();
      _s5_plug_notify(QStringLiteral("Per-plugin consent re-enabled"));
    } else if (!_bypass_armed) {
      _bypass_armed = true;
      redraw_bypass();
      _s5_plug_notify(QStringLiteral("Allowing this can expose your device to vulnerabilities and malware — tap again to "
                                     "confirm"));
      QPointer<PluginsPage> self(this);
      // Arming lapses after bypass_arm_ms. With the default 4000, a second press 3 seconds after
      // the first confirms, while one 5 seconds after it finds the flag cleared and only arms
      // again.
      QTimer::singleShot(_timings.bypass_arm_ms, this, [self] {
        if (!self) return;
        self->_bypass_armed = false;
        self->redraw_bypass();
      });
    } else {
      // Saving records the choice in the settings; set_bypass on the next line applies it to the
      // running guard. The two belong together, or the button and the guard would disagree.
      if (s) s->setValue(QStringLiteral("plugins_allow_all"), QStringLiteral("true"));
      plugin_guard().set_bypass(true);
      _bypass_armed = false;
      redraw_bypass();
      _s5_plug_notify(QStringLiteral("All plugin functions allowed — device protection is now reduced"));
    }
  });
  return b;
}

// Works out the look from the current state alone, so it can be called after a press or from the
// timer. The saved setting wins over the armed flag. Does nothing before the button exists or
// after it is destroyed, as _bypass is then null.
void PluginsPage::redraw_bypass() {
  if (!_bypass) return;
  QSettings* s = _view.settings();
  const bool on = s && s->value(QStringLiteral("plugins_allow_all"), QStringLiteral("false")).toString() ==
                           QLatin1String("true");
  QString text, fg, bg;
  if (on) {
    text = QStringLiteral("ON \u00b7 TURN OFF");
    // The same tint appears below as QColor alpha 41, because 0.16 x 255 = 40.8, rounded to 41.
    // Change both together, or the text colour is worked out for a ground that is not the one
    // drawn.
    bg = QStringLiteral("rgba(255,82,71,0.16)");
    // The red on its own tint over the panels' lightest ground: moved to read there.
    fg = _legible_on(QColor(S5_RED), _laid_over(QColor(255, 82, 71, 41), QColor(S5_PANEL_LIGHTEST))).name();
  } else if (_bypass_armed) {
    text = QStringLiteral("TAP AGAIN TO CONFIRM");
    fg = QStringLiteral("#ffffff");
    bg = DANGER_FILL;
  } else {
    text = QStringLiteral("ALLOW ALL");
    fg = QStringLiteral("#9a9aa2");
    bg = QStringLiteral("rgba(255,255,255,0.08)");
  }
  _bypass->setText(text);
  _bypass->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                                        "padding: 8px 16px; }")
                             .arg(bg, fg));
}

void PluginsPage::_on_s5_open_plugdir() {
  const QString dir = PLUGINS_DIR();
  // Creates the folder with its missing parents, and leaves an existing one as it is, so there is
  // something to open even before a plugin has been put there.
  QDir().mkpath(dir);
  _open_folder_for_user(dir, &_view);
}

// --- A plugin's own settings page -------------------------------------------------------------

void PluginsPage::_s5_open_plugin_settings(const PluginPtr& plugin) {
  // Without a stack there is nowhere to show the page, so the call ends before any widget is
  // created.
  if (!plugin || !_s5_plug_stack) return;
  // Used three times below: as the second choice for the title, as the key of the send button and
  // in the log line when the form fails.
  const QString id = probe<QString>([&] { return plugin->plugin_id(); }, QString());
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("s5PluginSettingsPage"));
  page->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* root = new QVBoxLayout(page);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(10);
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  QPushButton* back = _s5p_btn(QStringLiteral("\u2039 Back"), QStringLiteral("ghost"), {}, 30);
  back->setObjectName(QStringLiteral("s5PluginSettingsBack"));
  header->addWidget(back);
  auto* icon = new QLabel(page);
  QString icon_name = probe<QString>([&] { return plugin->plugin_icon(); }, QString());
  QString color = probe<QString>([&] { return plugin->plugin_icon_color(); }, QString());
  // Name and colour fall back separately: a plugin that gives only a colour gets the puzzle piece
  // in that colour, one that gives only an icon gets it in orange.
  QIcon ic = _fa(icon_name.isEmpty() ? QStringLiteral("fa5s.puzzle-piece") : icon_name, color.isEmpty() ? S5_ORANGE : color);
  // Catches a name that is given but yields no icon. Here the plugin's colour is dropped as well,
  // and the plain orange puzzle piece is shown.
  if (ic.isNull()) ic = _fa(QStringLiteral("fa5s.puzzle-piece"), S5_ORANGE);
  icon->setPixmap(ic.pixmap(18, 18));
  header->addWidget(icon);
  header->addWidget(text_label(probe<QString>([&] { return plugin->plugin_name(); }, id), disp(13, QFont::DemiBold), S5_WHITE));
  header->addStretch(1);
  const QString version = probe<QString>([&] { return plugin->plugin_version(); }, QString());
  if (!version.isEmpty()) header->addWidget(text_label(QStringLiteral("v") + version, mono(9), S5_DIM));
  bool failed = false;
  const QStringList bundles = _plugin_bundle_ids(plugin, &failed);
  // Only a plugin with at least one widget bundle gets the send button; for the others there would
  // be nothing to upload.
  if (!bundles.isEmpty()) {
    QPushButton* send = _s5p_btn(QStringLiteral("Send to Device"), QStringLiteral("ghost"), {}, 30);
    send->setObjectName(QStringLiteral("s5SendToDevice"));
    send->setToolTip(QStringLiteral("Upload this plugin's widget(s) to your Ostrel"));
    connect(send, &QPushButton::clicked, this, [this, plugin] { _on_s5_send_widgets(plugin); });
    // Remembered by plugin id, so code that knows only the id can find the button. Opening the
    // page again replaces the entry, and the QPointer turns null once the button is deleted with
    // its page.
    _send_buttons[id] = send;
    header->addWidget(send);
  }
  root->addLayout(header);

  auto* inner = new QWidget;
  inner->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* body = new QVBoxLayout(inner);
  body->setContentsMargins(2, 0, 2, 8);
  body->setSpacing(10);
  try {
    // Both a form and a settings store are needed, since the form is rendered against that store.
    // If either is missing the page still opens, with just its header.
    if (auto form = _settings_form_plugin(plugin); form && _view.settings())
      _render_plugin_settings(form, body, *_view.settings());
  } catch (const std::exception& e) {
    // An exception from building the form ends here: it is logged with the plugin's id, and the
    // page shows a short message in its place. The header is already built, so Back still works.
    qWarning().noquote() << QStringLiteral("Plugin '%1' build_settings_ui failed:").arg(id) << QString::fromUtf8(e.what());
    body->addWidget(text_label(QStringLiteral("Failed to load plugin settings."), mono(10), S5_RED_TEXT()));
  }
  body->addStretch(1);
  root->addWidget(_view._s5_wrap(inner), 1);

  // The page is appended behind the widgets already in the stack, so their indexes do not move and
  // showing a view by number still finds the right one.
  _s5_plug_stack->addWidget(page);
  _s5_plug_stack->setCurrentWidget(page);
  QPointer<QWidget> pp(page);
  connect(back, &QPushButton::clicked, this, [this, pp] {
    // The view is switched first, so the page is no longer the current one when it is removed and
    // the stack need not pick a successor itself.
    _s5_plug_show_view(0);
    if (pp) {
      _s5_plug_stack->removeWidget(pp);
      // removeWidget only takes the page out of the stack and does not delete it. Deletion is
      // deferred because the Back button whose click is being handled is a child of this page.
      pp->deleteLater();
    }
  });
}

}  // namespace ostrel
