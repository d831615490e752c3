// The Home page of the Widgets page: the five smart-home tiles of the deck, each an entity of
// Home Assistant with its own label, glyph and colour.
#include "core/json.h"
#include "core/log.h"
#include "core/off_gui.h"
#include "core/title_case.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "settings/settings_dialog.h"
#include "settings/widgets_page.h"
#include "ui/animated_combo_box.h"
#include "ui/elided_button.h"
#include "ui/legible.h"
#include "ui/palette.h"
#include "ui/slice_builder.h"

#include <QButtonGroup>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {


// Builds the settings key of one value of one slot: slot_key("name", 0) gives "widget_ha_name_0".
// The slot counts from 0 here, while the page and the dialog titles show it from 1. Every read and
// write of a slot goes through this function, so a changed pattern would lose the values users
// have already stored.
QString slot_key(const char* what, int slot) { return QStringLiteral("widget_ha_%1_%2").arg(QLatin1String(what)).arg(slot); }

// A Qt style sheet gradient, usable wherever a style sheet takes a colour. style_swatch puts it in
// place of a plain fill when the slot has no usable colour of its own.
const QString kRainbow = QStringLiteral(
    "qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #FF3B30, stop:0.25 #FFCC00, stop:0.5 #34C759, "
    "stop:0.75 #007AFF, stop:1 #BF5AF2)");

}  // namespace

// Pairs of the text shown and the letter stored. The combo box keeps the letter as item data and
// finds a stored choice by it, so entries can be reordered without breaking saved settings. "Auto"
// has to stay first, though: index 0 is the fallback for an unknown letter and the index
// _ha_clear_slot returns to.
const std::vector<std::pair<QString, QString>>& _ha_icon_choices() {
  static const std::vector<std::pair<QString, QString>> choices = {
      {QStringLiteral("Auto"), QString()},          {QStringLiteral("Lightbulb"), QStringLiteral("L")},
      {QStringLiteral("Plug"), QStringLiteral("S")}, {QStringLiteral("Fan"), QStringLiteral("F")},
      {QStringLiteral("Lock"), QStringLiteral("K")}, {QStringLiteral("Thermometer"), QStringLiteral("C")},
      {QStringLiteral("Media"), QStringLiteral("M")}, {QStringLiteral("Scene"), QStringLiteral("N")},
      {QStringLiteral("Cover"), QStringLiteral("V")}, {QStringLiteral("Circle"), QStringLiteral("?")},
  };
  return choices;
}

// The part of an entity id before its dot must be in this list, or _ha_load_entities leaves the
// entity out. The worker thread reads it as well, which is fine because C++ initialises a
// function's static once even across threads and nothing changes it afterwards.
const QStringList& _ha_allow_domains() {
  static const QStringList domains = {
      QStringLiteral("climate"), QStringLiteral("cover"),         QStringLiteral("fan"),
      QStringLiteral("group"),   QStringLiteral("humidifier"),    QStringLiteral("input_boolean"),
      QStringLiteral("light"),   QStringLiteral("lock"),          QStringLiteral("media_player"),
      QStringLiteral("remote"),  QStringLiteral("scene"),         QStringLiteral("switch"),
      QStringLiteral("vacuum"),  QStringLiteral("water_heater"),
  };
  return domains;
}

// Covers, scenes and the rest have no chip of their own: "All" and the search find them.
const std::vector<std::pair<QString, QStringList>>& _ha_chips() {
  // The position of a chip here is also its button id in the picker, which uses that id to index
  // this table again. An empty domain list means no filter, so the first entry has to be the one
  // that shows all entities: it is the chip checked when the dialog opens.
  static const std::vector<std::pair<QString, QStringList>> chips = {
      {QStringLiteral("All"), {}},
      {QStringLiteral("Lights"), {QStringLiteral("light")}},
      {QStringLiteral("Switches"), {QStringLiteral("switch"), QStringLiteral("input_boolean")}},
      {QStringLiteral("Fans"), {QStringLiteral("fan")}},
      {QStringLiteral("Climate"), {QStringLiteral("climate"), QStringLiteral("humidifier"), QStringLiteral("water_heater")}},
      {QStringLiteral("Locks"), {QStringLiteral("lock")}},
      {QStringLiteral("Media"), {QStringLiteral("media_player"), QStringLiteral("remote")}},
  };
  return chips;
}

// Makes a readable name out of an id when Home Assistant gave none: for "light.kitchen_lamp" the
// part "kitchen_lamp" goes to title_case_words. Without a dot indexOf returns -1 and the whole id
// is used.
QString _ha_fallback_name(const QString& entity_id) {
  const int dot = entity_id.indexOf(QLatin1Char('.'));
  return title_case_words(dot >= 0 ? entity_id.mid(dot + 1) : entity_id);
}

// --- Page ----------------------------------------------------------------------------------

QScrollArea* WidgetsPage::_build_wid_smarthome() {
  // The page is built in three steps: one card per slot filled from the settings, then the labels
  // of the entity buttons, then the refresh row and the hint. Entities are not fetched here, so
  // until a listing arrives a chosen slot shows a name made from its id.
  auto [w, lay] = page(QStringLiteral("widSmartHome"));
  lay->addWidget(_view._s5_section(QStringLiteral("Smart Home")));
  for (int i = 0; i < kSmartHomeSlots; ++i) {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("haSlotCard"));
    // Lets a card be told apart from its siblings, which share one object name.
    card->setProperty("slot", i);
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setFixedHeight(70);
    card->setStyleSheet(QStringLiteral("QFrame#haSlotCard { background: %1; border-radius: 10px; }").arg(S5_CARD));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(6);

    auto* number = new QLabel(QString::number(i + 1));
    number->setFixedWidth(18);
    number->setStyleSheet(QStringLiteral("color: %1; font-weight: bold; font-size: 16px; background: transparent;").arg(S5_ORANGE));
    row->addWidget(number);

    // Two lines beside the number: the entity with its glyph, colour and clear buttons, and
    // below it the custom name across the card's whole width, so that the field shows its
    // placeholder whole.
    auto* col = new QVBoxLayout;
    col->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    // The controls made below are kept in the slot, because style_swatch, _ha_update_slot_labels
    // and _ha_clear_slot reach them later by slot number.
    Slot& s = _slots[size_t(i)];
    // An entity's name is Home Assistant's, of any length: shortened with "…" and whole under
    // the pointer, it never widens the card.
    s.entity = new ElidedButton;
    // Beside its glyph, colour and clear buttons it gives way first in a narrow window.
    s.entity->set_least_letters(0);
    s.entity->setObjectName(QStringLiteral("haSlotEntity"));
    s.entity->setFixedHeight(24);
    s.entity->setCursor(Qt::PointingHandCursor);
    // Inside a dialog a push button is an auto-default button, so Enter in one of the name fields
    // could press it. That is switched off for the buttons of the card.
    s.entity->setAutoDefault(false);
    // The slot number is captured by value, as the loop variable is gone by the time of the click.
    connect(s.entity, &QPushButton::clicked, this, [this, i] { _ha_pick_entity(i); });
    top->addWidget(s.entity, 1);
    auto* name_row = new QHBoxLayout;
    name_row->setSpacing(4);
    auto* name_label = new QLabel(QStringLiteral("Name:"));
    name_label->setFixedWidth(36);
    name_label->setStyleSheet(QStringLiteral("color: %1; font-size: 10px; background: transparent;").arg(S5_DIM));
    name_row->addWidget(name_label);
    s.name = new QLineEdit;
    s.name->setObjectName(QStringLiteral("haSlotName"));
    s.name->setFixedHeight(22);
    s.name->setPlaceholderText(QStringLiteral("Custom name (optional)"));
    s.name->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: none; border-radius: 6px; "
                                         "font-size: 12px; padding: 0 6px; }")
                              .arg(S5_WHITE, S5_CARD2));
    QPalette dim = s.name->palette();
    dim.setColor(QPalette::PlaceholderText, QColor(S5_DIM));
    s.name->setPalette(dim);
    s.name->setText(_settings ? _settings->value(slot_key("name", i)).toString() : QString());
    // textEdited reports the user's typing and not setText or clear, so filling the field above
    // does not write the value back, and _ha_clear_slot can empty it without a second save.
    connect(s.name, &QLineEdit::textEdited, this, [this, i](const QString& text) { _ha_save_custom_name(i, text); });
    name_row->addWidget(s.name, 1);

    auto* glyph = new AnimatedComboBox;
    glyph->setObjectName(QStringLiteral("haSlotGlyph"));
    // At least 90 px, and as wide as its longest choice: "Thermometer" did not fit in 90.
    glyph->setMinimumWidth(90);
    glyph->setSizePolicy(QSizePolicy::Fixed, glyph->sizePolicy().verticalPolicy());
    _s5_combo_style(glyph);
    glyph->setStyleSheet(glyph->styleSheet() + QStringLiteral("QComboBox { font-size: 11px; }"));
    for (const auto& [item, letter] : _ha_icon_choices()) glyph->addItem(item, letter);
    const QString stored = _settings ? _settings->value(slot_key("icon", i)).toString() : QString();
    // A stored letter is looked up among the item data: "C" is found at index 5, Thermometer. With
    // nothing stored the lookup is skipped and Auto is taken, and a letter that is no longer
    // offered gives -1, which also ends at Auto.
    const int at = stored.isEmpty() ? 0 : glyph->findData(stored);
    glyph->setCurrentIndex(at >= 0 ? at : 0);
    // activated fires for a choice made by the user and not for setCurrentIndex, so neither the
    // line above nor _ha_clear_slot causes a save. The letter is stored rather than the index.
    connect(glyph, qOverload<int>(&QComboBox::activated), this,
            [this, i, glyph](int idx) { _ha_save_icon(i, glyph->itemData(idx).toString()); });
    s.glyph = glyph;
    top->addWidget(glyph);

    s.swatch = new QPushButton;
    s.swatch->setObjectName(QStringLiteral("haSlotSwatch"));
    s.swatch->setFixedSize(24, 24);
    s.swatch->setCursor(Qt::PointingHandCursor);
    s.swatch->setAutoDefault(false);
    connect(s.swatch, &QPushButton::clicked, this, [this, i] { _ha_pick_color(i); });
    top->addWidget(s.swatch);

    auto* clear = new QPushButton(QStringLiteral("✕"));
    clear->setObjectName(QStringLiteral("haSlotClear"));
    clear->setFixedSize(24, 24);
    clear->setCursor(Qt::PointingHandCursor);
    clear->setAutoDefault(false);
    clear->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; font-size: 14px; }"
                                        "QPushButton:hover { color: %2; }")
                             .arg(S5_DIM, S5_RED_TEXT()));
    connect(clear, &QPushButton::clicked, this, [this, i] { _ha_clear_slot(i); });
    top->addWidget(clear);
    col->addLayout(top);
    col->addLayout(name_row);
    row->addLayout(col, 1);

    lay->addWidget(card);
    // Needs s.swatch to be set, as style_swatch returns at once for a slot without its button.
    style_swatch(i);
  }
  // Set once the controls of all slots exist and before the call below, which does nothing while
  // the flag is false. The flag keeps a label update from reaching buttons that are not there yet.
  _slots_built = true;
  _ha_update_slot_labels();

  // The true marks a load the user asked for, so its progress and its result are written to the
  // note under the button.
  QPushButton* refresh = _view._s5_button(QStringLiteral("Refresh Entities from HA"), QStringLiteral("ghost"),
                                          [this] { _ha_load_entities(true); });
  refresh->setObjectName(QStringLiteral("haRefresh"));
  auto* refresh_box = _view._s5_compose({refresh});
  refresh_box->layout()->setContentsMargins(0, 6, 0, 0);
  // The stretch keeps the button at the left. It relies on _s5_compose laying its widgets out with
  // a QHBoxLayout, since the cast gives null for another kind of layout.
  qobject_cast<QHBoxLayout*>(refresh_box->layout())->addStretch(1);
  elide_when_narrow(refresh);
  lay->addWidget(refresh_box);
  _ha_refresh_note = _view._s5_note(QStringLiteral("haRefreshNote"));
  lay->addWidget(_ha_refresh_note);
  lay->addWidget(hint(QStringLiteral("Click 'Select entity' to browse HA entities. Set a custom short name for the "
                                     "device display. Long-press tiles on device for controls.")));
  lay->addStretch(1);
  // Home Assistant may be connected (or moved) on the Connections page after this page was
  // built: shown again, the page lists the entities of the server now set up.
  SettingsDialog::_s5_on_show(w, [this] {
    const QString url = _settings ? _settings->value(QStringLiteral("ha_url")).toString() : QString();
    // _ha_listed_url changes when a listing is taken over or the address is emptied, not when a
    // request fails. After a failed first load the two still differ, so the next showing tries
    // again, while a page whose server is already listed sends no new request.
    if (url != _ha_listed_url) _ha_load_entities();
  });
  return wrap(w);
}

// Paints the round colour button from the stored setting and not from an argument, so a caller has
// to store a new colour first, as _ha_set_color does.
void WidgetsPage::style_swatch(int slot) {
  QPushButton* sw = _slots[size_t(slot)].swatch;
  if (!sw) return;
  const QString text = _settings ? _settings->value(slot_key("color", slot)).toString() : QString();
  // The colour is stored as bare hex digits, so the "#" that QColor needs is added here: "FF9500"
  // becomes "#FF9500".
  const QColor c(QStringLiteral("#") + text);
  // Text that QColor cannot read is treated like no colour and shows the rainbow. A valid one goes
  // into the style sheet in QColor's own spelling, "#ff9500" for the example above, and not as it
  // was typed.
  const QString fill = (!text.isEmpty() && c.isValid()) ? c.name() : kRainbow;
  sw->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 12px; }").arg(fill));
  sw->setToolTip(text.isEmpty() ? QStringLiteral("Custom color") : QStringLiteral("#") + text);
}

// --- Entities ------------------------------------------------------------------------------

void WidgetsPage::_ha_load_entities(bool pressed) {
  // The note answers a press; a load of the page's own (at build) leaves it as it is.
  auto tell = [this, pressed](const QString& text, bool failure = true) {
    // The failure flag defaults to true, so the progress line and the final count pass false to be
    // shown as ordinary text.
    if (pressed) SettingsDialog::_s5_set_note(_ha_refresh_note, text, failure);
  };
  const QString url = _settings ? _settings->value(QStringLiteral("ha_url")).toString() : QString();
  // With no address there is nothing to ask, so the page goes back to its unlisted state.
  // Outstanding requests are dropped first: an answer from the former server must not fill the
  // list again after it was emptied. The labels then fall back to names made from the ids.
  if (url.isEmpty()) {
    _ha_entities_request.drop_all();
    _ha_listed_url.clear();
    _wid_ha_all_entities.clear();
    _ha_update_slot_labels();
    tell(QStringLiteral("Home Assistant is not set up: connect Smart Home on the Connections page first."));
    return;
  }
  tell(QStringLiteral("Loading entities from Home Assistant\u2026"), false);
  // The token read and the states request wait on the keyring and on Home Assistant (and
  // first on the client's lock, which the smart-home feed and the slider workers hold through
  // their own requests): they run off the window's thread, and only the latest answer counts.
  struct Listing {
    bool ok = false;      // false: the request failed (the list stays as it is)
    bool no_token = false;
    QString why;          // the request's failure
    std::vector<HaEntity> entities;
  };
  run_off_gui_latest<Listing>(
      this, &_ha_entities_request,
      [url] {
        Listing out;
        std::shared_ptr<HomeAssistantClient> client = _get_ha_client_for_url(url);
        // A missing token is an answer and not a failure: ok stays true, so the result handler
        // replaces the list with the empty one. A failed request sets ok back to false below and
        // the old list survives.
        out.ok = true;
        if (!client) {  // no token stored: the list empties
          out.no_token = true;
          return out;
        }
        std::shared_ptr<const std::vector<Json>> states;
        try {
          // The call reports its failure by filling why. An exception is turned into the same
          // signal in the handler below, so one test afterwards covers both.
          states = client->states(true, &out.why);
        } catch (...) {
          qDebug("smart-home entity list failed: %s", qPrintable(describe_exception(std::current_exception())));
          out.why = QStringLiteral("request failed");
        }
        // This test has to come before the loop: after an exception states is still null, and it
        // is the text in why that keeps it from being dereferenced.
        if (!out.why.isEmpty()) {
          out.ok = false;
          return out;
        }
        const QStringList& allowed = _ha_allow_domains();
        for (const Json& st : *states) {
          const QString id = json_text(st, "entity_id");
          // An entry without an id could not be stored in a slot or looked up later, so it is
          // skipped.
          if (id.isEmpty()) continue;
          const int dot = id.indexOf(QLatin1Char('.'));
          // For "light.kitchen" the domain is "light". An id without a dot gets an empty domain,
          // which is not in the allow list, so it drops out on the next line.
          const QString domain = dot >= 0 ? id.left(dot) : QString();
          if (!allowed.contains(domain)) continue;
          const Json* attrs = json_member(st, "attributes");
          // The fields go in as id, friendly name, state and domain. An entity without attributes
          // is kept with an empty friendly name, and the places that show it make a name from the
          // id instead.
          out.entities.push_back(
              {id, attrs ? json_text(*attrs, "friendly_name") : QString(), json_text(st, "state"), domain});
        }
        // Sorting by id gives the picker the same order after every load, whatever order the
        // server used, and sets entities of one domain next to each other because the id starts
        // with it.
        std::sort(out.entities.begin(), out.entities.end(),
                  [](const HaEntity& a, const HaEntity& b) { return a.entity_id < b.entity_id; });
        return out;
      },
      [this, tell, url](Listing r) {
        if (!r.ok) {
          tell(QStringLiteral("Could not load entities from Home Assistant: %1. The list stays as it was.").arg(r.why));
          return;
        }
        // This runs back on the window's thread, so the list can be replaced without a lock. The
        // labels are refreshed after it because they look their names up in this list.
        _wid_ha_all_entities = std::move(r.entities);
        // Without a token the server has not been listed: the next showing asks again.
        _ha_listed_url = r.no_token ? QString() : url;
        _ha_update_slot_labels();
        if (r.no_token) {
          tell(QStringLiteral("No Home Assistant token is stored: connect Smart Home on the Connections page first."));
        } else {
          const int n = int(_wid_ha_all_entities.size());
          tell(n == 1 ? QStringLiteral("Found 1 entity.") : QStringLiteral("Found %1 entities.").arg(n), false);
        }
      });
}

// Finds the name to show for a stored id by a linear search of the loaded list. An id that is not
// listed, because nothing is loaded yet or the entity has gone, still gets a readable name from
// its own text, and one without a dot is shown as it stands.
QString WidgetsPage::_ha_friendly_for_eid(const QString& entity_id) const {
  for (const HaEntity& e : _wid_ha_all_entities) {
    if (e.entity_id == entity_id) return e.friendly_name.isEmpty() ? _ha_fallback_name(entity_id) : e.friendly_name;
  }
  return entity_id.contains(QLatin1Char('.')) ? _ha_fallback_name(entity_id) : entity_id;
}

void WidgetsPage::_ha_update_slot_labels() {
  // Loads can finish at any time, so the call is harmless before the page has its buttons.
  if (!_slots_built) return;
  for (int i = 0; i < kSmartHomeSlots; ++i) {
    ElidedButton* b = _slots[size_t(i)].entity;
    const QString id = _settings ? _settings->value(slot_key("entity", i)).toString() : QString();
    const bool set = !id.isEmpty();
    // A chosen slot passes its raw id along with the name, so the exact entity stays known even
    // when two entities share a friendly name.
    b->set_full_text(set ? _ha_friendly_for_eid(id) : QStringLiteral("Select entity..."), set ? id : QString());
    b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; font-size: 12px; color: %1; background: %2; "
                                    "border: none; border-radius: 6px; padding: 0 8px; }")
                         .arg(set ? S5_WHITE : S5_DIM, S5_CARD2));
  }
}

void WidgetsPage::_ha_pick_entity(int slot) {
  // The dialog lives on the stack and exec below blocks until it closes. The lambdas may therefore
  // hold references to dlg and rows, and their connections use dlg as context, so they end with
  // it.
  QDialog dlg(dialog_parent());
  dlg.setObjectName(QStringLiteral("haEntityPicker"));
  dlg.setWindowTitle(QStringLiteral("Select Entity for Slot %1").arg(slot + 1));
  dlg.setFixedSize(380, 450);
  dlg.setStyleSheet(QStringLiteral("QDialog#haEntityPicker { background: %1; }").arg(CARD));
  auto* lay = new QVBoxLayout(&dlg);
  lay->setContentsMargins(10, 10, 10, 10);
  lay->setSpacing(6);

  auto* search = new QLineEdit;
  search->setObjectName(QStringLiteral("haPickerSearch"));
  search->setPlaceholderText(QStringLiteral("Search entities..."));
  search->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: none; border-radius: 8px; "
                                       "padding: 6px 10px; }")
                            .arg(WHITE, CARD2));
  lay->addWidget(search);

  auto* chip_row = new QHBoxLayout;
  chip_row->setSpacing(4);
  auto* chips = new QButtonGroup(&dlg);
  chips->setExclusive(true);
  int id = 0;
  for (const auto& [label, domains] : _ha_chips()) {
    (void)domains;
    auto* chip = new QPushButton(label);
    chip->setObjectName(QStringLiteral("haChip"));
    chip->setCheckable(true);
    chip->setAutoDefault(false);
    chip->setFixedHeight(26);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 13px; "
                                       "font-size: 10px; padding: 0 9px; }"
                                       "QPushButton:checked { color: %3; background: %4; }")
                            .arg(GRAY, CARD2, ON_ACCENT, ACCENT));
    // Ids are given in table order from 0, so the id of the checked chip can index _ha_chips
    // directly.
    chips->addButton(chip, id++);
    chip_row->addWidget(chip);
  }
  chip_row->addStretch(1);
  // Checked before the first fill, which reads the checked chip. idClicked answers clicks and not
  // setChecked, so this starts no fill of its own.
  chips->button(0)->setChecked(true);
  lay->addLayout(chip_row);

  auto* list = new QListWidget;
  list->setObjectName(QStringLiteral("haPickerList"));
  // Rows wrap within the list, never run past its side: an entity's name (Home Assistant's, of
  // any length) and the line that says why the list is empty read whole.
  list->setWordWrap(true);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setStyleSheet(QStringLiteral("QListWidget { background: %1; border: none; border-radius: 8px; outline: none; }"
                                     "QListWidget::item { color: %2; padding: 6px 10px; border-bottom: 1px solid %3; }"
                                     "QListWidget::item:hover { background: %4; }"
                                     "QListWidget::item:selected { background: %5; color: %6; }")
                          .arg(CARD2, WHITE, SEP, CARD, ACCENT, ON_ACCENT));
  lay->addWidget(list, 1);

  auto* select = new QPushButton(QStringLiteral("Select"));
  select->setObjectName(QStringLiteral("haPickerSelect"));
  select->setAutoDefault(false);
  select->setStyleSheet(QStringLiteral("QPushButton { color: %2; background: %1; border: none; border-radius: 8px; "
                                       "padding: 8px; }"
                                       "QPushButton:disabled { color: %4; background: %3; }")
                            .arg(ACCENT, ON_ACCENT, CARD2, _disabled_ink(CARD2)));
  lay->addWidget(select);

  // A home of many entities lists them a slice at a time (the first screenful at once).
  SliceBuilder rows;
  // Rebuilds the list from nothing for the current search text and chip. It runs once at opening
  // and again for each change of either, and goes through the same SliceBuilder every time, so one
  // object holds the state of the running build.
  const auto fill = [this, list, search, chips, &rows] {
    list->clear();
    const QString needle = search->text().trimmed().toLower();
    // checkedId returns -1 when no button is checked; the maximum turns that into 0, the chip
    // without a filter.
    const int chip = std::max(chips->checkedId(), 0);
    const QStringList domains = _ha_chips()[size_t(chip)].second;
    // The position is shared between the slices of one fill, and each fill makes its own. It is an
    // index and not an iterator, checked against the current size before each read, because a load
    // that finishes while the dialog is open replaces the entity list.
    auto at = std::make_shared<size_t>(0);
    // An empty list says why, in a row that cannot be chosen, once the whole list is read.
    const auto say_why = [this, list] {
      if (list->count() > 0) return;
      auto* why = new QListWidgetItem(_wid_ha_all_entities.empty()
                                          ? QStringLiteral("No entities loaded. Connect Smart Home on the Connections "
                                                           "page, then press Refresh Entities from HA.")
                                          : QStringLiteral("No entity matches."));
      // Without flags the row can be neither selected nor enabled, so it never becomes a choice.
      // It also carries no id, which can_select tests for.
      why->setFlags(Qt::NoItemFlags);
      why->setData(Qt::ForegroundRole, QColor(GRAY));
      list->addItem(why);
    };
    rows.start(
        [this, list, needle, domains, at] {
          // One call adds at most one row: it passes over entities that do not match until it
          // finds one that does and returns true, or reaches the end and returns false.
          while (*at < _wid_ha_all_entities.size()) {
            const HaEntity& e = _wid_ha_all_entities[(*at)++];
            if (!domains.isEmpty() && !domains.contains(e.domain)) continue;
            // The search text is already trimmed and in lower case. It may match the id or the
            // friendly name, so "kitchen" finds "light.kitchen" even when its friendly name is
            // "Ceiling".
            if (!needle.isEmpty() && !e.entity_id.toLower().contains(needle) && !e.friendly_name.toLower().contains(needle))
              continue;
            const QString name = e.friendly_name.isEmpty() ? _ha_fallback_name(e.entity_id) : e.friendly_name;
            // Both values go in with one arg call. With two chained calls a "%2" inside an
            // entity's name would be taken for the place of the state.
            auto* item = new QListWidgetItem(QStringLiteral("%1  (%2)").arg(name, e.state));
            item->setData(Qt::UserRole, e.entity_id);
            item->setToolTip(e.entity_id);
            list->addItem(item);
            return true;
          }
          return false;
        },
        say_why, 32);
  };
  fill();
  connect(search, &QLineEdit::textChanged, &dlg, fill);
  connect(chips, &QButtonGroup::idClicked, &dlg, fill);

  const auto choose = [this, slot, &dlg](QListWidgetItem* item) {
    if (!item) return;
    // The order matters: the label update reads the id back from the settings, so it has to be
    // stored by then. The timer is started rather than the feed restarted directly, so several
    // edits in a row lead to one restart.
    store(slot_key("entity", slot), item->data(Qt::UserRole).toString());
    _ha_update_slot_labels();
    _wid_ha_debounce->start(kSmartHomeMs);
    dlg.accept();
  };
  connect(list, &QListWidget::itemDoubleClicked, &dlg, choose);
  // The row is read at the moment of the click, as the current item changes while the dialog is
  // open.
  connect(select, &QPushButton::clicked, &dlg, [list, choose] { choose(list->currentItem()); });
  // Select chooses the current entity: with none it rests rather than do nothing.
  auto can_select = [list, select] {
    QListWidgetItem* item = list->currentItem();
    select->setEnabled(item && !item->data(Qt::UserRole).toString().isEmpty());
    select->setToolTip(select->isEnabled() ? QString() : QStringLiteral("Pick an entity in the list first."));
  };
  connect(list, &QListWidget::currentItemChanged, &dlg, can_select);
  connect(list, &QListWidget::itemChanged, &dlg, can_select);
  // The signals above report changes, so the button's first state has to be set by hand before the
  // dialog opens.
  can_select();
  dlg.exec();
}

// --- Slot edits ----------------------------------------------------------------------------

void WidgetsPage::_ha_save_custom_name(int slot, const QString& text) {
  // Spaces at the ends are dropped from the stored value but stay in the field, so a space typed
  // between two words does not disappear under the cursor.
  store(slot_key("name", slot), text.trimmed());
  _wid_ha_debounce->start(kSmartHomeMs);
}

// The letter comes from the item data of the combo box. The setting is written at once, and
// restarting the timer puts off the feed's restart until the edits pause.
void WidgetsPage::_ha_save_icon(int slot, const QString& letter) {
  store(slot_key("icon", slot), letter);
  _wid_ha_debounce->start(kSmartHomeMs);
}

// The common end of a preset, the Apply button and clearing a slot. An empty hex removes the
// slot's own colour. The cast gives null for a null dialog, so _ha_clear_slot can pass nullptr and
// nothing is closed.
void WidgetsPage::_ha_set_color(int slot, const QString& hex, QWidget* dialog) {
  store(slot_key("color", slot), hex);
  style_swatch(slot);
  _wid_ha_debounce->start(kSmartHomeMs);
  if (auto* d = qobject_cast<QDialog*>(dialog)) d->accept();
}

void WidgetsPage::_ha_pick_color(int slot) {
  QDialog dlg(dialog_parent());
  dlg.setObjectName(QStringLiteral("haColorPicker"));
  dlg.setWindowTitle(QStringLiteral("Tile Color — Slot %1").arg(slot + 1));
  dlg.setFixedSize(260, 180);
  dlg.setStyleSheet(QStringLiteral("QDialog#haColorPicker { background: %1; }").arg(CARD));
  auto* lay = new QVBoxLayout(&dlg);
  lay->setContentsMargins(12, 12, 12, 12);
  lay->setSpacing(8);
  auto* caption = new QLabel(QStringLiteral("Choose a tile accent color:"));
  caption->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(WHITE));
  lay->addWidget(caption);

  static const std::vector<std::pair<QString, QString>> presets = {
      {QStringLiteral("Amber"), QStringLiteral("FFCC00")},  {QStringLiteral("Green"), QStringLiteral("34C759")},
      {QStringLiteral("Blue"), QStringLiteral("007AFF")},   {QStringLiteral("Red"), QStringLiteral("FF3B30")},
      {QStringLiteral("Purple"), QStringLiteral("BF5AF2")}, {QStringLiteral("Teal"), QStringLiteral("64D2FF")},
      {QStringLiteral("Orange"), QStringLiteral("FF9500")}, {QStringLiteral("Pink"), QStringLiteral("FF2D55")},
      {QStringLiteral("Auto"), QString()},
  };
  auto* grid = new QGridLayout;
  grid->setSpacing(6);
  for (size_t k = 0; k < presets.size(); ++k) {
    const auto& [name, value] = presets[k];
    auto* b = new QPushButton(value.isEmpty() ? QStringLiteral("Auto") : QString());
    b->setObjectName(QStringLiteral("haColorPreset"));
    b->setProperty("value", value);
    b->setFixedSize(32, 32);
    b->setToolTip(name);
    b->setAutoDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(value.isEmpty()
                         ? QStringLiteral("QPushButton { background: %1; color: %2; font-size: 9px; border: none; "
                                          "border-radius: 16px; }")
                               .arg(CARD2, GRAY)
                         : QStringLiteral("QPushButton { background: #%1; border: none; border-radius: 16px; }").arg(value));
    // A copy under a plain name, because C++17 does not let a lambda capture a structured binding.
    const QString v = value;
    connect(b, &QPushButton::clicked, &dlg, [this, slot, v, &dlg] { _ha_set_color(slot, v, &dlg); });
    // Five buttons to a row: the eighth preset, k = 7, lands in row 1, column 2.
    grid->addWidget(b, int(k / 5), int(k % 5));
  }
  lay->addLayout(grid);

  auto* row = new QHBoxLayout;
  auto* hash = new QLabel(QStringLiteral("#"));
  hash->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; background: transparent;").arg(GRAY));
  row->addWidget(hash);
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("haColorHex"));
  // Six characters are the digits of RRGGBB; the "#" is the label beside the field and not part of
  // the value.
  field->setMaxLength(6);
  field->setPlaceholderText(QStringLiteral("Custom hex (e.g. FF9500)"));
  field->setText(_settings ? _settings->value(slot_key("color", slot)).toString() : QString());
  field->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: none; border-radius: 6px; "
                                      "padding: 4px 6px; }")
                           .arg(WHITE, CARD2));
  row->addWidget(field, 1);
  auto* apply = new QPushButton(QStringLiteral("Apply"));
  apply->setObjectName(QStringLiteral("haColorApply"));
  apply->setFixedWidth(50);
  apply->setAutoDefault(false);
  apply->setStyleSheet(QStringLiteral("QPushButton { color: %2; background: %1; border: none; border-radius: 6px; "
                                      "padding: 4px; }")
                           .arg(ACCENT, ON_ACCENT));
  connect(apply, &QPushButton::clicked, &dlg,
          [this, slot, field, &dlg] { _ha_set_color(slot, field->text().trimmed().toUpper(), &dlg); });
  row->addWidget(apply);
  lay->addLayout(row);
  dlg.exec();
}

// Empties the four stored values first and then brings the controls in line, since the label and
// the swatch are drawn from the settings. Changing the field and the combo box from code does not
// trigger their save handlers. The last call restyles the swatch and starts the timer for the
// whole slot.
void WidgetsPage::_ha_clear_slot(int slot) {
  for (const char* what : {"entity", "name", "icon", "color"}) store(slot_key(what, slot), QString());
  Slot& s = _slots[size_t(slot)];
  if (s.name) s.name->clear();
  if (s.glyph) s.glyph->setCurrentIndex(0);
  _ha_update_slot_labels();
  _ha_set_color(slot, QString(), nullptr);
}

// Runs when the debounce timer ends. The feed is restarted only while this widget is the active
// one; otherwise the edits simply stay in the settings.
void WidgetsPage::_refresh_smarthome() {
  if (active_widget() == QLatin1String("SMARTHOME") && _hooks.restart_widget_feed)
    _hooks.restart_widget_feed(QStringLiteral("SMARTHOME"));
}

}  // namespace ostrel
