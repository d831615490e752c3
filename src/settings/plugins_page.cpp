// The Plugins page itself: its three segments and their stack, the header that follows the
// scrolling, the notice line, the widget prompts (on the card, else the install bar), the
// catalog's answer as the cards show it, updates, and the manual widget send.
#include "settings/plugins_page.h"

#include "core/account_token.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/platform_utils.h"
#include "core/title_case.h"
#include "core/version_compare.h"
#include "core/whole_characters.h"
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

namespace plugins_page_kit {

QFont mono(int pt, QFont::Weight weight) {
  QFont f(S5_MONO(), pt);
  f.setWeight(weight);
  return f;
}

QFont disp(int pt, QFont::Weight weight) {
  QFont f(S5_DISP(), pt);
  f.setWeight(weight);
  return f;
}

QLabel* text_label(const QString& text, const QFont& font, const QString& color, bool wrap) {
  auto* l = new QLabel(text);
  // Plain text is forced because QLabel otherwise guesses the format: a plugin's text with tags in
  // it would be rendered as rich text instead of shown as written.
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  l->setWordWrap(wrap);
  if (wrap) {
    // A wrapping text takes the width it is given, never widens its card past the view.
    l->setMinimumWidth(0);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  return l;
}

ElidedLabel* name_label(const QString& text, const QFont& font, const QString& color) {
  auto* l = new ElidedLabel(text);
  l->setFont(font);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  return l;
}

// The extra rules land inside the resting block, after the padding, so they can override what
// stands before them. The hover block changes the fill alone, and the text keeps fg. All four
// values go in through one arg() call, so a percent sign in one of them is not taken for a
// placeholder.
QString btn_ss(const QString& bg, const QString& fg, const QString& hover_bg, const QString& extra) {
  return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; padding: 0 12px; %4 }"
                        "QPushButton:hover { background: %3; }")
      .arg(bg, fg, hover_bg, extra);
}

QString iconbtn_ss(const QString& bg, const QString& hover) {
  return QStringLiteral("QPushButton { background: %1; border: 1px solid rgba(255,255,255,0.08); border-radius: 8px; }"
                        "QPushButton:hover { background: %2; }")
      .arg(bg, hover);
}

}  // namespace plugins_page_kit

using namespace plugins_page_kit;

QString _display_name_from_file(const QString& name) {
  QString base = name;
  // Only the last dot counts, and not one at the very start: "now.playing.zip" gives "now.playing"
  // as the base, while ".hidden" is kept whole because its dot is at 0.
  const int dot = base.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) base = base.left(dot);
  return title_case_words(base);
}

QString _card_description(const QString& text) {
  // A text of exactly 120 is still returned unchanged; from 121 on it is cut with a limit of 119.
  if (_code_point_count(text) <= 120) return text;
  return _shortened(text, 119);
}

// --- Construction ----------------------------------------------------------------------------

PluginsPage::PluginsPage(SettingsDialog& view, PluginsPageHooks hooks)
    : QObject(&view),
      _view(view),
      _plugins(new InstalledPlugins([&view] { return view.settings(); }, std::move(hooks), this)) {
  // of() finds the page by this name among the view's direct children, so both the name and the
  // parent given to QObject above are part of that lookup. Changing either makes of() return null.
  setObjectName(QStringLiteral("pluginsPage"));
  _plugins->set_view(this);
}

// Each rebuild of the Installed view makes a new notice line and points _notice at it, so a
// pointer taken from here should not be kept across a rebuild.
QWidget* PluginsPage::notice() const { return _notice; }

QLabel* PluginsPage::notice_text() const { return _notice_text; }

// Runs cleanup() in the destructor's body, while the members it reads still exist.
PluginsPage::~PluginsPage() { cleanup(); }

// Gives null for a null view and for a view that has no page yet. The search does not go below the
// direct children.
PluginsPage* PluginsPage::of(QObject* view) {
  return view ? view->findChild<PluginsPage*>(QStringLiteral("pluginsPage"), Qt::FindDirectChildrenOnly) : nullptr;
}

void PluginsPage::cleanup() {
  // Cuts the worker's signals to this page, so an answer that comes late no longer reaches
  // _on_s5_plug_updates(). The worker itself is not stopped here.
  if (_s5_plug_fetch) _s5_plug_fetch->disconnect(this);
  if (_market_browser) _market_browser->cleanup();
}

namespace {

// Reports its viewport's width to the page at every resize.
class WidthWatcher : public QObject {
 public:
  // The watcher is a child of the area it watches, so it goes away with it and nobody has to keep
  // a pointer to it.
  WidthWatcher(QScrollArea* area, std::function<void(int)> on_width) : QObject(area), _area(area), _cb(std::move(on_width)) {
    area->installEventFilter(this);
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == _area && e->type() == QEvent::Resize) _cb(_area->viewport()->width());
    // Returning false lets the resize go on to the area, which still needs it for its own layout.
    return false;
  }

 private:
  QScrollArea* _area;
  std::function<void(int)> _cb;
};

// Keeps the dot at the top right of its button.
class DotPlacer : public QObject {
 public:
  DotPlacer(QPushButton* btn, QLabel* dot) : QObject(btn), _btn(btn), _dot(dot) { btn->installEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    // Five pixels are left free at the right and four at the top: on a button 90 wide, the dot of
    // 8 goes to x = 90 - 5 - 8 = 77.
    if (o == _btn && e->type() == QEvent::Resize && _dot) _dot->move(_btn->width() - 5 - _dot->width(), 4);
    return false;
  }

 private:
  QPushButton* _btn;
  QPointer<QLabel> _dot;
};

}  // namespace

// Builds the page from the top down, then fills it. The order matters: the stack's pages must
// match the segments, the scroll bars are connected once their views exist, and the cards are
// built after the install view's layout is there. The catalog is asked last, when there are cards
// and maps for its answer to meet.
QWidget* PluginsPage::_build_plugins5() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("s5PluginsPage"));
  page->setAttribute(Qt::WA_StyledBackground, true);
  page->setStyleSheet(QStringLiteral("background: transparent;"));
  _page = page;
  auto* root = new QVBoxLayout(page);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // 1. The segment row; the view docks its box into the header when only plugins are shown.
  auto* seg_row = new QHBoxLayout;
  seg_row->setContentsMargins(0, 0, 0, 0);
  auto* seg_box = new QWidget(page);
  seg_box->setObjectName(QStringLiteral("s5SegBox"));
  seg_box->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* seg_lay = new QHBoxLayout(seg_box);
  seg_lay->setContentsMargins(0, 0, 0, 0);
  seg_lay->setSpacing(12);
  // The position in this list is the view's index: button i calls _s5_plug_show_view(i), and the
  // stack below must get its pages in the same order, Installed 0, Discover 1, Settings 2.
  const QStringList names = {QStringLiteral("Installed"), QStringLiteral("Discover"), QStringLiteral("Settings")};
  for (int i = 0; i < names.size(); ++i) {
    auto* b = new QPushButton(names[i].toUpper(), seg_box);
    b->setObjectName(QStringLiteral("s5Seg") + names[i]);
    QFont f(S5_MONO(), 9);
    f.setWeight(QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    b->setFont(f);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
    // Never squeezed below its text: docked in the header, the row is tight at the window's
    // default size.
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(b, &QPushButton::clicked, this, [this, i] { _s5_plug_show_view(i); });
    seg_lay->addWidget(b);
    _seg_buttons.push_back(b);
  }
  // The dot is a child of the first segment button, so it can only be made after the loop has
  // filled _seg_buttons. It stays hidden until a rebuild finds more active plugins than before
  // while another view is open.
  _installed_dot = new QLabel(QStringLiteral("\u25CF"), _seg_buttons[0]);
  _installed_dot->setObjectName(QStringLiteral("s5InstalledDot"));
  _installed_dot->setFont(QFont(S5_DISP(), 6));
  _installed_dot->setFixedSize(8, 8);
  _installed_dot->setAlignment(Qt::AlignCenter);
  _installed_dot->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_ORANGE));
  // Without this a press on the dot would go to the label and not to the button under it.
  _installed_dot->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  _installed_dot->hide();
  new DotPlacer(_seg_buttons[0], _installed_dot);
  seg_row->addWidget(seg_box);
  seg_row->addStretch(1);
  root->addLayout(seg_row);
  _view._s5_seg_box = seg_box;
  _view._s5_plug_seg_row = seg_row;
  root->addSpacing(10);

  _s5_plug_stack = new QStackedWidget(page);
  _s5_plug_stack->setObjectName(QStringLiteral("s5PlugStack"));
  _s5_plug_stack->setStyleSheet(QStringLiteral("background: transparent;"));
  root->addWidget(_s5_plug_stack, 1);

  // 2. Installed.
  auto* inst = new QWidget;
  inst->setObjectName(QStringLiteral("s5InstalledView"));
  inst->setStyleSheet(QStringLiteral("background: transparent;"));
  _installed_lay = new QVBoxLayout(inst);
  _installed_lay->setContentsMargins(0, 0, 12, 8);
  _installed_lay->setSpacing(6);
  _installed_scroll = _view._s5_wrap(inst);
  // The view's layout is held while a slice puts its cards: laid out once a slice.
  _card_slices.hold_layout(inst);
  new WidthWatcher(_installed_scroll, [this](int w) {
    // The width is kept as well as applied: cards are built a slice at a time, and those that come
    // after this resize are arranged by the stored value.
    _viewport_w = w;
    _s5_reflow_plugin_cards(w);
  });
  _s5_plug_stack->addWidget(_installed_scroll);

  // 3. Discover: the marketplace browser, which tells this page of its installs.
  _s5_plug_stack->addWidget(build_discover_view());

  // 4. Settings.
  _s5_plug_stack->addWidget(build_settings_view());

  // 5. The header title follows the scrolling of each view.
  for (QScrollArea* area : {_installed_scroll, _settings_scroll}) {
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int v) { _s5_plug_header_collapse(v); });
  }
  // Discover's scroll area belongs to the browser, which may be missing, so it is connected apart
  // from the two above.
  if (_market_browser && _market_browser->page_scroll()) {
    connect(_market_browser->page_scroll()->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int v) { _s5_plug_header_collapse(v); });
  }

  // Needs _installed_lay, set above; without it the rebuild returns at once and the view would
  // stay empty.
  _s5_rebuild_installed_plugins();
  restyle_segments();
  // Built while the plugins-only presentation shows: the switcher docks into the header now.
  if (_view._s5_plugins_only) _view._s5_set_plugins_only(true);

  // 6. The catalog's answer marks updates and quarantines, once per build.
  try {
    auto* worker = new _MarketplaceFetchWorker(this);
    _s5_plug_fetch = worker;
    // Connected before start(), so that no answer can be given before there is a receiver. With
    // this page as the context, an answer emitted on the worker's thread is queued to the page's
    // own thread, where widgets may be touched.
    connect(worker, &_MarketplaceFetchWorker::finished, this, [this](const CatalogList& entries) {
      _on_s5_plug_updates(entries);
    });
    worker->start();
  } catch (const std::exception& e) {
    // A failed start costs only the update marks: the page is already complete and is returned all
    // the same.
    qDebug().noquote() << QStringLiteral("Plugin update check failed to start:") << QString::fromUtf8(e.what());
  }
  return page;
}

// --- Views -----------------------------------------------------------------------------------

void PluginsPage::restyle_segments() {
  // Every segment is styled anew from _cur_view, so the one that was active before loses its
  // highlight without being remembered.
  for (int i = 0; i < static_cast<int>(_seg_buttons.size()); ++i) {
    const bool on = i == _cur_view;
    _seg_buttons[i]->setStyleSheet(
        // Under the pointer the segment's fill rises and its text with it: the grey would fall
        // under 4.5:1 on the raised fill.
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 7px; padding: 7px 10px; }"
                       "QPushButton:hover { background: %3; color: %4; }")
            .arg(on ? QStringLiteral("rgba(255,255,255,0.16)") : QStringLiteral("rgba(255,255,255,0.06)"),
                 on ? S5_WHITE : S5_GREY,
                 on ? QStringLiteral("rgba(255,255,255,0.16)") : QStringLiteral("rgba(255,255,255,0.12)"), S5_WHITE));
  }
}

// The scroll area is either the stack's page itself or somewhere inside it, as with Discover,
// whose page is a plain holder around the browser. The result is null without a stack, for an
// index outside it, or when a page holds no scroll area.
QScrollArea* PluginsPage::view_scroll(int index) const {
  QWidget* w = _s5_plug_stack ? _s5_plug_stack->widget(index) : nullptr;
  if (!w) return nullptr;
  if (auto* area = qobject_cast<QScrollArea*>(w)) return area;
  return w->findChild<QScrollArea*>();
}

bool PluginsPage::_s5_plug_show_view(int index) {
  // An index outside 0 to 2 is refused before anything has changed, so the segments and the stack
  // cannot disagree.
  if (!_s5_plug_stack || index < 0 || index > 2) return false;
  if (index == 0 && _installed_dot) _installed_dot->hide();
  // Set before restyle_segments(), which reads it to choose the highlighted button. A rebuild also
  // reads it to decide whether the dot is to be shown.
  _cur_view = index;
  restyle_segments();
  _s5_plug_stack->setCurrentIndex(index);
  QScrollArea* area = view_scroll(index);
  // Each view keeps its own scroll position, and switching moves no scroll bar, so no valueChanged
  // comes. The title is therefore set here from the position of the view now shown, or as for the
  // top if it has no scroll area.
  _s5_plug_header_collapse(area ? area->verticalScrollBar()->value() : 0);
  return true;
}

void PluginsPage::_s5_plug_header_collapse(int value) {
  if (!_view._s5_plugins_only || !_view._s5_title) return;
  // The title shrinks from 21 to 13 points over the first 70 pixels of scrolling: at 0 it has 21,
  // at 35 it has 21 - 8 * 0.5 = 17, and from 70 on it stays at 13. The clamp also holds a negative
  // position at the full size.
  const double t = std::clamp(value / 70.0, 0.0, 1.0);
  QFont f(S5_DISP(), static_cast<int>(std::lround(21 - 8 * t)));
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 3);
  _view._s5_title->setFont(f);
}

void PluginsPage::reflow_box(QBoxLayout* box, int width) {
  if (!box) return;
  // From 400 pixels on, a card's parts stand side by side with gaps of 12; at 399 they are stacked
  // with gaps of 9.
  const bool row = width >= 400;
  box->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  box->setSpacing(row ? 12 : 9);
}

void PluginsPage::_s5_reflow_plugin_cards(int width) {
  // The boxes are held weakly: one whose card has been deleted reads as null, and reflow_box()
  // passes over it.
  for (const QPointer<QBoxLayout>& box : _card_boxes) reflow_box(box, width);
}

// --- Actions: what InstalledPlugins decides, and what the page shows of it -------------------

void PluginsPage::_s5_trust_and_load(const QString& digest, const PendingPackage& info) {
  _plugins->_s5_trust_and_load(digest, info);
}

void PluginsPage::_s5_remove_pending(const QString& digest, const PendingPackage& info) {
  _plugins->_s5_remove_pending(digest, info);
}

void PluginsPage::_s5_note_installing(const QString& name, bool on) { _plugins->_s5_note_installing(name, on); }

void PluginsPage::_on_s5_toggle_plugin(const QString& folder, bool enabled) {
  _plugins->_on_s5_toggle_plugin(folder, enabled);
}

void PluginsPage::_s5_install_macro_page(const QString& package_dir, const PluginPtr& plugin) {
  _plugins->_s5_install_macro_page(package_dir, plugin);
}

void PluginsPage::_on_s5_remove_plugin(const QString& id_or_folder) { _plugins->_on_s5_remove_plugin(id_or_folder); }

bool PluginsPage::sign_in() {
  // A sign-in hook, when one is set, replaces the dialog entirely, and its answer is returned as
  // it is.
  if (_plugins->hooks().sign_in) return _plugins->hooks().sign_in(_view._content ? _view._content->window() : nullptr);
  QWidget* parent = _view._content ? _view._content->window() : nullptr;
  auto* dlg = new OstrelLoginDialog(_view.settings(), parent);
  // The dialog is deleted by hand below. If it also deleted itself on closing, that delete would
  // free it a second time.
  dlg->setAttribute(Qt::WA_DeleteOnClose, false);
  // exec() runs an event loop of its own until the dialog closes, so timers and other handlers can
  // run, and cards can be rebuilt, before sign_in() returns.
  const int result = dlg->exec();
  delete dlg;
  return result == QDialog::Accepted;
}

// Keyed by the lower-case plugin name and filled by the rebuild before the first card is made, so
// it also covers plugins whose cards are not there yet. The caller gets a copy.
std::map<QString, QString> PluginsPage::installed_versions() const { return _listed_versions; }

void PluginsPage::_on_s5_plug_updates(const CatalogList& entries) {
  const auto updates = _plugins->catalog_answer(entries, installed_versions());
  // Cards still to be built light theirs when they come.
  for (const auto& [key, entry] : updates) _offered[key] = entry;
  // Lights the cards that already exist; a key without a card yet is ignored by light_update().
  for (const auto& [key, entry] : updates) light_update(key, entry);
  if (_plugins->hooks().update_toast) {
    try {
      // The hook is told the number of updates even when it is zero. An exception derived from
      // std::exception is logged and goes no further, as the cards are already marked.
      _plugins->hooks().update_toast(static_cast<int>(updates.size()));
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("plugin-update toast push failed:") << QString::fromUtf8(e.what());
    }
  }
}

void PluginsPage::light_update(const QString& key, const CatalogEntry& entry) {
  auto slot = _update_slots.find(key);
  // No slot means that the card is not built yet or not listed. The offer is not lost: it stays in
  // _offered, and the card's own slice calls this again.
  if (slot == _update_slots.end()) return;
  QString version = json_text(entry, "version");
  if (version.isEmpty()) version = QStringLiteral("?");
  if (QPushButton* b = slot->second.button) {
    b->setToolTip(QStringLiteral("Update to v%1").arg(version));
    b->show();
    QPointer<QPushButton> bp(b);
    const CatalogEntry e = entry;
    // The same button can be lit more than once, for instance when it is built and again when the
    // catalog answers. Without dropping the earlier connection, one click would start two updates,
    // one of them perhaps with an older entry.
    b->disconnect(this);
    connect(b, &QPushButton::clicked, this, [this, e, bp] {
      // The update starts only after the click's handler has returned, because it can lead to a
      // rebuild that takes this button away. The button may also go in the meantime, so it is
      // tested again.
      QTimer::singleShot(0, this, [this, e, bp] {
        if (bp) _on_s5_plug_update(e, bp);
      });
    });
  }
  if (QLabel* chip = slot->second.chip) {
    chip->setToolTip(QStringLiteral("v%1 available").arg(version));
    chip->setProperty("s5Off", false);
    chip->show();
    // The row is fitted last, once the chip is visible and counts among what has to find room. A
    // parent of another type is left alone.
    if (auto* row = dynamic_cast<BadgeRow*>(chip->parentWidget())) row->fit();
  }
}

void PluginsPage::_on_s5_plug_update(const CatalogEntry& entry, QPushButton* button) {
  // The three callbacks below hold the button weakly and nothing else of the page, so they can be
  // called after a rebuild has deleted it: they then do nothing.
  QPointer<QPushButton> b(button);
  const auto done = [b] {
    if (!b) return;
    b->setText(QStringLiteral("INSTALLED"));
    b->setEnabled(false);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1; "
                                    "border-radius: 8px; padding: 0 12px; }")
                         .arg(S5_GREEN));
  };
  const auto failed = [b](const QString& message) {
    if (!b) return;
    // Enabled again so that it can be clicked: the connection made in light_update() still stands,
    // and RETRY starts the same entry once more. The reason for the failure is in the tooltip.
    b->setEnabled(true);
    b->setText(QStringLiteral("RETRY"));
    b->setToolTip(message);
  };
  // The worker answers through queued signals: the button shows it busy before any answer.
  const auto started = [b] {
    if (!b) return;
    b->setEnabled(false);
    b->setText(QStringLiteral("UPDATING\u2026"));
  };
  _plugins->start_update(entry, started, done, failed);
}

void PluginsPage::_s5_plug_notify(const QString& text) {
  // Before the Installed view is built there is no line to write on, and the text is dropped.
  if (!_notice || !_notice_text) return;
  _notice_text->setText(text);
  _notice->show();
  // Each notice takes a new number, and its timer hides the line only if that number is still the
  // latest. If notice 2 comes while notice 1 is showing, the timer of 1 finds 2 and leaves, so the
  // newer text gets its full time.
  const int seq = ++_notice_seq;
  QPointer<QWidget> line(_notice);
  QPointer<QLabel> label(_notice_text);
  QPointer<PluginsPage> self(this);
  QTimer::singleShot(_timings.notice_ms, this, [self, seq, line, label] {
    if (!self || self->_notice_seq != seq || !line) return;
    line->hide();
    if (label) label->clear();
  });
}

// Asks whether to install the plugin's widgets, on its own card if that is built and whole, else
// in the bar under the list. Returns true once a question is on screen; the answer comes later,
// through install_answer().
bool PluginsPage::_s5_install_prompt(const PluginPtr& plugin, const Json& manifest) {
  const int n = static_cast<int>(_manifest_widget_ids(manifest).size());
  const QString id = plugin ? probe<QString>([&] { return plugin->plugin_id(); }, QString()) : QString();
  auto it = _card_prompts.find(id);
  // All five parts must still be there: a card without one of them could show a question that
  // cannot be answered or put away.
  if (it != _card_prompts.end() && it->second.prompt && it->second.cluster && it->second.label &&
      it->second.install && it->second.no) {
    // A copy, because a rebuild clears _card_prompts and would leave the iterator pointing at
    // nothing while the handlers below are still in use.
    CardPrompt p = it->second;
    p.label->setText(QStringLiteral("Install %1 widget%2?").arg(n).arg(n == 1 ? QString() : QStringLiteral("s")));
    // A question asked earlier on this card leaves its handlers on the buttons; without these two
    // lines a click would give its answer too.
    p.install->disconnect(this);
    p.no->disconnect(this);
    auto done = [p] {
      // Tested again at the click: install_answer() runs first and may have led to the card's
      // removal.
      if (p.prompt) p.prompt->hide();
      if (p.cluster) p.cluster->show();
    };
    connect(p.install, &QPushButton::clicked, this, [this, plugin, manifest, done] {
      _plugins->install_answer(plugin, manifest, true);
      done();
    });
    connect(p.no, &QPushButton::clicked, this, [this, plugin, manifest, done] {
      // The plugin stays loaded and enabled, so its switch stays on.
      _plugins->install_answer(plugin, manifest, false);
      done();
    });
    p.cluster->hide();
    p.prompt->show();
    return true;
  }
  if (_install_bar && _install_bar_text && _install_bar_ok && _install_bar_skip) {
    QString name = json_text(manifest, "name");
    if (name.isEmpty()) name = QStringLiteral("Plugin");
    _install_bar_text->setText(QStringLiteral("%1 adds %2 device widget%3 — install now?")
                                   .arg(name)
                                   .arg(n)
                                   .arg(n == 1 ? QString() : QStringLiteral("s")));
    // The bar is shared by all questions that have no card, and by the widget update prompt.
    // Dropping the old handlers makes a click answer only the question now shown.
    _install_bar_ok->disconnect(this);
    _install_bar_skip->disconnect(this);
    // Kept apart from _install_bar, which a rebuild during the answer points at a new bar: the
    // handler hides the bar that was clicked, if it still exists, and not its successor.
    QPointer<QWidget> bar(_install_bar);
    connect(_install_bar_ok, &QPushButton::clicked, this, [this, plugin, manifest, bar] {
      _plugins->install_answer(plugin, manifest, true);
      if (bar) bar->hide();
    });
    connect(_install_bar_skip, &QPushButton::clicked, this, [this, plugin, manifest, bar] {
      _plugins->install_answer(plugin, manifest, false);
      if (bar) bar->hide();
    });
    _install_bar->show();
    return true;
  }
  // Neither place was available, so no question was shown and no answer will come.
  return false;
}

void PluginsPage::_s5_widget_update_prompt(int count, std::function<void()> on_update, std::function<void()> on_skip) {
  if (!_install_bar || !_install_bar_text || !_install_bar_ok || !_install_bar_skip) {
    // With no bar to ask in, the question counts as skipped at once, so the caller still gets an
    // answer.
    if (on_skip) on_skip();
    return;
  }
  _install_bar_text->setText(QStringLiteral("%1 widget update(s) available for your Ostrel").arg(count));
  _install_bar_skip->setText(QStringLiteral("NOT NOW"));
  _install_bar_ok->setText(QStringLiteral("UPDATE ALL"));
  // Both buttons are cleared of the last question's handlers before they get their new ones, as in
  // _s5_install_prompt().
  _install_bar_ok->disconnect(this);
  _install_bar_skip->disconnect(this);
  QPointer<QWidget> bar(_install_bar);
  connect(_install_bar_skip, &QPushButton::clicked, this, [on_skip, bar] {
    if (on_skip) on_skip();
    if (bar) bar->hide();
  });
  connect(_install_bar_ok, &QPushButton::clicked, this, [on_update, bar] {
    if (on_update) on_update();
    if (bar) bar->hide();
  });
  _install_bar->show();
}

void PluginsPage::_on_s5_send_widgets(const PluginPtr& plugin) {
  if (!_plugins->hooks().send_plugin_widgets_now) {
    _s5_plug_notify(QStringLiteral("App window unavailable — try again"));
    return;
  }
  // The hook's result decides what is shown: true puts a check mark on the card's button, false
  // gives a notice asking to connect the device.
  if (_plugins->hooks().send_plugin_widgets_now(plugin)) {
    _s5_flash_widget_sent(probe<QString>([&] { return plugin->plugin_id(); }, QString()));
  } else {
    _s5_plug_notify(QStringLiteral("Connect your Ostrel first"));
  }
}

void PluginsPage::_s5_flash_widget_sent(const QString& plugin_id) {
  auto it = _send_buttons.find(plugin_id);
  // The plugin may have no send button at present, since a rebuild clears the map and fills it
  // again card by card. The widgets have been sent all the same; only the mark is left out.
  if (it == _send_buttons.end() || !it->second) return;
  QPointer<QPushButton> b = it->second;
  b->setIcon(_fa(QStringLiteral("fa5s.check"), S5_GREEN));
  b->setToolTip(QStringLiteral("Sent to your Ostrel \u2713"));
  QTimer::singleShot(_timings.sent_flash_ms, this, [b] {
    // A rebuild may have deleted the button before the time is up. Otherwise it gets back its
    // upload icon and its usual tooltip.
    if (!b) return;
    b->setIcon(_fa(QStringLiteral("fa5s.upload"), S5_GREY));
    b->setToolTip(QStringLiteral("Send widget(s) to device"));
  });
}

}  // namespace ostrel
