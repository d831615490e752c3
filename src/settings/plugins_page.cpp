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

namespace ostrel {

namespace {

namespace fs = std::filesystem;

QFont mono(int pt, QFont::Weight weight = QFont::Normal) {
  QFont f(S5_MONO(), pt);
  f.setWeight(weight);
  return f;
}

QFont disp(int pt, QFont::Weight weight = QFont::Normal) {
  QFont f(S5_DISP(), pt);
  f.setWeight(weight);
  return f;
}

QLabel* text_label(const QString& text, const QFont& font, const QString& color, bool wrap = false) {
  auto* l = new QLabel(text);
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

// Every probe of a plugin may fail; a failure answers `def`.
template <class T, class F>
T probe(F f, T def) {
  try {
    return f();
  } catch (...) {
    return def;
  }
}

QString folder_of(const PluginPtr& plugin) {
  auto py = std::dynamic_pointer_cast<PythonPlugin>(plugin);
  if (!py) return plugin ? plugin->plugin_id() : QString();
  return probe<QString>([&] { return _plugin_disable_key(*py, py->plugin_id()); }, py->plugin_id());
}

QString source_of(const PluginPtr& plugin) {
  auto py = std::dynamic_pointer_cast<PythonPlugin>(plugin);
  return py ? probe<QString>([&] { return py->source(); }, QString()) : QString();
}

QStringList bundle_ids(const PluginPtr& plugin, bool* failed = nullptr) {
  QStringList out;
  try {
    for (const auto& [wid, folder] : plugin->widget_bundle_dirs()) {
      (void)folder;
      if (!wid.isEmpty()) out << wid;
    }
  } catch (...) {
    if (failed) *failed = true;
  }
  return out;
}

QStringList manifest_widget_ids(const Json& manifest) {
  QStringList out;
  if (const Json* widgets = json_member(manifest, "widgets"); widgets && widgets->is_array()) {
    for (const Json& w : *widgets) {
      if (!w.is_object()) continue;
      const QString id = json_text(w, "id");
      if (!id.isEmpty()) out << id;
    }
  }
  return out;
}

QStringList plugins_folder_names() {
  QDir dir(PLUGINS_DIR());
  if (!dir.exists()) return {};
  return dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// Is the item itself (a link as a link, not where it points) inside the plugins folder?
// A link is judged by the folder it sits in; anything else by where it resolves.
bool item_inside_plugins_dir(const QString& path) {
  const QFileInfo fi(path);
  if (!fi.isSymLink()) return _is_inside_plugins_dir(path);
  const QString name = fi.fileName();
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(fs::absolute(_fs_path(fi.absolutePath()), ec), ec);
  const fs::path root = fs::weakly_canonical(fs::absolute(_fs_path(PLUGINS_DIR()), ec), ec);
  if (ec) return false;
  return parent.lexically_normal() == root.lexically_normal() ||
         _is_inside_plugins_dir(QString::fromStdString(parent.string()));
}

// Removes a file, a link (never what it points to) or a folder tree (links inside it are
// removed as links). Throws std::runtime_error.
void remove_item(const QString& path) {
  std::error_code ec;
  const fs::path p = _fs_path(path);
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec) throw std::runtime_error(ec.message());
  if (fs::is_directory(st)) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
  if (ec) throw std::runtime_error(ec.message());
}

QString btn_ss(const QString& bg, const QString& fg, const QString& hover_bg, const QString& extra = QString()) {
  return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; padding: 0 12px; %4 }"
                        "QPushButton:hover { background: %3; }")
      .arg(bg, fg, hover_bg, extra);
}

QString iconbtn_ss(const QString& bg, const QString& hover) {
  return QStringLiteral("QPushButton { background: %1; border: 1px solid rgba(255,255,255,0.08); border-radius: 8px; }"
                        "QPushButton:hover { background: %2; }")
      .arg(bg, hover);
}

const char* const kRemoveTarget = "s5RemoveTarget";
const char* const kArmSerial = "s5ArmSerial";

}  // namespace

QString _display_name_from_file(const QString& name) {
  QString base = name;
  const int dot = base.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) base = base.left(dot);
  return title_case_words(base);
}

QString _card_description(const QString& text) {
  if (text.size() <= 120) return text;
  QString cut = text.left(118);
  while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
  return cut + QStringLiteral("\u2026");
}

// --- Construction ----------------------------------------------------------------------------

PluginsPage::PluginsPage(SettingsDialog& view, PluginsPageHooks hooks)
    : QObject(&view), _view(view), _hooks(std::move(hooks)) {
  setObjectName(QStringLiteral("pluginsPage"));
}

PluginsPage::~PluginsPage() { cleanup(); }

PluginsPage* PluginsPage::of(QObject* view) {
  return view ? view->findChild<PluginsPage*>(QStringLiteral("pluginsPage"), Qt::FindDirectChildrenOnly) : nullptr;
}

void PluginsPage::cleanup() {
  if (_s5_plug_fetch) _s5_plug_fetch->disconnect(this);
  if (_market_browser) _market_browser->cleanup();
}

namespace {

// Reports its viewport's width to the page at every resize.
class WidthWatcher : public QObject {
 public:
  WidthWatcher(QScrollArea* area, std::function<void(int)> on_width) : QObject(area), _area(area), _cb(std::move(on_width)) {
    area->installEventFilter(this);
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == _area && e->type() == QEvent::Resize) _cb(_area->viewport()->width());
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
    if (o == _btn && e->type() == QEvent::Resize && _dot) _dot->move(_btn->width() - 5 - _dot->width(), 4);
    return false;
  }

 private:
  QPushButton* _btn;
  QPointer<QLabel> _dot;
};

// The marks beside a card's title: the ones that fit are shown whole, the rest hidden; the
// alerts (restart, new version) get their room first. A mark is wanted unless its "s5Off"
// property is set.
class BadgeRow : public QWidget {
 public:
  explicit BadgeRow(QWidget* parent) : QWidget(parent) {}
  void fit() {
    auto* lay = qobject_cast<QHBoxLayout*>(layout());
    if (!lay) return;
    std::vector<QWidget*> marks, order;
    for (int i = 0; i < lay->count(); ++i) {
      if (QWidget* w = lay->itemAt(i)->widget()) marks.push_back(w);
    }
    for (QWidget* w : marks)
      if (w->property("s5Alert").toBool()) order.push_back(w);
    for (QWidget* w : marks)
      if (!w->property("s5Alert").toBool()) order.push_back(w);
    if (!isVisible()) {
      // Not laid out yet: every wanted mark stays, the first resize on screen fits them.
      for (QWidget* w : marks) w->setVisible(!w->property("s5Off").toBool());
      return;
    }
    int used = 0;
    for (QWidget* w : order) {
      const bool wanted = !w->property("s5Off").toBool();
      const int need = w->sizeHint().width() + (used ? lay->spacing() : 0);
      const bool fits = wanted && used + need <= width();
      if (fits) used += need;
      w->setVisible(fits);
    }
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    fit();
  }
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    QPointer<BadgeRow> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) self->fit();
    });
  }
};

}  // namespace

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
  _installed_dot = new QLabel(QStringLiteral("\u25CF"), _seg_buttons[0]);
  _installed_dot->setObjectName(QStringLiteral("s5InstalledDot"));
  _installed_dot->setFont(QFont(S5_DISP(), 6));
  _installed_dot->setFixedSize(8, 8);
  _installed_dot->setAlignment(Qt::AlignCenter);
  _installed_dot->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_ORANGE));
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
  new WidthWatcher(_installed_scroll, [this](int w) {
    _viewport_w = w;
    _s5_reflow_plugin_cards(w);
  });
  _s5_plug_stack->addWidget(_installed_scroll);

  // 3. Discover: the marketplace browser, which tells this page of its installs.
  _s5_market = new QWidget;
  _s5_market->setObjectName(QStringLiteral("s5MarketHolder"));
  _s5_market->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* market_lay = new QVBoxLayout(_s5_market);
  market_lay->setContentsMargins(0, 0, 0, 0);
  run_contained(
      [&] {
        auto* browser = new MarketplaceBrowser(_view.settings(), _s5_market, [this] { _s5_plug_show_view(0); });
        browser->_host_settings = this;
        _market_browser = browser;
        market_lay->addWidget(browser);
      },
      QStringLiteral("marketplace browser"));
  _s5_plug_stack->addWidget(_s5_market);

  // 4. Settings.
  _s5_plug_stack->addWidget(build_settings_view());

  // 5. The header title follows the scrolling of each view.
  for (QScrollArea* area : {_installed_scroll, _settings_scroll}) {
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int v) { _s5_plug_header_collapse(v); });
  }
  if (_market_browser && _market_browser->_page_scroll) {
    connect(_market_browser->_page_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int v) { _s5_plug_header_collapse(v); });
  }

  _s5_rebuild_installed_plugins();
  restyle_segments();
  // Built while the plugins-only presentation shows: the switcher docks into the header now.
  if (_view._s5_plugins_only) _view._s5_set_plugins_only(true);

  // 6. The catalog's answer marks updates and quarantines, once per build.
  try {
    auto* worker = new _MarketplaceFetchWorker(this);
    _s5_plug_fetch = worker;
    connect(worker, &_MarketplaceFetchWorker::finished, this, [this](const CatalogList& entries) {
      _on_s5_plug_updates(entries);
    });
    worker->start();
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("Plugin update check failed to start:") << QString::fromUtf8(e.what());
  }
  return page;
}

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
  dev_lay->addLayout(texts, 1);
  auto* links = new QVBoxLayout;
  links->setSpacing(8);
  auto* join = new QPushButton(QStringLiteral("Join the Waitlist  \u2192"));
  join->setObjectName(QStringLiteral("s5JoinWaitlist"));
  join->setFixedHeight(38);
  join->setFont(disp(10, QFont::DemiBold));
  join->setCursor(Qt::PointingHandCursor);
  join->setStyleSheet(btn_ss(QStringLiteral("#f2f2f3"), QStringLiteral("#111214"), QStringLiteral("#ffffff")));
  connect(join, &QPushButton::clicked, this,
          [] { QDesktopServices::openUrl(QUrl(maker_base_url() + QStringLiteral("/developer#waitlist"))); });
  links->addWidget(join);
  auto* labs = new QPushButton(QStringLiteral("Open Ostrel Works"));
  labs->setObjectName(QStringLiteral("s5OpenWorks"));
  labs->setFixedHeight(32);
  labs->setFont(disp(10, QFont::DemiBold));
  labs->setCursor(Qt::PointingHandCursor);
  labs->setStyleSheet(btn_ss(QStringLiteral("rgba(255,255,255,0.08)"), S5_WHITE, QStringLiteral("rgba(255,255,255,0.15)")));
  connect(labs, &QPushButton::clicked, this,
          [] { QDesktopServices::openUrl(QUrl(maker_base_url() + QStringLiteral("/labs"))); });
  links->addWidget(labs);
  links->addStretch(1);
  dev_lay->addLayout(links);
  lay->addWidget(dev);
  lay->addSpacing(8);

  const QString allow_title = QStringLiteral("Allow all third-party plugin functions");
  lay->addWidget(_view._s5_section(QStringLiteral("Security")));
  lay->addWidget(_view._s5_row(allow_title,
                               QStringLiteral("skip consent prompts for unsigned marketplace plugins — first-party "
                                              "plugins are always trusted"),
                               _s5_bypass_btn(), true));

  lay->addWidget(_view._s5_section(QStringLiteral("Storage")));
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
  const QStringList bullets = {
      QStringLiteral("Third-party plugins can read/write files, run programs and reach the network. Ostrel brokers "
                     "sensitive actions with a per-capability consent prompt — deny anything you don't expect."),
      QStringLiteral("Only install plugins from sources you trust. Unsigned plugins are blocked until you explicitly "
                     "Trust & Load them."),
      QStringLiteral("Turning on \"") + allow_title +
          QStringLiteral("\" removes those prompts — leave it OFF unless you know what you're doing."),
      QStringLiteral("A plugin flagged by Ostrel can be quarantined and disabled remotely for your safety.")};
  for (const QString& b : bullets) terms_lay->addWidget(text_label(QStringLiteral("\u2022 ") + b, disp(9), S5_GREY, true));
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
    faq_lay->addSpacing(4);
  }
  lay->addWidget(_view._s5_collapse_header(QStringLiteral("How plugins work — FAQ"), faq));
  lay->addWidget(faq);
  lay->addStretch(1);
  _settings_scroll = _view._s5_wrap(inner);
  return _settings_scroll;
}

// --- Views -----------------------------------------------------------------------------------

void PluginsPage::restyle_segments() {
  for (int i = 0; i < static_cast<int>(_seg_buttons.size()); ++i) {
    const bool on = i == _cur_view;
    _seg_buttons[i]->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 7px; padding: 7px 10px; }"
                       "QPushButton:hover { background: %3; }")
            .arg(on ? QStringLiteral("rgba(255,255,255,0.16)") : QStringLiteral("rgba(255,255,255,0.06)"),
                 on ? S5_WHITE : S5_GREY,
                 on ? QStringLiteral("rgba(255,255,255,0.16)") : QStringLiteral("rgba(255,255,255,0.12)")));
  }
}

QScrollArea* PluginsPage::view_scroll(int index) const {
  QWidget* w = _s5_plug_stack ? _s5_plug_stack->widget(index) : nullptr;
  if (!w) return nullptr;
  if (auto* area = qobject_cast<QScrollArea*>(w)) return area;
  return w->findChild<QScrollArea*>();
}

bool PluginsPage::_s5_plug_show_view(int index) {
  if (!_s5_plug_stack || index < 0 || index > 2) return false;
  if (index == 0 && _installed_dot) _installed_dot->hide();
  _cur_view = index;
  restyle_segments();
  _s5_plug_stack->setCurrentIndex(index);
  QScrollArea* area = view_scroll(index);
  _s5_plug_header_collapse(area ? area->verticalScrollBar()->value() : 0);
  return true;
}

void PluginsPage::_s5_plug_header_collapse(int value) {
  if (!_view._s5_plugins_only || !_view._s5_title) return;
  const double t = std::clamp(value / 70.0, 0.0, 1.0);
  QFont f(S5_DISP(), static_cast<int>(std::lround(21 - 8 * t)));
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 3);
  _view._s5_title->setFont(f);
}

void PluginsPage::_s5_reflow_plugin_cards(int width) {
  const bool row = width >= 400;
  for (const QPointer<QBoxLayout>& box : _card_boxes) {
    if (!box) continue;
    box->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    box->setSpacing(row ? 12 : 9);
  }
}

// --- The Installed view ----------------------------------------------------------------------

void PluginsPage::remove_items(QBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // A card's own switch or button may be what started this rebuild: it goes once its
      // handler has returned.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    } else if (auto* sub = qobject_cast<QBoxLayout*>(item->layout())) {
      remove_items(sub);
    }
    delete item;
  }
}

void PluginsPage::_s5_rebuild_installed_plugins() {
  if (!_installed_lay) return;
  _update_slots.clear();
  _favicon_queue.clear();
  _card_boxes.clear();
  _card_prompts.clear();
  _send_buttons.clear();
  remove_items(_installed_lay);
  QVBoxLayout* lay = _installed_lay;

  const QSet<QString> disabled = _plugins_disabled_files(_view.settings());
  QSet<QString> verified;
  try {
    const Json cache = _load_trusted_hashes();
    for (const auto& [folder, digest] : _compute_plugin_hashes()) {
      if (cache.contains(to_std(digest))) verified.insert(QFileInfo(folder).fileName());
    }
  } catch (...) {
    verified.clear();
  }

  auto loaded = PluginRegistry::instance().plugins();
  std::vector<std::pair<QString, PluginPtr>> plugins;
  for (const auto& p : loaded) plugins.emplace_back(probe<QString>([&] { return p.second->plugin_name(); }, p.first), p.second);
  std::stable_sort(plugins.begin(), plugins.end(),
                   [](const auto& a, const auto& b) { return a.first.toLower() < b.first.toLower(); });
  for (const auto& p : plugins) _installing.erase(p.first);

  QSet<QString> loaded_folders;
  std::vector<QString> folders;
  for (const auto& p : plugins) {
    folders.push_back(folder_of(p.second));
    loaded_folders.insert(folders.back());
  }
  // Quarantine's kept cards: only while their plugin is not loaded again.
  std::vector<const CardFacts*> kept;
  QSet<QString> kept_folders;
  for (const auto& [key, facts] : _quarantined_cards) {
    if (loaded_folders.contains(facts.folder)) continue;
    kept.push_back(&facts);
    kept_folders.insert(facts.folder);
  }
  const QStringList on_disk = plugins_folder_names();
  QStringList dormant;
  for (const QString& name : disabled) {
    if (on_disk.contains(name) && !loaded_folders.contains(name) && !kept_folders.contains(name)) dormant << name;
  }
  std::sort(dormant.begin(), dormant.end());

  _s5_build_pending_review(lay);

  const bool any = !plugins.empty() || !kept.empty() || !dormant.isEmpty() || !_installing.empty();
  if (any) {
    lay->addWidget(_view._s5_section(QStringLiteral("Installed Plugins"), false,
                                     QStringLiteral("%1 active").arg(plugins.size())));
    for (const QString& name : _installing) lay->addWidget(_s5_downloading_card(name));
    for (size_t i = 0; i < plugins.size(); ++i) {
      const PluginPtr& plugin = plugins[i].second;
      const QString& folder = folders[i];
      const CardFacts facts = _card_facts(plugin, folder);
      std::optional<QuarantineEntry> q;
      if (auto it = _quarantine.find(facts.name.toLower()); it != _quarantine.end()) q = it->second;
      lay->addWidget(_s5_plugin_card(facts, plugin, verified.contains(folder), !disabled.contains(folder), q));
    }
    for (const CardFacts* facts : kept) {
      std::optional<QuarantineEntry> q;
      if (auto it = _quarantine.find(facts->name.toLower()); it != _quarantine.end()) q = it->second;
      if (!q) q = QuarantineEntry{};
      lay->addWidget(_s5_plugin_card(*facts, nullptr, verified.contains(facts->folder), false, q));
    }
    for (const QString& name : dormant) lay->addWidget(_s5_plugin_card_dormant(name));
  } else {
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
    what->setMaximumWidth(420);
    what->setAlignment(Qt::AlignCenter);
    el->addWidget(what, 0, Qt::AlignHCenter);
    QLabel* first = text_label(QStringLiteral("First-party plugins are built and signed by Ostrel Works. Browse "
                                              "Discover to install one in a click."),
                               mono(8), S5_DIM, true);
    first->setMaximumWidth(420);
    first->setAlignment(Qt::AlignCenter);
    el->addWidget(first, 0, Qt::AlignHCenter);
    el->addSpacing(4);
    QPushButton* discover =
        _view._s5_button(QStringLiteral("Discover Plugins"), QStringLiteral("pri"), [this] { _s5_plug_show_view(1); });
    discover->setObjectName(QStringLiteral("s5DiscoverPlugins"));
    el->addWidget(discover, 0, Qt::AlignHCenter);
    lay->addWidget(empty);
  }

  QStringList legacy = _ignored_legacy_plugins();
  std::sort(legacy.begin(), legacy.end());
  for (const QString& name : legacy) lay->addWidget(_s5_plugin_card_legacy(name));

  if (_viewport_w) _s5_reflow_plugin_cards(*_viewport_w);
  // The catalog's offer stands until the next start, except for what was updated since (the
  // running plugin keeps its old version until then).
  for (const auto& [key, entry] : _catalog_updates) {
    auto slot = _update_slots.find(key);
    if (slot == _update_slots.end() || _updated_names.count(key)) continue;
    if (_version_newer(json_text(entry, "version", QStringLiteral("0")), slot->second.version)) light_update(key, entry);
  }
  if (!_favicon_queue.isEmpty()) {
    _apply_favicons_async(_favicon_queue, 22);
    _favicon_queue.clear();
  }

  const int count = static_cast<int>(plugins.size());
  if (_installed_count && count > *_installed_count && _cur_view != 0 && _installed_dot) _installed_dot->show();
  _installed_count = count;

  lay->addSpacing(4);
  build_notice_and_bar(lay);
  lay->addStretch(1);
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

void PluginsPage::_s5_build_pending_review(QVBoxLayout* layout) {
  const auto pending = _PENDING_UNVERIFIED();  // a copy: an action below changes the map
  if (pending.empty()) return;
  layout->addWidget(_view._s5_section(QStringLiteral("Unverified — blocked"), true,
                                      QStringLiteral("%1 pending").arg(pending.size())));
  layout->addWidget(text_label(QStringLiteral("These plugins aren't signed or verified, so Ostrel did not load them. "
                                              "Trust one only if you installed it yourself and have read its code."),
                               mono(8), S5_DIM, true));
  for (const auto& [digest, info] : pending) {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("s5PendingCard"));
    card->setStyleSheet(QStringLiteral("QFrame#s5PendingCard { background: rgba(255,82,71,0.06); border-radius: 12px; }"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(13, 10, 13, 10);
    row->setSpacing(10);
    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    QLabel* name = text_label(info.name.isEmpty() ? QStringLiteral("Unknown plugin") : info.name,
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
                             .arg(S5_WHITE, S5_RED));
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
    layout->addWidget(card);
  }
  layout->addSpacing(6);
}

bool PluginsPage::sign_in() {
  if (_hooks.sign_in) return _hooks.sign_in(_view._content ? _view._content->window() : nullptr);
  QWidget* parent = _view._content ? _view._content->window() : nullptr;
  auto* dlg = new OstrelLoginDialog(_view.settings(), parent);
  dlg->setAttribute(Qt::WA_DeleteOnClose, false);
  const int result = dlg->exec();
  delete dlg;
  return result == QDialog::Accepted;
}

void PluginsPage::_s5_trust_and_load(const QString& digest, const PendingPackage& info) {
  if (!_is_ostrel_logged_in()) {
    _s5_plug_notify(QStringLiteral("Sign in to approve unsigned plugins — approval is tied to your account"));
    try {
      sign_in();
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("trust-load login failed:") << QString::fromUtf8(e.what());
    }
    if (!_is_ostrel_logged_in()) return;
  }
  const QString user = _get_ostrel_username();
  try {
    TrustCache::update([&](Json& cache) {
      Json rec = Json::object();
      rec["name"] = to_std(info.name);
      rec["trusted_at"] = to_std(_iso_now());
      rec["approved_by"] = to_std(user.isEmpty() ? QStringLiteral("account") : user);
      // The approval covers the files as they are now, as every other trust record does.
      if (!info.path.isEmpty()) rec["files"] = _package_file_pins(info.path);
      cache[to_std(digest)] = rec;
    });
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("Could not save trusted_plugins.json:") << QString::fromUtf8(e.what());
    _s5_plug_notify(QStringLiteral("could not save the trusted list: %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  _remove_pending(digest);
  if (!info.path.isEmpty() && _hooks.hot_load) {
    try {
      const auto [manifest, reason] = _read_plugin_manifest(info.path);
      if (manifest) _hooks.hot_load(info.path, *manifest);
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("trust-load hot-load failed:") << QString::fromUtf8(e.what());
    }
  }
  _s5_rebuild_installed_plugins();
  _s5_plug_notify(QStringLiteral("'%1' trusted & loaded").arg(info.name.isEmpty() ? QStringLiteral("plugin") : info.name));
}

void PluginsPage::_s5_remove_pending(const QString& digest, const PendingPackage& info) {
  if (!info.path.isEmpty()) {
    if (!item_inside_plugins_dir(info.path)) {
      qWarning().noquote() << QStringLiteral("Refusing to remove pending package outside the plugins folder: '%1'")
                                  .arg(info.path);
    } else {
      try {
        remove_item(info.path);
      } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("pending package removal failed:") << QString::fromUtf8(e.what());
      }
    }
  }
  auto& pending = _PENDING_UNVERIFIED();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->first == digest && it->second.path == info.path && it->second.name == info.name &&
        it->second.id == info.id) {
      pending.erase(it);
      break;
    }
  }
  _s5_rebuild_installed_plugins();
}

void PluginsPage::_s5_note_installing(const QString& name, bool on) {
  if (on) {
    _installing.insert(name);
    const int serial = ++_installing_serial[name];
    QPointer<PluginsPage> self(this);
    QTimer::singleShot(timings.installing_ms, this, [self, name, serial] {
      if (self && self->_installing_serial[name] == serial) self->_s5_installing_timeout(name);
    });
  }
  _s5_rebuild_installed_plugins();
}

void PluginsPage::_s5_installing_timeout(const QString& name) {
  if (_installing.erase(name)) _s5_rebuild_installed_plugins();
}

QWidget* PluginsPage::_s5_downloading_card(const QString& name) {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("s5DownloadingCard"));
  card->setStyleSheet(QStringLiteral("QFrame#s5DownloadingCard { background: rgba(255,255,255,0.05); border-radius: 12px; }"));
  auto* lay = new QVBoxLayout(card);
  lay->setContentsMargins(14, 12, 14, 12);
  lay->setSpacing(8);
  lay->addWidget(text_label(QStringLiteral("Downloading %1\u2026").arg(name), disp(11, QFont::DemiBold), S5_WHITE));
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

PluginsPage::CardFacts PluginsPage::_card_facts(const PluginPtr& plugin, const QString& folder) {
  CardFacts f;
  f.folder = folder;
  f.id = probe<QString>([&] { return plugin->plugin_id(); }, QString());
  f.name = probe<QString>([&] { return plugin->plugin_name(); }, f.id);
  f.version = probe<QString>([&] { return plugin->plugin_version(); }, QString());
  f.author = probe<QString>([&] { return plugin->plugin_author(); }, QString());
  f.description = probe<QString>([&] { return plugin->plugin_description(); }, QString());
  f.icon = probe<QString>([&] { return plugin->plugin_icon(); }, QString());
  f.icon_color = probe<QString>([&] { return plugin->plugin_icon_color(); }, QString());
  f.macros = probe<bool>([&] { return !plugin->get_macro_actions().empty() || !plugin->get_macro_action_groups().empty(); },
                         false);
  f.slider = probe<bool>([&] { return plugin->get_slider_mode().has_value(); }, false);
  f.widget = probe<bool>([&] { return !plugin->widget_id().isEmpty(); }, false);
  f.has_settings = probe<bool>(
      [&] {
        auto form = _settings_form_plugin(plugin);
        return form && _plugin_has_settings(*form);
      },
      false);
  f.package_dir = probe<QString>([&] { return _plugin_pkg_dir(f.id); }, QString());
  f.has_macro_page = !f.package_dir.isEmpty() && QFileInfo(QDir(f.package_dir).filePath(QStringLiteral("macro_page.json"))).isFile();
  return f;
}

QPushButton* PluginsPage::_s5_plug_iconbtn(const QString& icon, const QString& color, const QString& tooltip,
                                           std::function<void()> cb) {
  auto* b = new QPushButton;
  b->setFixedSize(30, 30);
  b->setIcon(_fa(icon, color));
  b->setIconSize(QSize(13, 13));
  b->setToolTip(tooltip);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoDefault(false);
  b->setStyleSheet(iconbtn_ss(QStringLiteral("rgba(255,255,255,0.08)"), QStringLiteral("rgba(255,255,255,0.15)")));
  if (cb) connect(b, &QPushButton::clicked, this, [cb] { cb(); });
  return b;
}

void PluginsPage::arm_remove(QPushButton* btn, const QString& target) {
  if (btn->property("s5Armed").toBool()) {
    btn->setProperty("s5Armed", false);
    QTimer::singleShot(0, this, [this, target] { _on_s5_remove_plugin(target); });
    return;
  }
  btn->setProperty("s5Armed", true);
  const int serial = btn->property(kArmSerial).toInt() + 1;
  btn->setProperty(kArmSerial, serial);
  btn->setIcon(_fa(QStringLiteral("fa5s.exclamation-triangle"), S5_RED));
  btn->setToolTip(QStringLiteral("Click again to remove"));
  btn->setStyleSheet(iconbtn_ss(QStringLiteral("rgba(255,82,71,0.18)"), QStringLiteral("rgba(255,82,71,0.18)")));
  QPointer<QPushButton> guard(btn);
  QTimer::singleShot(timings.remove_arm_ms, this, [this, guard, serial] {
    if (guard && guard->property("s5Armed").toBool() && guard->property(kArmSerial).toInt() == serial)
      disarm_remove(guard);
  });
}

void PluginsPage::disarm_remove(QPushButton* btn) {
  btn->setProperty("s5Armed", false);
  btn->setIcon(_fa(QStringLiteral("fa5s.trash"), S5_RED));
  btn->setToolTip(QStringLiteral("Remove plugin"));
  btn->setStyleSheet(iconbtn_ss(S5_CARD2, QStringLiteral("#2a2a30")));
}

QWidget* PluginsPage::_s5_plugin_card(const CardFacts& f, const PluginPtr& plugin, bool verified, bool enabled,
                                      const std::optional<QuarantineEntry>& quarantine) {
  const bool dim = !enabled || quarantine.has_value();
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("s5PluginCard"));
  card->setProperty("pluginId", f.id);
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
  if (!domain.isEmpty()) {
    const QString cached = _favicon_path(domain);
    QPixmap pm;
    if (QFileInfo(cached).isFile() && pm.load(cached)) {
      tile->setPixmap(pm.scaled(22, 22, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      drawn = true;
    } else {
      _favicon_queue.append({tile, domain});
    }
  }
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
    if (icon.isNull()) icon = _fa(QStringLiteral("fa5s.puzzle-piece"), S5_ORANGE);
    tile->setPixmap(icon.pixmap(20, 20));
  }
  outer->addWidget(tile, 0, Qt::AlignTop);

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
  auto* bits = new QWidget(card);
  bits->setObjectName(QStringLiteral("s5TitleBits"));

  bits->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* bl = new QHBoxLayout(bits);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(6);
  QLabel* title = text_label(f.name, disp(12, QFont::DemiBold), dim ? S5_DIM : S5_WHITE);
  title->setObjectName(QStringLiteral("s5PluginName"));
  bl->addWidget(title);
  // The name keeps its room; badges that do not fit are cut at the card's edge.
  auto* marks = new BadgeRow(bits);
  marks->setObjectName(QStringLiteral("s5Marks"));
  marks->setStyleSheet(QStringLiteral("background: transparent;"));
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
    ml->addWidget(check);
  }
  if (f.macros) ml->addWidget(_view._s5_badge(QStringLiteral("macros")));
  if (f.slider) ml->addWidget(_view._s5_badge(QStringLiteral("slider")));
  if (f.widget) ml->addWidget(_view._s5_badge(QStringLiteral("widget")));
  if (!enabled && plugin) {
    QLabel* restart = _view._s5_badge(QStringLiteral("restart to apply"), true);
    restart->setObjectName(QStringLiteral("s5RestartBadge"));
    restart->setProperty("s5Alert", true);
    ml->addWidget(restart);
  }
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
    QPointer<QWidget> bits_p(bits);
    QPointer<QLabel> desc_p(desc);
    connect(info, &QPushButton::clicked, this, [bits_p, desc_p] {
      if (!bits_p || !desc_p) return;
      const bool show_desc = !desc_p->isVisible();
      desc_p->setVisible(show_desc);
      bits_p->setVisible(!show_desc);
    });
  }

  // 4. Meta line.
  QLabel* meta = text_label(QStringLiteral("v%1 \u00b7 by %2").arg(f.version, f.author.isEmpty() ? QStringLiteral("unknown") : f.author),
                            mono(9), S5_GREY);
  meta->setObjectName(QStringLiteral("s5PluginMeta"));
  texts->addWidget(meta);

  // 5. Quarantine line.
  if (quarantine) {
    QString line = QStringLiteral("\u26A0 Disabled — under a fix: ") +
                   (quarantine->reason.isEmpty() ? QStringLiteral("flagged by Ostrel") : quarantine->reason);
    if (quarantine->safe && !quarantine->safe->isEmpty())
      line += QStringLiteral(" \u00b7 update to v%1 to re-enable").arg(*quarantine->safe);
    QLabel* q = text_label(line, mono(9), S5_RED, true);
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
  update->setStyleSheet(btn_ss(S5_ORANGE, S5_WHITE, QStringLiteral("#ff6a3a")));
  update->hide();
  cl->addWidget(update);
  _update_slots[f.name.toLower()] = UpdateSlot{f.version, update, chip};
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
  trash->setProperty(kRemoveTarget, target);
  connect(trash, &QPushButton::clicked, this, [this, trash, target] { arm_remove(trash, target); });
  cl->addWidget(trash);
  S5Toggle* toggle = nullptr;
  if (!quarantine) {
    toggle = _view._s5_toggle(enabled, {});
    toggle->setObjectName(QStringLiteral("s5PluginToggle"));
    const QString folder = f.folder;
    connect(toggle, &S5Toggle::toggled, this, [this, folder](bool on) {
      QTimer::singleShot(0, this, [this, folder, on] { _on_s5_toggle_plugin(folder, on); });
    });
    cl->addWidget(toggle);
  }
  box->addWidget(cluster, 0, Qt::AlignVCenter);

  // 7. The hidden prompt.
  auto* prompt = new QWidget(card);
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
  yes->setStyleSheet(btn_ss(S5_ORANGE, S5_WHITE, QStringLiteral("#ff6a3a")));
  pl->addWidget(no);
  pl->addWidget(yes);
  prompt->hide();
  box->addWidget(prompt, 0, Qt::AlignVCenter);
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
  QLabel* name = text_label(title, disp(12, QFont::DemiBold), S5_DIM);
  name->setObjectName(QStringLiteral("s5PluginName"));
  col->addWidget(name);
  col->addWidget(text_label(line, mono(9), S5_GREY));
  row->addLayout(col, 1);
  return {card, row};
}

}  // namespace

QWidget* PluginsPage::_s5_plugin_card_dormant(const QString& folder) {
  auto [card, row] = quiet_card(QStringLiteral("s5DormantCard"), QStringLiteral("fa5s.puzzle-piece"),
                                _display_name_from_file(folder),
                                QStringLiteral("disabled — flip the switch to enable (live)"));
  card->setProperty("folder", folder);
  QPushButton* trash = _s5_plug_iconbtn(QStringLiteral("fa5s.trash"), S5_RED, QStringLiteral("Remove plugin"), {});
  trash->setObjectName(QStringLiteral("s5RemovePlugin"));
  trash->setProperty(kRemoveTarget, folder);
  connect(trash, &QPushButton::clicked, this, [this, trash, folder] { arm_remove(trash, folder); });
  row->addWidget(trash, 0, Qt::AlignVCenter);
  S5Toggle* toggle = _view._s5_toggle(false, {});
  toggle->setObjectName(QStringLiteral("s5PluginToggle"));
  connect(toggle, &S5Toggle::toggled, this, [this, folder](bool on) {
    QTimer::singleShot(0, this, [this, folder, on] { _on_s5_toggle_plugin(folder, on); });
  });
  row->addWidget(toggle, 0, Qt::AlignVCenter);
  return card;
}

QWidget* PluginsPage::_s5_plugin_card_legacy(const QString& name) {
  return quiet_card(QStringLiteral("s5LegacyCard"), QStringLiteral("fa5s.archive"), _display_name_from_file(name),
                    QStringLiteral("legacy format — not loaded (repackage as a plugin folder)"))
      .first;
}

PluginPtr PluginsPage::_find_plugin_by_folder(const QString& folder) const {
  for (const auto& [id, plugin] : PluginRegistry::instance().plugins()) {
    (void)id;
    const QString src = source_of(plugin);
    if (src.isEmpty()) continue;
    if (QFileInfo(QFileInfo(src).absolutePath()).fileName() == folder) return plugin;
  }
  return nullptr;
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
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoDefault(false);
  _bypass = b;
  redraw_bypass();
  b->on_user_press([this] {
    QSettings* s = _view.settings();
    const bool on = s && s->value(QStringLiteral("plugins_allow_all"), QStringLiteral("false")).toString() ==
                             QLatin1String("true");
    if (on) {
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
      QTimer::singleShot(timings.bypass_arm_ms, this, [self] {
        if (!self) return;
        self->_bypass_armed = false;
        self->redraw_bypass();
      });
    } else {
      if (s) s->setValue(QStringLiteral("plugins_allow_all"), QStringLiteral("true"));
      plugin_guard().set_bypass(true);
      _bypass_armed = false;
      redraw_bypass();
      _s5_plug_notify(QStringLiteral("All plugin functions allowed — device protection is now reduced"));
    }
  });
  return b;
}

void PluginsPage::redraw_bypass() {
  if (!_bypass) return;
  QSettings* s = _view.settings();
  const bool on = s && s->value(QStringLiteral("plugins_allow_all"), QStringLiteral("false")).toString() ==
                           QLatin1String("true");
  QString text, fg, bg;
  if (on) {
    text = QStringLiteral("ON \u00b7 TURN OFF");
    fg = S5_RED;
    bg = QStringLiteral("rgba(255,82,71,0.16)");
  } else if (_bypass_armed) {
    text = QStringLiteral("TAP AGAIN TO CONFIRM");
    fg = QStringLiteral("#ffffff");
    bg = S5_RED;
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

// --- Actions ---------------------------------------------------------------------------------

void PluginsPage::_send_widget_hide(const QStringList& widget_ids, bool hide) {
  std::shared_ptr<CDCReader> reader = _hooks.reader ? _hooks.reader() : nullptr;
  if (!reader) return;
  for (const QString& id : widget_ids) {
    bool ok = false;
    try {
      ok = reader->write_command(QStringLiteral("WIDGET_HIDE,%1,%2\n").arg(id, hide ? QStringLiteral("1") : QStringLiteral("0")));
    } catch (...) {
      ok = false;
    }
    if (!ok) qWarning().noquote() << QStringLiteral("WIDGET_HIDE send failed for %1").arg(id);
  }
}

void PluginsPage::_on_s5_toggle_plugin(const QString& folder, bool enabled) {
  QSettings* settings = _view.settings();
  QSet<QString> disabled = _plugins_disabled_files(settings);
  if (enabled) {
    disabled.remove(folder);
    if (settings) _set_plugins_disabled_files(*settings, disabled);
    const QString pkg = QDir(PLUGINS_DIR()).filePath(folder);
    const auto [manifest, reason] = _read_plugin_manifest(pkg);
    if (manifest && _hooks.hot_load) {
      try {
        _hooks.hot_load(pkg, *manifest);
      } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("hot-enable failed for %1:").arg(folder) << QString::fromUtf8(e.what());
      }
      _send_widget_hide(manifest_widget_ids(*manifest), false);
    }
  } else {
    disabled.insert(folder);
    if (settings) _set_plugins_disabled_files(*settings, disabled);
    if (PluginPtr plugin = _find_plugin_by_folder(folder)) {
      const QString id = probe<QString>([&] { return plugin->plugin_id(); }, QString());
      _send_widget_hide(bundle_ids(plugin), true);
      try {
        plugin->on_unload();
      } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("on_unload failed for %1:").arg(folder) << QString::fromUtf8(e.what());
      } catch (...) {
        qWarning().noquote() << QStringLiteral("on_unload failed for %1").arg(folder);
      }
      PluginRegistry::instance().unregister(id);
    }
  }
  _s5_rebuild_installed_plugins();
}

void PluginsPage::_on_s5_plug_updates(const CatalogList& entries) {
  ++_catalog_answers;
  const std::map<QString, Json> overrides = _load_quarantine_overrides();
  std::map<QString, QuarantineEntry> quarantine;
  std::vector<std::pair<QString, CatalogEntry>> updates;
  for (const CatalogEntry& entry : entries) {
    const Json* name_v = json_member(entry, "name");
    if (!name_v || !name_v->is_string()) continue;
    const QString key = QString::fromStdString(name_v->get<std::string>()).toLower();
    auto slot = _update_slots.find(key);
    if (slot == _update_slots.end()) continue;
    const QString installed = slot->second.version;
    std::optional<Json> q;
    if (const Json* qe = json_member(entry, "quarantine"); qe && !qe->is_null()) {
      if (qe->is_object()) q = *qe;
    } else if (auto it = overrides.find(key); it != overrides.end()) {
      q = it->second;
    }
    if (q) {
      QString safe = json_text(*q, "safe_version");
      if (safe.isEmpty()) safe = json_text(*q, "safe");
      if (safe.isEmpty() || _version_newer(safe, installed)) {
        QuarantineEntry e;
        e.reason = json_text(*q, "reason");
        if (!safe.isEmpty()) e.safe = safe;
        quarantine[key] = e;
      }
    }
    const QString version = json_text(entry, "version", QStringLiteral("0"));
    if (_version_newer(version, installed)) updates.emplace_back(key, entry);
  }
  _catalog_updates.clear();
  for (const auto& [key, entry] : updates) _catalog_updates[key] = entry;
  if (quarantine != _quarantine) {
    _quarantine = quarantine;
    for (const auto& [name, e] : quarantine) {
      (void)e;
      _quarantine_disable(name);
    }
    _s5_rebuild_installed_plugins();
  }
  for (const auto& [key, entry] : updates) light_update(key, entry);
  if (_hooks.update_toast) {
    try {
      _hooks.update_toast(static_cast<int>(updates.size()));
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("plugin-update toast push failed:") << QString::fromUtf8(e.what());
    }
  }
}

void PluginsPage::light_update(const QString& key, const CatalogEntry& entry) {
  auto slot = _update_slots.find(key);
  if (slot == _update_slots.end()) return;
  QString version = json_text(entry, "version");
  if (version.isEmpty()) version = QStringLiteral("?");
  if (QPushButton* b = slot->second.button) {
    b->setToolTip(QStringLiteral("Update to v%1").arg(version));
    b->show();
    QPointer<QPushButton> bp(b);
    const CatalogEntry e = entry;
    b->disconnect(this);
    connect(b, &QPushButton::clicked, this, [this, e, bp] {
      QTimer::singleShot(0, this, [this, e, bp] {
        if (bp) _on_s5_plug_update(e, bp);
      });
    });
  }
  if (QLabel* chip = slot->second.chip) {
    chip->setToolTip(QStringLiteral("v%1 available").arg(version));
    chip->setProperty("s5Off", false);
    chip->show();
    if (auto* row = dynamic_cast<BadgeRow*>(chip->parentWidget())) row->fit();
  }
}

void PluginsPage::_quarantine_disable(const QString& name) {
  QSettings* settings = _view.settings();
  for (const auto& entry : PluginRegistry::instance().plugins()) {
    const QString id = entry.first;
    const PluginPtr plugin = entry.second;
    const QString display = probe<QString>([&] { return plugin->plugin_name(); }, id);
    if (display.toLower() != name) continue;
    const QString folder = folder_of(plugin);
    // The card stays, dimmed, so the user still sees why the plugin stopped.
    _quarantined_cards[name] = _card_facts(plugin, folder);
    try {
      QSet<QString> disabled = _plugins_disabled_files(settings);
      disabled.insert(folder);
      if (settings) _set_plugins_disabled_files(*settings, disabled);
    } catch (...) {
    }
    // A flagged plugin stops at once, as disabling stops it: its widgets leave the deck and
    // its slider mode, step type and widget hooks leave the registry.
    _send_widget_hide(bundle_ids(plugin), true);
    try {
      plugin->on_unload();
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("quarantine on_unload failed:") << QString::fromUtf8(e.what());
    } catch (...) {
      qDebug().noquote() << QStringLiteral("quarantine on_unload failed");
    }
    PluginRegistry::instance().unregister(id);
  }
}

void PluginsPage::_on_s5_plug_update(const CatalogEntry& entry, QPushButton* button) {
  if (!_is_ostrel_logged_in()) {
    bool accepted = false;
    try {
      accepted = sign_in();
    } catch (...) {
      accepted = false;
    }
    if (!accepted) return;
  }
  QPointer<QPushButton> b(button);
  if (b) {
    b->setEnabled(false);
    b->setText(QStringLiteral("UPDATING\u2026"));
  }
  auto* worker = new _PluginInstallWorker(entry, this);
  _update_workers.emplace_back(worker);
  const QString key = json_text(entry, "name").toLower();
  connect(worker, &_PluginInstallWorker::finished, this, [this, b, key](const QString&) {
    _updated_names.insert(key);
    if (!b) return;
    b->setText(QStringLiteral("INSTALLED"));
    b->setEnabled(false);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1; "
                                    "border-radius: 8px; padding: 0 12px; }")
                         .arg(S5_GREEN));
  });
  connect(worker, &_PluginInstallWorker::error, this, [b](const QString& message) {
    if (!b) return;
    b->setEnabled(true);
    b->setText(QStringLiteral("RETRY"));
    b->setToolTip(message);
  });
  worker->start();
}

void PluginsPage::_on_s5_open_plugdir() {
  const QString dir = PLUGINS_DIR();
  QDir().mkpath(dir);
  try {
    platform_utils::open_folder(dir);
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("open plugins folder failed:") << QString::fromUtf8(e.what());
  }
}

void PluginsPage::_s5_plug_notify(const QString& text) {
  if (!_notice || !_notice_text) return;
  _notice_text->setText(text);
  _notice->show();
  const int seq = ++_notice_seq;
  QPointer<QWidget> line(_notice);
  QPointer<QLabel> label(_notice_text);
  QPointer<PluginsPage> self(this);
  QTimer::singleShot(timings.notice_ms, this, [self, seq, line, label] {
    if (!self || self->_notice_seq != seq || !line) return;
    line->hide();
    if (label) label->clear();
  });
}

void PluginsPage::install_answer(const PluginPtr& plugin, const Json& manifest, bool install) {
  QSettings* s = _view.settings();
  if (const Json* widgets = json_member(manifest, "widgets"); widgets && widgets->is_array()) {
    for (const Json& w : *widgets) {
      if (!w.is_object()) continue;
      const QString id = json_text(w, "id");
      if (id.isEmpty() || !s) continue;
      if (install) {
        s->remove(QStringLiteral("wskip_") + id);
      } else {
        s->setValue(QStringLiteral("wskip_") + id, json_text(w, "version", QStringLiteral("0.0.0")));
      }
    }
  }
  if (install && _hooks.sync_plugin_widgets && _hooks.reader && _hooks.reader()) _hooks.sync_plugin_widgets(plugin);
}

bool PluginsPage::_s5_install_prompt(const PluginPtr& plugin, const Json& manifest) {
  const int n = static_cast<int>(manifest_widget_ids(manifest).size());
  const QString id = plugin ? probe<QString>([&] { return plugin->plugin_id(); }, QString()) : QString();
  auto it = _card_prompts.find(id);
  if (it != _card_prompts.end() && it->second.prompt && it->second.cluster && it->second.label &&
      it->second.install && it->second.no) {
    CardPrompt p = it->second;
    p.label->setText(QStringLiteral("Install %1 widget%2?").arg(n).arg(n == 1 ? QString() : QStringLiteral("s")));
    p.install->disconnect(this);
    p.no->disconnect(this);
    auto done = [p] {
      if (p.prompt) p.prompt->hide();
      if (p.cluster) p.cluster->show();
    };
    connect(p.install, &QPushButton::clicked, this, [this, plugin, manifest, done] {
      install_answer(plugin, manifest, true);
      done();
    });
    connect(p.no, &QPushButton::clicked, this, [this, plugin, manifest, done] {
      // The plugin stays loaded and enabled, so its switch stays on.
      install_answer(plugin, manifest, false);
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
    _install_bar_ok->disconnect(this);
    _install_bar_skip->disconnect(this);
    QPointer<QWidget> bar(_install_bar);
    connect(_install_bar_ok, &QPushButton::clicked, this, [this, plugin, manifest, bar] {
      install_answer(plugin, manifest, true);
      if (bar) bar->hide();
    });
    connect(_install_bar_skip, &QPushButton::clicked, this, [this, plugin, manifest, bar] {
      install_answer(plugin, manifest, false);
      if (bar) bar->hide();
    });
    _install_bar->show();
    return true;
  }
  return false;
}

void PluginsPage::_s5_widget_update_prompt(int count, std::function<void()> on_update, std::function<void()> on_skip) {
  if (!_install_bar || !_install_bar_text || !_install_bar_ok || !_install_bar_skip) {
    if (on_skip) on_skip();
    return;
  }
  _install_bar_text->setText(QStringLiteral("%1 widget update(s) available for your Ostrel").arg(count));
  _install_bar_skip->setText(QStringLiteral("NOT NOW"));
  _install_bar_ok->setText(QStringLiteral("UPDATE ALL"));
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
  if (!_hooks.send_plugin_widgets_now) {
    _s5_plug_notify(QStringLiteral("App window unavailable — try again"));
    return;
  }
  if (_hooks.send_plugin_widgets_now(plugin)) {
    _s5_flash_widget_sent(probe<QString>([&] { return plugin->plugin_id(); }, QString()));
  } else {
    _s5_plug_notify(QStringLiteral("Connect your Ostrel first"));
  }
}

void PluginsPage::_s5_flash_widget_sent(const QString& plugin_id) {
  auto it = _send_buttons.find(plugin_id);
  if (it == _send_buttons.end() || !it->second) return;
  QPointer<QPushButton> b = it->second;
  b->setIcon(_fa(QStringLiteral("fa5s.check"), S5_GREEN));
  b->setToolTip(QStringLiteral("Sent to your Ostrel \u2713"));
  QTimer::singleShot(timings.sent_flash_ms, this, [b] {
    if (!b) return;
    b->setIcon(_fa(QStringLiteral("fa5s.upload"), S5_GREY));
    b->setToolTip(QStringLiteral("Send widget(s) to device"));
  });
}

void PluginsPage::_s5_install_macro_page(const QString& package_dir, const PluginPtr& plugin) {
  std::pair<int, int> result;
  try {
    result = _install_plugin_macro_page(package_dir);
  } catch (const std::exception& e) {
    _s5_plug_notify(QStringLiteral("Macro page install failed — %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  const auto [page, count] = result;
  try {
    if (!_hooks.refresh_macro_page || !_hooks.refresh_macro_page(page))
      qWarning().noquote() << QStringLiteral("macro page install: mixer page not found");
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("macro grid refresh after page install failed:") << QString::fromUtf8(e.what());
  }
  QString name = plugin ? probe<QString>([&] { return plugin->plugin_name(); }, QString()) : QString();
  if (name.isEmpty()) name = QStringLiteral("Plugin");
  _s5_plug_notify(QStringLiteral("%1: %2 macros installed to page %3").arg(name).arg(count).arg(page + 1));
}

void PluginsPage::_s5_open_plugin_settings(const PluginPtr& plugin) {
  if (!plugin || !_s5_plug_stack) return;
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
  QIcon ic = _fa(icon_name.isEmpty() ? QStringLiteral("fa5s.puzzle-piece") : icon_name, color.isEmpty() ? S5_ORANGE : color);
  if (ic.isNull()) ic = _fa(QStringLiteral("fa5s.puzzle-piece"), S5_ORANGE);
  icon->setPixmap(ic.pixmap(18, 18));
  header->addWidget(icon);
  header->addWidget(text_label(probe<QString>([&] { return plugin->plugin_name(); }, id), disp(13, QFont::DemiBold), S5_WHITE));
  header->addStretch(1);
  const QString version = probe<QString>([&] { return plugin->plugin_version(); }, QString());
  if (!version.isEmpty()) header->addWidget(text_label(QStringLiteral("v") + version, mono(9), S5_DIM));
  bool failed = false;
  const QStringList bundles = bundle_ids(plugin, &failed);
  if (!bundles.isEmpty()) {
    QPushButton* send = _s5p_btn(QStringLiteral("Send to Device"), QStringLiteral("ghost"), {}, 30);
    send->setObjectName(QStringLiteral("s5SendToDevice"));
    send->setToolTip(QStringLiteral("Upload this plugin's widget(s) to your Ostrel"));
    connect(send, &QPushButton::clicked, this, [this, plugin] { _on_s5_send_widgets(plugin); });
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
    if (auto form = _settings_form_plugin(plugin); form && _view.settings())
      _render_plugin_settings(form, body, *_view.settings());
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("Plugin '%1' build_settings_ui failed:").arg(id) << QString::fromUtf8(e.what());
    body->addWidget(text_label(QStringLiteral("Failed to load plugin settings."), mono(10), S5_RED));
  }
  body->addStretch(1);
  root->addWidget(_view._s5_wrap(inner), 1);

  _s5_plug_stack->addWidget(page);
  _s5_plug_stack->setCurrentWidget(page);
  QPointer<QWidget> pp(page);
  connect(back, &QPushButton::clicked, this, [this, pp] {
    _s5_plug_show_view(0);
    if (pp) {
      _s5_plug_stack->removeWidget(pp);
      pp->deleteLater();
    }
  });
}

void PluginsPage::_on_s5_remove_plugin(const QString& id_or_folder) {
  const QString id = id_or_folder;
  PluginPtr plugin;
  for (const auto& [pid, p] : PluginRegistry::instance().plugins()) {
    if (pid == id) plugin = p;
  }
  QString name = plugin ? probe<QString>([&] { return plugin->plugin_name(); }, id) : id;
  if (name.isEmpty()) name = id;
  const QString key = plugin ? folder_of(plugin) : id;
  const QDir dir(PLUGINS_DIR());
  const QString py_file = dir.filePath(key.endsWith(QLatin1String(".py")) ? key : id + QStringLiteral(".py"));
  const QString pkg = dir.filePath(key.endsWith(QLatin1String(".py")) ? id : key);

  QStringList widget_ids;
  if (plugin) {
    bool failed = false;
    widget_ids = bundle_ids(plugin, &failed);
    if (failed) qDebug().noquote() << QStringLiteral("widget_bundle_dirs failed for %1").arg(id);
  }
  if (widget_ids.isEmpty() && QFileInfo(pkg).isDir()) {
    if (const auto m = _read_plugin_manifest(pkg).first) widget_ids = manifest_widget_ids(*m);
  }

  if (!_is_inside_plugins_dir(py_file) || !_is_inside_plugins_dir(pkg)) {
    qCritical().noquote() << QStringLiteral("Refusing to remove plugin %1: unsafe path (key='%2', py='%3', pkg='%4')")
                                 .arg(id, key, py_file, pkg);
    _s5_plug_notify(QStringLiteral("'%1' has an invalid plugin id — not removed").arg(name));
    return;
  }
  try {
    if (QFileInfo(py_file).isFile() || QFileInfo(py_file).isSymLink()) {
      remove_item(py_file);
    } else if (QFileInfo::exists(pkg)) {
      remove_item(pkg);
    } else {
      _s5_plug_notify(QStringLiteral("plugin file for '%1' not found on disk — not removed").arg(name));
      return;
    }
  } catch (const std::exception& e) {
    _s5_plug_notify(QStringLiteral("could not delete plugin file: %1").arg(QString::fromUtf8(e.what())));
    return;
  }

  if (plugin) {
    try {
      plugin->on_unload();
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("on_unload failed for %1:").arg(id) << QString::fromUtf8(e.what());
    } catch (...) {
      qWarning().noquote() << QStringLiteral("on_unload failed for %1").arg(id);
    }
    PluginRegistry::instance().unregister(id);
  }
  for (auto it = _quarantined_cards.begin(); it != _quarantined_cards.end();) {
    it = it->second.folder == key ? _quarantined_cards.erase(it) : std::next(it);
  }
  QSettings* settings = _view.settings();
  if (settings) {
    QSet<QString> disabled = _plugins_disabled_files(settings);
    const int before = disabled.size();
    disabled.remove(id);
    disabled.remove(id + QStringLiteral(".py"));
    disabled.remove(key);
    if (disabled.size() != before) _set_plugins_disabled_files(*settings, disabled);
  }
  _send_widget_hide(widget_ids, true);
  if (settings) {
    for (const QString& wid : widget_ids) settings->remove(QStringLiteral("wbundle_") + wid);
    settings->sync();
  }
  _s5_rebuild_installed_plugins();
  if (_market_browser) {
    try {
      _market_browser->_build_cards();
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("market cards refresh failed:") << QString::fromUtf8(e.what());
    }
    try {
      _market_browser->_build_featured();
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("market featured refresh failed:") << QString::fromUtf8(e.what());
    }
  }
  _s5_plug_notify(QStringLiteral("'%1' removed").arg(name));
}

}  // namespace ostrel
