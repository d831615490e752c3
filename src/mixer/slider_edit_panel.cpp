/*
 * Lets the user edit one slider channel: its label, colour, icon and the source it controls.
 * _switch_tab() is the hub: it builds a source's page at the first visit, shows it and settles
 * _selected_mode, which decides what _collect() reads. The Home Assistant and Discord pages open
 * with a notice and are filled from jobs off the GUI thread, so a save may come before their
 * widgets exist. Choices stay in the widgets, the optionals and _touched until _save() writes the
 * collected entries in one call; where a page has no answer yet, _collect() keeps the stored value
 * or leaves the keys out.
 */
#include "mixer/slider_edit_panel.h"

#include "audio/audio_backend.h"
#include "audio/slider_audio_defaults.h"
#include "core/capabilities.h"
#include "core/file_config.h"
#include "core/log.h"
#include "core/off_gui.h"
#include "core/plugin_registry.h"
#include "core/secrets.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "mixer/editor_common.h"
#include "mixer/midi_output.h"
#include "mixer/slider_channels.h"
#include "ui/elided_label.h"
#include "ui/kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

// Same order as the mode ids in _build(), which pairs caption k with ids[k]. The Plugins entry is
// added there separately, as it depends on what is installed.
const char* const kEntries[] = {"Apps", "System", "Devices", "MIDI", "Home Assistant", "Discord"};

// The index doubles as the stack slot and as the number kept in _touched, so the ids must stay in
// the order of the P_ constants. Text that is none of the six, be it a plugin's mode or
// PLUGINS_ENTRY, lands on the Plugins page.
int page_of(const QString& id) {
  const QString ids[] = {TAB_APPS, TAB_SYSTEM, TAB_DEVICES, TAB_MIDI, TAB_HA, TAB_DISCORD};
  for (int k = 0; k < 6; ++k) {
    if (ids[k] == id) return k;
  }
  return SliderEditPanel::P_PLUGINS;
}

// Fills the label field when no label is stored. An index outside 0 to 3 gets "CH" instead of
// reading past the table.
QString default_label(int index) {
  static const char* const labels[] = {"Master", "Music", "Browser", "System"};
  return index >= 0 && index < 4 ? QString::fromLatin1(labels[index]) : QStringLiteral("CH");
}

// `color` defaults to the theme's secondary text; a notice on a fixed dark card passes its own.
QLabel* notice(const QString& text, const QString& color = QString()) {
  auto* l = new QLabel(text);
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; padding: 24px 8px;").arg(color.isEmpty() ? GRAY : color));
  return l;
}

// Empties a page body that showed a notice while its data was on the way.
void clear_layout(QVBoxLayout* lay) {
  // takeAt() hands over the item, so it and its widget are both deleted here; a stretch has no
  // widget, and deleting null does nothing. A nested layout would go without its widgets, so this
  // suits bodies made of plain widgets and stretches, like the loading notices.
  while (QLayoutItem* item = lay->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

// A page body: a column without margins at the top of its stack slot.
std::pair<QWidget*, QVBoxLayout*> page_column() {
  auto* w = new QWidget;
  auto* lay = new QVBoxLayout(w);
  lay->setContentsMargins(0, 4, 0, 0);
  lay->setSpacing(8);
  return {w, lay};
}

// Reads the volume below `side` ("input" or "output"). A missing side, a missing volume or one
// that is not a number gives "?", which is also what the cards show when the voice settings could
// not be fetched. Whole values lose their decimals: 80.0 reads "80", 62.5 stays "62.5".
QString volume_text(const Json& settings, const char* side) {
  const Json* obj = json_member(settings, side);
  if (!obj) return QStringLiteral("?");
  const Json* vol = json_member(*obj, "volume");
  if (!vol || !vol->is_number()) return QStringLiteral("?");
  const double v = vol->get<double>();
  return v == static_cast<long long>(v) ? QString::number(static_cast<long long>(v)) : QString::number(v);
}

QString switch_ss(bool active) {
  return active ? QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }")
                      .arg(ACCENT, ON_ACCENT)
                : QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }\n"
                                 "QPushButton:hover { color: %3; }")
                      .arg(CARD2, GRAY, WHITE);
}

}  // namespace

// The order counts: the default colour depends on the mode, and _build() needs both, plus
// _plugin_modes to decide whether to offer the Plugins entry. If the registry fails, the list
// stays empty and the panel opens without that entry.
SliderEditPanel::SliderEditPanel(int index, QSettings* settings, std::function<void()> on_done,
                                 std::function<void()> on_cancel, QWidget* parent)
    : QWidget(parent), _index(index), _settings(settings), _on_done(std::move(on_done)), _on_cancel(std::move(on_cancel)) {
  _selected_mode = _stored("ch_mode", TAB_APPS);
  if (_selected_mode.isEmpty()) _selected_mode = TAB_APPS;
  const QString stored_color = _stored("ch_color").trimmed();
  _chosen_color = stored_color.isEmpty() ? _color_for_default(index, _selected_mode) : stored_color;
  run_contained([&] { _plugin_modes = PluginRegistry::instance().all_slider_modes(); },
                QStringLiteral("slider modes of the plugins"));
  setStyleSheet(_popup_style());
  _build();
}

// The Home Assistant and Discord jobs run under copies of this token; raising it tells a lookup
// still under way that the panel is gone.
SliderEditPanel::~SliderEditPanel() { _queries.raise(); }

// `def` stands in for an absent key. A key stored as empty text still comes back empty, which is
// why the constructor checks the mode a second time.
QString SliderEditPanel::_stored(const char* key, const QString& def) const {
  return json_to_qstring(_sl_get(_slider_key(key, _index), Json(def.toStdString())));
}

QStringList SliderEditPanel::_load_app_list(QSettings* settings, int index) {
  (void)settings;
  return ostrel::_load_app_list(index);
}

QStringList SliderEditPanel::_load_ha_entity_list_static(QSettings* settings, int index) {
  return ostrel::_load_ha_entity_list(settings, index);
}

// The starting colour when none is stored, by mode alone. Unlike _color_for_slider() it looks at
// no target or device, so a system channel starts with ACCENT even when it drives the microphone.
// The index is checked here because SLIDER_CONFIG() would answer a bad one with the last slider's
// colour.
QString SliderEditPanel::_color_for_default(int index, const QString& mode) {
  if (mode == TAB_APPS) return index >= 0 && index < SLIDER_COUNT ? SLIDER_CONFIG(index).color : ACCENT;
  if (mode == TAB_SYSTEM) return ACCENT;
  if (mode == TAB_DEVICES) return PURPLE;
  if (mode == TAB_MIDI) return ORANGE;
  if (mode == TAB_HA) return GREEN;
  if (mode == TAB_DISCORD) return QStringLiteral("#5865F2");
  return _plugin_mode_color(index, mode);
}

void SliderEditPanel::_build() {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(18, 12, 18, 14);
  lay->setSpacing(9);

  lay->addWidget(_s5p_label(QStringLiteral("Label")));
  _label_edit = new QLineEdit(_stored("ch_label", default_label(_index)), this);
  _label_edit->setObjectName(QStringLiteral("sliderLabelEdit"));
  // An empty field means no label: a default name as placeholder read like a stored one.
  _label_edit->setPlaceholderText(QStringLiteral("No label"));
  _label_edit->setFixedHeight(40);
  _label_edit->setFont(QFont(S5_DISP(), 11));
  _label_edit->setStyleSheet(_s5p_input_ss());
  lay->addWidget(_label_edit);

  // The pointers below are shortcuts to widgets that _look holds. The colour itself is kept in
  // _chosen_color and follows colorChanged, so _collect() takes the colour from the panel but the
  // icon from _look.
  _look = new EditorLook(this, lay, _chosen_color, _stored("ch_icon"));
  _swatch = _look->swatch;
  _icon_edit = _look->icon_edit;
  _icons_btn = _look->icons_btn;
  _color_picker = _look->color_picker;
  _paint_swatch();
  connect(_look, &EditorLook::colorChanged, this, [this](const QString& c) {
    _chosen_color = c;
    _paint_swatch();
  });

  lay->addWidget(_s5p_label(QStringLiteral("Control source")));
  auto* combo = new AnimatedComboBox(this);
  _source_combo = combo;
  _source_combo->setObjectName(QStringLiteral("sliderSourceCombo"));
  _source_combo->setFixedHeight(38);
  _source_combo->setFont(QFont(FONT(), 12));
  _source_combo->setStyleSheet(_EDITOR_COMBO_STYLE());
  const QString ids[] = {TAB_APPS, TAB_SYSTEM, TAB_DEVICES, TAB_MIDI, TAB_HA, TAB_DISCORD};
  // The items go in before the signal is connected: the first addItem() selects row 0 by itself,
  // which would otherwise run _switch_tab() before the stack exists.
  for (int k = 0; k < 6; ++k) _source_combo->addItem(QString::fromLatin1(kEntries[k]), ids[k]);
  if (!_plugin_modes.empty()) _source_combo->addItem(QStringLiteral("Plugins"), PLUGINS_ENTRY);
  _style_combo_view(_source_combo);
  lay->addWidget(_source_combo);
  connect(_source_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int row) {
    // Row -1 means nothing is selected. _aligning means the row was set by _align_source_combo(),
    // from inside a _switch_tab() that is still running and must not be entered again.
    if (_aligning || row < 0) return;
    _switch_tab(_source_combo->itemData(row).toString());
  });

  _stack = new QStackedWidget(this);
  // Empty widgets hold the slots, so that every page number is valid from the start while the real
  // pages are built at their first visit. The Home Assistant and Discord lookups therefore do not
  // start until their page is opened.
  for (int k = 0; k < P_COUNT; ++k) _stack->addWidget(new QWidget);
  lay->addWidget(_stack, 1);
  lay->addSpacing(4);
  lay->addLayout(_make_s5_save_cancel_row([this] { _save(); }, [this] { _cancel(); }));

  // Needs the combo and the stack made above. The snapshot has to come after it, because this call
  // settles _selected_mode and builds the widgets that _collect() reads.
  _switch_tab(_selected_mode);
  // A plugin's own entries are its business; the editor's are compared without asking it.
  _opened_entries = _collect(false);
}

void SliderEditPanel::_paint_swatch() { _look->paint_swatch(_chosen_color); }

void SliderEditPanel::_toggle_icon_picker() { _look->toggle_icon_picker(); }

// Makes the list show the source that _switch_tab() has settled on, found by item data and not by
// caption. The flag is needed because setCurrentIndex() emits currentIndexChanged before it
// returns.
void SliderEditPanel::_align_source_combo(const QString& entry) {
  const int row = _source_combo->findData(entry);
  if (row < 0) return;  // a plugin mode without the Plugins entry: the list stays where it is
  _aligning = true;
  _source_combo->setCurrentIndex(row);
  _aligning = false;
}

// A page is built once and then kept, so going to another source and back loses no choice and
// starts no second lookup.
void SliderEditPanel::_build_page(int page) {
  if (_built_pages.count(page)) return;
  _built_pages.insert(page);
  QWidget* body = nullptr;
  switch (page) {
    case P_APPS: body = _build_apps(); break;
    case P_SYSTEM: body = _build_system(); break;
    case P_DEVICES: body = _build_devices(); break;
    case P_MIDI: body = _build_midi(); break;
    case P_HA: body = _build_ha(); break;
    case P_DISCORD: body = _build_discord(); break;
    default: body = _build_plugins(); break;
  }
  // The placeholder is fetched first, because its number then goes to the body. Inserting pushes
  // the placeholder up by one, and removing it brings the later pages back: for page 2 the body
  // takes slot 2, the placeholder moves to 3 and the old page 3 to 4, then back to 3.
  // removeWidget() does not delete, hence deleteLater().
  QWidget* placeholder = _stack->widget(page);
  _stack->insertWidget(page, body);
  _stack->removeWidget(placeholder);
  placeholder->deleteLater();
}

// Takes a built-in mode, a plugin's mode or PLUGINS_ENTRY. For a built-in mode the id itself
// becomes _selected_mode; on the Plugins page the mode comes from the plugin combo, since
// PLUGINS_ENTRY is a list entry and not a mode that can be saved.
void SliderEditPanel::_switch_tab(const QString& id) {
  const int page = page_of(id);
  _build_page(page);
  _stack->setCurrentIndex(page);
  if (page != P_PLUGINS) {
    _selected_mode = id;
    _align_source_combo(id);
    return;
  }
  _align_source_combo(PLUGINS_ENTRY);
  // With no plugin modes, _build_plugins() made no combo. The id is then kept as it came, so
  // saving a channel whose plugin is absent does not change its mode.
  if (!_plugin_combo) {
    if (id != PLUGINS_ENTRY) _selected_mode = id;
    return;
  }
  // A plugin's mode selects its row, which also runs the handler in _build_plugins().
  // PLUGINS_ENTRY matches no row, so the combo's current plugin counts, row 0 at the first visit.
  // Mode and page are set again below because no signal comes when the row was already the right
  // one, as with row 0 right after building.
  for (int k = 0; k < static_cast<int>(_plugin_modes.size()); ++k) {
    if (_plugin_modes[k].first == id && _plugin_combo->currentIndex() != k) _plugin_combo->setCurrentIndex(k);
  }
  const int row = _plugin_combo->currentIndex();
  if (row >= 0 && row < static_cast<int>(_plugin_modes.size())) {
    _selected_mode = _plugin_modes[row].first;
    auto it = _plugin_slider_pages.find(_selected_mode);
    if (it != _plugin_slider_pages.end()) _plugin_stack->setCurrentIndex(it->second);
  }
}

// The card is a checkable button with labels laid inside it. The labels let the mouse through, so
// a click on them reaches the button. Texts are set as plain because device names and Discord user
// names must not be read as markup. The caller puts the card in a map and runs _restyle_cards()
// over it, which gives it the checked or idle look.
QPushButton* SliderEditPanel::_make_card(const QString& icon, const QString& title, const QString& subtitle,
                                         bool checked, bool compact) {
  auto* card = new QPushButton;
  card->setCheckable(true);
  card->setChecked(checked);
  card->setCursor(Qt::PointingHandCursor);
  card->setFixedHeight(compact ? 46 : 68);
  card->setProperty("cardTitle", title);
  auto* row = new QHBoxLayout(card);
  if (compact) {
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(12);
  } else {
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(14);
  }
  const int badge_size = compact ? 26 : 36;
  const int glyph = compact ? 13 : 18;
  auto* badge = new QLabel(card);
  badge->setFixedSize(badge_size, badge_size);
  badge->setAlignment(Qt::AlignCenter);
  badge->setPixmap(_fa(icon, WHITE).pixmap(glyph, glyph));
  // A radius of half the size makes the badge round: 18 px for 36, 13 px for 26.
  badge->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(CARD2).arg(badge_size / 2));
  badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(badge);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* t = new QLabel(title, card);
  t->setTextFormat(Qt::PlainText);
  t->setObjectName(QStringLiteral("sliderCardTitle"));
  QFont tf(FONT(), compact ? 10 : 12);
  tf.setBold(true);
  t->setFont(tf);
  t->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(WHITE));
  t->setAttribute(Qt::WA_TransparentForMouseEvents);
  texts->addWidget(t);
  if (!compact && !subtitle.isEmpty()) {
    auto* s = new QLabel(subtitle, card);
    s->setTextFormat(Qt::PlainText);  // may list the apps a slider drives
    s->setObjectName(QStringLiteral("sliderCardSubtitle"));
    s->setFont(QFont(FONT(), 9));
    s->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
    s->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(s);
  }
  row->addLayout(texts, 1);
  return card;
}

// Has to run after each change of the check marks, because the look is written into the style
// sheets and does not follow the checked state by itself. The labels are found by the object names
// given in _make_card(); a compact card has no subtitle, hence the null check. The idle border is
// transparent but equally wide, so the content does not shift on hover or selection.
void SliderEditPanel::_restyle_cards(const std::map<QString, QPushButton*>& cards) {
  for (const auto& kv : cards) {
    QPushButton* c = kv.second;
    // The chosen card's texts take the accent's ink; the others the theme's.
    const bool on = c->isChecked();
    for (const auto& [name, idle] : {std::pair{QStringLiteral("sliderCardTitle"), WHITE},
                                     std::pair{QStringLiteral("sliderCardSubtitle"), GRAY}}) {
      if (auto* l = c->findChild<QLabel*>(name, Qt::FindDirectChildrenOnly))
        l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(on ? ON_ACCENT : idle));
    }
    c->setStyleSheet(on
                         ? QStringLiteral("QPushButton { background: %1; border: 2px solid %1; border-radius: 12px; }")
                               .arg(ACCENT)
                         : QStringLiteral("QPushButton { background: %1; border: 2px solid transparent; "
                                          "border-radius: 12px; }\nQPushButton:hover { border: 2px solid %2; }")
                               .arg(CARD2, ACCENT));
  }
}

// --- Apps ------------------------------------------------------------------------------------

QWidget* SliderEditPanel::_build_apps() {
  auto [page, lay] = page_column();
  lay->addWidget(_s5p_label(QStringLiteral("Select one or more apps")));
  const QStringList stored = _load_app_list(_settings, _index);
  QStringList names;
  // Stored apps are listed even when they have no audio session now. _collect() reads nothing but
  // the switches, so an app left out here would be dropped at the next save. Duplicates are found
  // by exact spelling, while the sorting below ignores case.
  for (const QString& n : _list_audio_sessions() + stored) {
    if (!n.isEmpty() && !names.contains(n)) names << n;
  }
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) < 0;
  });
  QScrollArea* area = _make_scroll_area(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("sliderAppsList"));
  list->setStyleSheet(QStringLiteral("QWidget#sliderAppsList { background: %1; border-radius: 10px; }").arg(S5_CARD));
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(12, 8, 12, 8);
  rows->setSpacing(6);
  if (names.isEmpty()) {
    // Where the system lists no applications at all, "none detected" would not be true.
    _apps_empty = notice(HAS_CORE_AUDIO ? QStringLiteral("No audio apps detected")
                                        : QStringLiteral("This system does not list audio apps here (only Windows does)."),
                         S5_GREY);
    rows->addWidget(_apps_empty);
  }
  for (const QString& n : names) {
    auto* row = new QHBoxLayout;
    // The master-volume marker is stored as such but shown by what it controls. An app's name
    // of any length is shortened, whole under the pointer: its switch stays in view.
    auto* name = new ElidedLabel(n == QLatin1String("__master__") ? QStringLiteral("Master Volume") : n);
    name->setFont(QFont(S5_DISP(), 12));
    name->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_WHITE));
    row->addWidget(name, 1);
    auto* toggle = new S5Toggle(stored.contains(n));
    connect(toggle, &S5Toggle::toggled, this, [this] { _touched.insert(P_APPS); });
    row->addWidget(toggle);
    rows->addLayout(row);
    // Pairs the switch with the raw name and not with the caption: for the row shown as "Master
    // Volume", _collect() has to write "__master__".
    _app_toggles.emplace_back(n, toggle);
  }
  rows->addStretch();
  area->setWidget(list);
  area->setMinimumHeight(160);
  lay->addWidget(area, 1);
  return page;
}

// --- System ----------------------------------------------------------------------------------

QWidget* SliderEditPanel::_build_system() {
  auto [page, lay] = page_column();
  struct Target {
    const char* id;
    const char* icon;
    const char* title;
    const char* subtitle;
    const char* label;
  };
  static const Target targets[] = {
      {"__master__", "fa5s.volume-up", "Master Volume", "Controls system-wide output volume", "Master"},
      {"__mic__", "fa5s.microphone", "Microphone Volume", "Controls default microphone level", "Microphone"},
      {"__active_window__", "fa5s.window-restore", "Active Window", "Controls audio of the focused window", "Active"},
  };
  const QString stored = _stored("sys_target");
  for (const Target& t : targets) {
    const QString id = QString::fromLatin1(t.id);
    QPushButton* card = _make_card(QString::fromLatin1(t.icon), QString::fromLatin1(t.title),
                                   QString::fromLatin1(t.subtitle), stored == id);
    const QString label = QString::fromLatin1(t.label);
    connect(card, &QPushButton::clicked, this, [this, id, label] {
      // The click has already flipped this card, so pressing the chosen one would switch it off;
      // setting the marks from the id turns it on again and clears the others. setChecked() does
      // not emit clicked, so no handler follows. The label is replaced by the target's name, even
      // one typed by hand.
      for (auto& kv : _sys_btns) kv.second->setChecked(kv.first == id);
      _restyle_cards(_sys_btns);
      _label_edit->setText(label);
      _touched.insert(P_SYSTEM);
    });
    _sys_btns[id] = card;
    lay->addWidget(card);
  }
  _restyle_cards(_sys_btns);
  lay->addStretch();
  return page;
}

// --- Devices ---------------------------------------------------------------------------------

QWidget* SliderEditPanel::_build_devices() {
  auto [page, lay] = page_column();
  auto* cats = new QHBoxLayout;
  cats->setSpacing(8);
  for (const auto& [cat, text] : {std::pair<QString, QString>{DEV_CAT_OUTPUT, QStringLiteral("Speakers / Headphones")},
                                  std::pair<QString, QString>{DEV_CAT_INPUT, QStringLiteral("Microphones")}}) {
    auto* b = new QPushButton(text);
    b->setFixedHeight(34);
    QFont f(FONT(), 9);
    f.setBold(true);
    b->setFont(f);
    b->setCursor(Qt::PointingHandCursor);
    const QString c = cat;
    connect(b, &QPushButton::clicked, this, [this, c] { _show_dev_category(c); });
    _dev_cat_btns[cat] = b;
    cats->addWidget(b, 1);
  }
  lay->addLayout(cats);
  QScrollArea* area = _make_scroll_area(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget;
  _dev_list_lay = new QVBoxLayout(list);
  _dev_list_lay->setContentsMargins(0, 0, 0, 0);
  _dev_list_lay->setSpacing(6);
  area->setWidget(list);
  area->setMinimumHeight(150);
  lay->addWidget(area, 1);
  // Asks the system for its devices again. A change of category works on _dev_cached alone.
  _dev_refresh = _s5p_btn(QStringLiteral("Refresh Devices"), QStringLiteral("ghost"), [this] {
    _dev_cached = _list_audio_devices();
    _show_dev_category(_dev_active_cat);
  }, 30);
  lay->addWidget(_dev_refresh);
  if (!HAS_CORE_AUDIO) {
    // Nothing here lists endpoints: a press could never find one.
    _dev_refresh->setEnabled(false);
    _dev_refresh->setToolTip(QStringLiteral("This system does not list audio devices here (only Windows does)."));
  }
  // The page opens on the outputs, so a stored microphone has no checked card at first; _collect()
  // falls back to the stored id for that case.
  _dev_cached = _list_audio_devices();
  _show_dev_category(DEV_CAT_OUTPUT);
  return page;
}

void SliderEditPanel::_show_dev_category(const QString& cat) {
  _dev_active_cat = cat;
  // The font is put back after the new style sheet, so the restyling leaves the bold text as it
  // was set in _build_devices().
  for (auto& kv : _dev_cat_btns) {
    const bool active = kv.first == cat;
    QFont f = kv.second->font();
    kv.second->setStyleSheet(switch_ss(active));
    kv.second->setFont(f);
  }
  // The old cards go away with deleteLater(), so _dev_card_btns is emptied as well: the click
  // handler and _collect() walk that map and must not meet a deleted button.
  while (QLayoutItem* item = _dev_list_lay->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  _dev_card_btns.clear();
  const QString stored = _stored("dev_device_id");
  // A device picked since the panel opened outranks the stored one. It also outlives a change of
  // category: pick a speaker, look at the microphones, come back, and the speaker's card is
  // checked again.
  const QString current = _selected_device_id.value_or(stored);
  for (const AudioDeviceEntry& d : _dev_cached) {
    if (d.flow != cat) continue;
    QPushButton* card = _make_card(cat == DEV_CAT_OUTPUT ? QStringLiteral("fa5s.headphones")
                                                          : QStringLiteral("fa5s.microphone-alt"),
                                   d.name, QString(), d.id == current, true);
    const QString id = d.id;
    const QString name = d.name;
    connect(card, &QPushButton::clicked, this, [this, id, name] {
      _selected_device_id = id;
      for (auto& kv : _dev_card_btns) kv.second->setChecked(kv.first == id);
      _restyle_cards(_dev_card_btns);
      _label_edit->setText(_cut_name(name));
      _touched.insert(P_DEVICES);
    });
    _dev_card_btns[id] = card;
    _dev_list_lay->addWidget(card);
  }
  if (_dev_card_btns.empty())
    _dev_list_lay->addWidget(notice(HAS_CORE_AUDIO ? QStringLiteral("No devices found")
                                                   : QStringLiteral("This system does not list audio devices here (only "
                                                                    "Windows does).")));
  _dev_list_lay->addStretch();
  _restyle_cards(_dev_card_btns);
}

// --- MIDI ------------------------------------------------------------------------------------

QWidget* SliderEditPanel::_build_midi() {
  auto [page, lay] = page_column();
  // Returns before _midi_port is made, and _collect() then writes no MIDI keys, so the channel's
  // stored port, channel and CC number are not replaced by made-up ones.
  if (!HAS_MIDI) {
    QLabel* n = notice(QStringLiteral("MIDI output is not available: install the RtMidi library and a MIDI system "
                                      "(ALSA or JACK) to send control changes."));
    n->setEnabled(false);
    lay->addWidget(n);
    lay->addStretch();
    return page;
  }
  auto caption = [](const char* text) {
    auto* l = new QLabel(QString::fromLatin1(text));
    l->setFont(QFont(FONT(), 13));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(WHITE));
    l->setFixedWidth(112);
    return l;
  };
  auto* port_row = new QHBoxLayout;
  port_row->setSpacing(8);
  port_row->addWidget(caption("MIDI Port"));
  _midi_port = new AnimatedComboBox;
  _midi_port->setObjectName(QStringLiteral("sliderMidiPort"));
  _midi_port->setStyleSheet(_EDITOR_COMBO_STYLE());
  _style_combo_view(_midi_port);
  // activated comes from the user's choice and not from code, so filling the list does not count
  // as a change. It also comes when the user picks the row already shown, which is how a
  // preselected port can be confirmed.
  connect(_midi_port, QOverload<int>::of(&QComboBox::activated), this, [this] { _touched.insert(P_MIDI); });
  port_row->addWidget(_midi_port, 1);
  _midi_refresh = new QPushButton;
  _midi_refresh->setFixedSize(30, 30);
  _midi_refresh->setIcon(_fa(QStringLiteral("fa5s.sync-alt"), WHITE));
  _midi_refresh->setIconSize(QSize(14, 14));
  _midi_refresh->setCursor(Qt::PointingHandCursor);
  _midi_refresh->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; border: none; border-radius: 8px; }").arg(CARD2));
  connect(_midi_refresh, &QPushButton::clicked, this, [this] { _fill_midi_ports(_midi_port->currentText()); });
  port_row->addWidget(_midi_refresh);
  lay->addLayout(port_row);

  auto* ch_row = new QHBoxLayout;
  ch_row->addWidget(caption("Channel"));
  _midi_ch = new QSpinBox;
  _midi_ch->setRange(1, 16);
  // Stored as 0 to 15 and shown as 1 to 16: a stored 9 shows as 10, and _collect() takes the 1 off
  // again. The clamp comes before the shift, so a stored 20 shows as 16.
  _midi_ch->setValue(std::clamp(json_to_int(_sl_get(_slider_key("midi_ch", _index), Json(0)), 0), 0, 15) + 1);
  ch_row->addWidget(_midi_ch, 1);
  lay->addLayout(ch_row);

  auto* cc_row = new QHBoxLayout;
  cc_row->addWidget(caption("CC Number"));
  _midi_cc = new QSpinBox;
  _midi_cc->setRange(0, 127);
  // With nothing stored the number starts at the slider's index, so slider 2 proposes CC 2 and
  // slider 3 proposes CC 3 instead of sharing one controller.
  _midi_cc->setValue(std::clamp(json_to_int(_sl_get(_slider_key("midi_cc", _index), Json(_index)), _index), 0, 127));
  cc_row->addWidget(_midi_cc, 1);
  lay->addLayout(cc_row);
  lay->addStretch();
  _fill_midi_ports(_stored("midi_port"));
  return page;
}

// Lists the ports anew and selects `keep` when it is among them, else the first, or no row when
// there are none. The row shown can thus differ from the stored port: with "A" stored and "B" and
// "C" present it shows "B", yet _collect() goes on writing "A" until the user picks a port.
void SliderEditPanel::_fill_midi_ports(const QString& keep) {
  QStringList ports;
  run_contained([&] { ports = _list_midi_output_ports(); }, QStringLiteral("MIDI port list"));
  _midi_port->clear();
  _midi_port->addItems(ports);
  const int at = ports.indexOf(keep);
  _midi_port->setCurrentIndex(at >= 0 ? at : (ports.isEmpty() ? -1 : 0));
}

// --- Home Assistant --------------------------------------------------------------------------

QWidget* SliderEditPanel::_build_ha() {
  auto [page, lay] = page_column();
  const QString url = _settings ? _settings->value(QStringLiteral("ha_url")).toString().trimmed() : QString();
  // Without settings, or with an address of blanks, no job is started. _ha_list then stays unset
  // and _collect() leaves the Home Assistant keys out.
  if (url.isEmpty()) {
    lay->addWidget(notice(QStringLiteral("Connect Home Assistant in Settings")));
    lay->addStretch();
    return page;
  }
  // The token and the light list come from the keyring and Home Assistant, off the window's
  // thread; the page fills in when they arrive. Saved meanwhile, the stored lights stay.
  QLabel* waiting = notice(QStringLiteral("Loading lights from Home Assistant\u2026"));
  waiting->setObjectName(QStringLiteral("sliderHaLoading"));
  lay->addWidget(waiting);
  lay->addStretch();
  struct Lights {
    bool configured = false;
    QStringList ids;
  };
  // The address is not empty here, so _settings is not null. It is read before the job starts, so
  // that the job works on its own copy of the text and leaves the settings object to the GUI
  // thread.
  const QString stored_url = _settings->value(QStringLiteral("ha_url")).toString();
  run_off_gui<Lights>(
      this,
      [url = stored_url, cancel = _queries] {
        CancelScope scope(cancel);
        Lights out;
        std::shared_ptr<HomeAssistantClient> client;
        run_contained([&] { client = _get_ha_client_for_url(url); }, QStringLiteral("Home Assistant client"));
        // Without a client, `configured` stays false and the page asks the user to connect. A
        // light query that fails afterwards still counts as configured and gives an empty list.
        if (!client) return out;
        out.configured = true;
        run_contained([&] { out.ids = client->get_entities(QStringLiteral("light")); },
                      QStringLiteral("Home Assistant lights"));
        out.ids.sort();
        return out;
      },
      [this, lay](Lights r) { _fill_ha(lay, r.configured, r.ids); });
  return page;
}

// Runs on the panel's side once the job has answered, and swaps the loading notice for the list
// and the control choice. Until then _ha_list and _ha_control are not there, which _collect()
// tests by looking at _ha_list.
void SliderEditPanel::_fill_ha(QVBoxLayout* lay, bool configured, const QStringList& lights) {
  // Has to come before a new list is made: a filling still under way adds its rows through
  // _ha_list.
  _ha_slices.cancel();
  clear_layout(lay);
  if (!configured) {
    lay->addWidget(notice(QStringLiteral("Connect Home Assistant in Settings")));
    lay->addStretch();
    return;
  }
  auto* hint = new QLabel(QStringLiteral("Select one or more lights"));
  hint->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(GRAY));
  lay->addWidget(hint);
  _ha_list = new QListWidget;
  _ha_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // a long id ends in "…", whole under the pointer
  _ha_list->setObjectName(QStringLiteral("sliderHaList"));
  _ha_list->setSelectionMode(QAbstractItemView::NoSelection);
  _ha_list->setMinimumHeight(140);
  _ha_list->setStyleSheet(QStringLiteral("QListWidget { background: %1; color: %2; border: none; border-radius: 10px; "
                                         "padding: 6px; font-size: 13px; }")
                              .arg(CARD2, WHITE));
  const QStringList stored = _load_ha_entity_list_static(_settings, _index);
  // A home of many lights lists them a slice at a time (the first screenful at once); a save
  // before the last is in keeps the stored choice of those still to come.
  _ha_lights = lights;
  _ha_stored = stored;
  // Rows are added in the order of `lights`, so row r is _ha_lights[r]. _collect() relies on this
  // to tell which lights have no row yet.
  _ha_slices.start(
      lights.size(),
      [this, lights, stored](int k) {
        auto* item = new QListWidgetItem(lights[k], _ha_list);
        item->setToolTip(lights[k]);  // an entity's id, shortened by the list when long
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // Later slices arrive when itemChanged is already connected. Without the blocker, setting
        // a stored check mark would put the page into _touched as if the user had done it.
        QSignalBlocker quiet(_ha_list);
        item->setCheckState(stored.contains(lights[k]) ? Qt::Checked : Qt::Unchecked);
      },
      {}, 32);
  connect(_ha_list, &QListWidget::itemChanged, this, [this] { _touched.insert(P_HA); });
  lay->addWidget(_ha_list, 1);
  auto* ctl = new QHBoxLayout;
  auto* cl = new QLabel(QStringLiteral("Control"));
  cl->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(WHITE));
  ctl->addWidget(cl);
  _ha_control = new AnimatedComboBox;
  _ha_control->setObjectName(QStringLiteral("sliderHaControl"));
  _ha_control->setStyleSheet(_EDITOR_COMBO_STYLE());
  _ha_control->addItem(QStringLiteral("Brightness"), QStringLiteral("brightness"));
  _ha_control->addItem(QStringLiteral("Color (Hue)"), QStringLiteral("color"));
  _ha_control->addItem(QStringLiteral("Color Temp"), QStringLiteral("color_temp"));
  _style_combo_view(_ha_control);
  QString control = _stored("ha_control", QStringLiteral("brightness"));
  // The list has no entries for single colour channels, so these three stored values show as
  // "Color (Hue)" and are saved as "color".
  if (control == QLatin1String("red") || control == QLatin1String("green") || control == QLatin1String("blue")) {
    control = QStringLiteral("color");
  }
  // An unknown stored value gives row -1, which max() turns into 0, the Brightness entry.
  _ha_control->setCurrentIndex(std::max(0, _ha_control->findData(control)));
  ctl->addWidget(_ha_control, 1);
  lay->addLayout(ctl);
}

// --- Discord ---------------------------------------------------------------------------------

QWidget* SliderEditPanel::_build_discord() {
  auto [page, lay] = page_column();
  // Connecting, signing in and reading the voice state can each wait on Discord for seconds:
  // off the window's thread, and the page fills in when they arrive. Saved meanwhile, the
  // stored target stays.
  QLabel* waiting = notice(QStringLiteral("Connecting to Discord\u2026"));
  waiting->setObjectName(QStringLiteral("sliderDiscordLoading"));
  lay->addWidget(waiting);
  lay->addStretch();
  struct Voice {
    // Starts as NoToken, so the early return for a missing token needs no assignment. The two
    // failures are kept apart because each has its own notice.
    enum { NoToken, NoClient, Ready } state = NoToken;
    Json settings = Json::object();
    QList<DiscordVoiceUser> users;
  };
  const QString client_id =
      _settings ? _settings->value(QStringLiteral("discord_client_id"), QString()).toString() : QString();
  run_off_gui<Voice>(
      this,
      [client_id, cancel = _queries] {
        CancelScope scope(cancel);
        Voice out;
        QString token;
        run_contained([&] { token = _get_secret(QStringLiteral("discord_access_token")); },
                      QStringLiteral("Discord token"));
        // The token is checked first, so that without a sign-in no connection is tried.
        if (token.isEmpty()) return out;
        std::shared_ptr<DiscordRPCClient> client;
        run_contained([&] { client = _get_discord_client_for(client_id); }, QStringLiteral("Discord client"));
        out.state = client ? Voice::Ready : Voice::NoClient;
        if (!client) return out;
        // The two reads are contained one by one, so a failure in one does not cost the other.
        // Failed settings leave an empty object and the cards show "Volume: ?"; a failed user list
        // looks like an empty voice channel.
        run_contained([&] { out.settings = client->get_voice_settings(); }, QStringLiteral("Discord voice settings"));
        run_contained([&] { out.users = client->get_voice_users(); }, QStringLiteral("Discord voice users"));
        return out;
      },
      [this, lay](Voice r) {
        clear_layout(lay);
        if (r.state != Voice::Ready) {
          lay->addWidget(notice(r.state == Voice::NoToken ? QStringLiteral("Connect Discord in Settings")
                                                          : QStringLiteral("Could not connect to Discord RPC")));
          lay->addStretch();
          return;
        }
        _fill_discord(lay, r.settings, r.users);
      });
  return page;
}

// Builds two sub-pages, the user's own microphone and speakers and the other people in the
// channel, and opens the one that holds the stored target. A person who is not in the channel now
// has no card, but the stored id is kept by _collect() as long as nothing is picked.
void SliderEditPanel::_fill_discord(QVBoxLayout* lay, const Json& voice, const QList<DiscordVoiceUser>& users) {
  const QString stored = _stored("discord_user");

  auto* switches = new QHBoxLayout;
  switches->setSpacing(8);
  for (int k = 0; k < 2; ++k) {
    auto* b = new QPushButton(k == 0 ? QStringLiteral("Your Audio") : QStringLiteral("Others"));
    b->setFixedHeight(32);
    b->setFont(QFont(FONT(), 10));
    b->setCursor(Qt::PointingHandCursor);
    connect(b, &QPushButton::clicked, this, [this, k] { _show_discord_sub(k); });
    _discord_switch_btns[k == 0 ? QStringLiteral("own") : QStringLiteral("others")] = b;
    switches->addWidget(b, 1);
  }
  lay->addLayout(switches);
  _discord_stack = new QStackedWidget;
  lay->addWidget(_discord_stack, 1);

  auto [own, own_lay] = page_column();
  struct Own {
    const char* target;
    const char* icon;
    const char* title;
    const char* side;
    const char* label;
  };
  static const Own owns[] = {{"__discord_input__", "fa5s.microphone", "My Microphone", "input", "My Mic"},
                             {"__discord_output__", "fa5s.volume-up", "My Speakers", "output", "My Speakers"}};
  for (const Own& o : owns) {
    const QString target = QString::fromLatin1(o.target);
    QPushButton* card = _make_card(QString::fromLatin1(o.icon), QString::fromLatin1(o.title),
                                   QStringLiteral("Volume: ") + volume_text(voice, o.side), stored == target);
    const QString label = QString::fromLatin1(o.label);
    connect(card, &QPushButton::clicked, this, [this, target, label] { _select_discord(target, label); });
    // Own devices and other users go into the same map, so choosing a card on one sub-page clears
    // the mark on the other.
    _discord_user_btns[target] = card;
    own_lay->addWidget(card);
  }
  own_lay->addStretch();
  _discord_stack->addWidget(own);

  auto [others, others_lay] = page_column();
  if (users.isEmpty()) {
    others_lay->addWidget(notice(QStringLiteral("Join a voice channel to control other users")));
  } else {
    QScrollArea* area = _make_scroll_area(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    auto* list_lay = new QVBoxLayout(list);
    list_lay->setContentsMargins(0, 0, 0, 0);
    list_lay->setSpacing(6);
    for (const DiscordVoiceUser& u : users) {
      QPushButton* card = _make_card(QStringLiteral("fa5s.headset"), u.username,
                                     QStringLiteral("Volume: %1").arg(u.volume), stored == u.user_id);
      const QString id = u.user_id;
      const QString name = _cut_name(u.username);
      connect(card, &QPushButton::clicked, this, [this, id, name] { _select_discord(id, name); });
      _discord_user_btns[id] = card;
      list_lay->addWidget(card);
    }
    list_lay->addStretch();
    area->setWidget(list);
    area->setMinimumHeight(150);
    others_lay->addWidget(area, 1);
  }
  others_lay->addStretch();
  _discord_stack->addWidget(others);
  _restyle_cards(_discord_user_btns);
  // With nothing stored or one of the two own targets the first sub-page opens; any other text is
  // taken for a user's id and opens "Others".
  const bool own_target = stored.isEmpty() || stored == QLatin1String("__discord_input__") ||
                          stored == QLatin1String("__discord_output__");
  _show_discord_sub(own_target ? 0 : 1);
}

// Needs the stack and both switch buttons, so it is called from _fill_discord() at its end and
// from those buttons. The lookup with [] would add a null button for a missing name.
void SliderEditPanel::_show_discord_sub(int which) {
  _discord_stack->setCurrentIndex(which);
  _discord_switch_btns[QStringLiteral("own")]->setStyleSheet(switch_ss(which == 0));
  _discord_switch_btns[QStringLiteral("others")]->setStyleSheet(switch_ss(which == 1));
}

// Keeps the choice in _discord_target, from which _collect() reads it, so the cards' marks are for
// show alone. The marks are set from the target because the click has already flipped the pressed
// card.
void SliderEditPanel::_select_discord(const QString& target, const QString& label) {
  _discord_target = target;
  for (auto& kv : _discord_user_btns) kv.second->setChecked(kv.first == target);
  _restyle_cards(_discord_user_btns);
  _label_edit->setText(label);
  _touched.insert(P_DISCORD);
}

// --- Plugins ---------------------------------------------------------------------------------

QWidget* SliderEditPanel::_build_plugins() {
  auto [page, lay] = page_column();
  if (_plugin_modes.empty()) {
    lay->addWidget(notice(QStringLiteral("No slider plugins installed.")));
    lay->addStretch();
    return page;
  }
  auto* caption = new QLabel(QStringLiteral("Plugin"));
  caption->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(GRAY));
  lay->addWidget(caption);
  _plugin_combo = new AnimatedComboBox;
  _plugin_combo->setObjectName(QStringLiteral("sliderPluginCombo"));
  _plugin_combo->setFixedHeight(36);
  _plugin_combo->setFont(QFont(FONT(), 11));
  _plugin_combo->setStyleSheet(_EDITOR_COMBO_STYLE());
  for (const auto& [mode, name] : _plugin_modes) _plugin_combo->addItem(name, mode);
  _style_combo_view(_plugin_combo);
  lay->addWidget(_plugin_combo);
  _plugin_stack = new QStackedWidget;
  lay->addWidget(_plugin_stack, 1);
  // Builds the settings page of every plugin mode at once, not just of the selected one. A mode
  // whose plugin cannot be fetched gets no page but keeps its row in the combo.
  for (const auto& [mode, name] : _plugin_modes) {
    PluginPtr plugin;
    run_contained([&, m = mode] { plugin = PluginRegistry::instance().get_slider_plugin(m); },
                  QStringLiteral("slider plugin lookup"));
    if (!plugin) continue;
    auto* sub = new QWidget;
    auto* sub_lay = new QVBoxLayout(sub);
    sub_lay->setContentsMargins(0, 8, 0, 0);
    sub_lay->setSpacing(8);
    bool ok = true;
    // The plugin fills a layout of its own, so a throwing one spoils no other page: the error text
    // goes below whatever it had added by then, and the loop goes on. plugin_id() has its own try
    // block because it is plugin code too and may throw as well.
    try {
      if (_settings) plugin->build_slider_config_ui(_index, sub_lay, *_settings);
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      QString pid;
      try {
        pid = plugin->plugin_id();
      } catch (...) {
      }
      qWarning("Plugin '%s' slider config UI failed", qUtf8Printable(pid));
      auto* err = new QLabel(QStringLiteral("Plugin config error"));
      err->setStyleSheet(QStringLiteral("color: %1;").arg(RED));
      sub_lay->addWidget(err);
    }
    sub_lay->addStretch();
    // The stack index is stored by mode because skipped plugins make it differ from the combo row:
    // of three modes with the second one missing, rows 0 and 2 have pages 0 and 1.
    _plugin_slider_pages[mode] = _plugin_stack->addWidget(sub);
  }
  // Connected after the items are in: the first addItem() selects row 0, and the handler would
  // then replace the channel's own mode with the first plugin's before _switch_tab() has looked
  // for it.
  connect(_plugin_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int row) {
    if (row < 0 || row >= static_cast<int>(_plugin_modes.size())) return;
    _selected_mode = _plugin_modes[row].first;
    auto it = _plugin_slider_pages.find(_selected_mode);
    if (it != _plugin_slider_pages.end()) _plugin_stack->setCurrentIndex(it->second);
  });
  return page;
}

// --- Save ------------------------------------------------------------------------------------

Json SliderEditPanel::_collect() const { return _collect(true); }

// Compares values instead of counting edits, so a label that was typed and then put back is no
// difference. Both sides are collected without the plugin; changes on a plugin's own page are
// therefore not seen here.
bool SliderEditPanel::has_unsaved_changes() const { return _collect(false) != _opened_entries; }

// Gathers the entries to write: mode, label, colour and icon, then the keys of the selected mode
// alone. What was chosen on another source's page before switching away is not included. With
// ask_plugin false a plugin mode adds nothing of its own, and no plugin code runs.
Json SliderEditPanel::_collect(bool ask_plugin) const {
  const int i = _index;
  Json u = Json::object();
  u[_slider_key("ch_mode", i)] = to_std(_selected_mode);
  u[_slider_key("ch_label", i)] = to_std(_label_edit->text().trimmed());
  u[_slider_key("ch_color", i)] = to_std(_stored_colour(_chosen_color));
  u[_slider_key("ch_icon", i)] = to_std(_look->icon_ref());
  const QString mode = _selected_mode;
  // Tells a user's change from a value the page merely shows. The MIDI and Home Assistant branches
  // need it, since their widgets may not be able to show what is stored.
  const bool touched = _touched.count(page_of(mode)) > 0;
  if (mode == TAB_APPS) {
    Json names = Json::array();
    for (const auto& [name, toggle] : _app_toggles) {
      if (toggle->isChecked()) names.push_back(to_std(name));
    }
    u[_slider_key("ch_app", i)] = names;
  } else if (mode == TAB_SYSTEM) {
    QString target;
    for (const auto& kv : _sys_btns) {
      if (kv.second->isChecked()) target = kv.first;
    }
    u[_slider_key("sys_target", i)] = to_std(target);
  } else if (mode == TAB_DEVICES) {
    // Order of preference: the device picked since opening, then a checked card, then the stored
    // id. value_or() matters when a pick was made and its category is no longer shown, as the
    // cards are gone but the choice stands.
    QString id = _selected_device_id.value_or(QString());
    if (!_selected_device_id) {
      for (const auto& kv : _dev_card_btns) {
        if (kv.second->isChecked()) id = kv.first;
      }
      // Not shown now (an input endpoint, one unplugged) is not the same as not wanted.
      if (id.isEmpty()) id = _stored("dev_device_id");
    }
    u[_slider_key("dev_device_id", i)] = to_std(id);
  } else if (mode == TAB_MIDI) {
    if (_midi_port) {
      const QString stored = _stored("midi_port");
      // An unplugged port is missing from the list and another one is shown in its place. Unless
      // the user chose a port, the stored name is written back; the shown one is taken when
      // nothing was stored.
      const QString port = !touched && !stored.isEmpty() ? stored : _midi_port->currentText();
      u[_slider_key("midi_port", i)] = to_std(port);
      u[_slider_key("midi_ch", i)] = _midi_ch->value() - 1;
      u[_slider_key("midi_cc", i)] = _midi_cc->value();
    }
  } else if (mode == TAB_HA) {
    // Before the lights have arrived there is no list, and the keys are left out rather than
    // written empty. An untouched list writes the stored ids back, so lights that Home Assistant
    // did not report this time are not lost.
    if (_ha_list) {
      Json ids = Json::array();
      if (touched) {
        for (int r = 0; r < _ha_list->count(); ++r) {
          if (_ha_list->item(r)->checkState() == Qt::Checked) ids.push_back(to_std(_ha_list->item(r)->text()));
        }
        // Lights without a row yet go by the stored choice. With 100 lights and 32 rows in, rows 0
        // to 31 are read from their check marks and lights 32 to 99 from _ha_stored.
        for (int r = _ha_list->count(); r < _ha_lights.size(); ++r) {
          if (_ha_stored.contains(_ha_lights[r])) ids.push_back(to_std(_ha_lights[r]));
        }
      } else {
        for (const QString& id : _load_ha_entity_list_static(_settings, i)) ids.push_back(to_std(id));
      }
      u[_slider_key("ha_entity", i)] = ids;
      u[_slider_key("ha_control", i)] = to_std(_ha_control->currentData().toString());
    }
  } else if (mode == TAB_DISCORD) {
    // Needs no finished page: without a pick the stored target is written back, also while Discord
    // is still connecting or cannot be reached.
    u[_slider_key("discord_user", i)] = to_std(_discord_target.value_or(_stored("discord_user")));
  } else if (ask_plugin) {
    // The plugin hands over its values under its own short names. If the lookup or the plugin
    // fails, the four common entries collected above are still returned and saved.
    PluginPtr plugin;
    run_contained([&] { plugin = PluginRegistry::instance().get_slider_plugin(mode); },
                  QStringLiteral("slider plugin lookup"));
    if (plugin) {
      QString pid;
      try {
        pid = plugin->plugin_id();
        const Json values = plugin->save_slider_config(i);
        if (values.is_object()) {
          for (auto it = values.begin(); it != values.end(); ++it) {
            // The plugin's id and the slider index keep the names apart: "gain" of a plugin "abc"
            // on slider 2 becomes "plugin_abc_gain_2".
            u["plugin_" + to_std(pid) + "_" + it.key() + "_" + std::to_string(i)] = it.value();
          }
        }
      } catch (...) {
        qWarning("Plugin '%s' save_slider_config failed", qUtf8Printable(pid));
      }
    }
  }
  return u;
}

bool SliderEditPanel::_save() {
  // Collected once, before the write, so a plugin is asked for its values a single time. They go
  // to the store in one call. When that fails the user is told, _on_done is not called and the
  // choices stay in the panel for another try.
  const Json updates = _collect();
  if (!_write_or_tell(this, QStringLiteral("The channel could not be saved"), [&] { _sl_set_many(updates); }))
    return false;
  // Comes last, after the write has succeeded; the panel's members are not used after the
  // callback.
  if (_on_done) _on_done();
  return true;
}

void SliderEditPanel::_cancel() {
  if (_on_cancel) _on_cancel();
}

}  // namespace ostrel
