/*
 * Edits one macro: its name and colour, its list of steps, and one step at a time in an editor
 * below the list. Steps live in _steps, a new one in _pending_step until it is added; field
 * handlers write through _upd, where row -1 means the new one. List changes end in _refresh_list,
 * which redraws the rows and can rebuild the editor. Each rebuild raises _editor_generation, so
 * late answers meant for an older editor are dropped. _save gathers widgets and steps into _data
 * for the config manager, after a warning if a step would be lost or none exists.
 */
#include "mixer/macro_builder_panel.h"

#include "ui/painted_surfaces.h"

#include "core/log.h"
#include "core/settings.h"
#include "macros/macro_recorder.h"
#include "macros/macro_runner.h"
#include "macros/macro_vocabulary.h"
#include "macros/recording_overlay.h"
#include "macros/screen_position_picker.h"
#include "macros/test_run_overlay.h"
#include "mixer/editor_common.h"
#include "mixer/macro_builder_internal.h"
#include "mixer/macro_step_text.h"
#include "ui/animated_combo_box.h"
#include "ui/legible.h"
#include "ui/column_grid.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/standard_dialogs.h"

#include <QDebug>
#include <QColor>
#include <QComboBox>
#include <QFontInfo>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel {

// The first entry is the default: a new macro starts with its value, and the combo falls back to
// index 0 when a macro's colour is empty. Changing it means changing the same literal in the
// constructor and in _build_ui.
const std::vector<std::pair<QString, QString>> MacroBuilderPanel::COLORS = {
    {QStringLiteral("Accent"), QStringLiteral("#ff4d14")},  {QStringLiteral("Green"), QStringLiteral("#30d158")},
    {QStringLiteral("Orange"), QStringLiteral("#ff9f0a")}, {QStringLiteral("Red"), QStringLiteral("#ff453a")},
    {QStringLiteral("Purple"), QStringLiteral("#bf5af2")},
};

namespace builder_detail {

// One guard serves all the fields and lives until the process ends, so no field has to own it.
// Strong focus replaces Qt's wheel focus for a reason: otherwise a wheel turn would itself give
// the field focus, and eventFilter would then let the turns through.
void WheelGuard::install(QWidget* w) {
  static WheelGuard guard;
  w->setFocusPolicy(Qt::StrongFocus);
  w->installEventFilter(&guard);
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
  // Scrolling the editor over a field must not change the field unless the user is in it.
  if (event->type() == QEvent::Wheel) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && !w->hasFocus()) {
      // Ignoring the event lets Qt offer it to the parent, so the editor scrolls, while returning
      // true keeps the field from handling it. Both are needed: one alone would either change the
      // value or swallow the turn.
      event->ignore();
      return true;
    }
  }
  return false;
}

QString editor_content_qss() {
  return QStringLiteral(
             "QWidget#builderEditor { background: transparent; }\n"
             "QLineEdit { background: %1; color: %2; border: none; border-radius: 10px; padding: 0px 12px; "
             "font-size: 13px; min-height: 38px; }\n"
             "QLineEdit:focus { border: 1px solid %3; }\n"
             "QSpinBox { min-height: 24px; }\n"
             "QCheckBox { color: %2; background: transparent; spacing: 8px; }\n"
             "QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px; border: 1px solid %4; "
             "background: %1; }\n"
             "QCheckBox::indicator:checked { background: %3; border-color: %3; }\n"
             "QLabel { background: transparent; }\n")
      .arg(CARD2, WHITE, ACCENT, GRAY);
}

QString mono_family() {
  QFont f(QStringLiteral("Consolas"));
  // Qt replaces a missing font silently, so the family asked for proves nothing; QFontInfo tells
  // which one was really matched.
  if (QFontInfo(f).family() == QLatin1String("Consolas")) return f.family();
  return MONO();
}

QPushButton* side_button(const QString& text, int width, int height) {
  auto* b = new QPushButton(text);
  b->setFixedSize(width, height);
  b->setCursor(Qt::PointingHandCursor);
  b->setAutoDefault(false);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                                  "font-size: 13px; }\n"
                                  "QPushButton:hover { color: %3; }\n"
                                  "QPushButton:disabled { color: %4; }")
                       .arg(CARD2, WHITE, ACCENT_TEXT, _disabled_ink(CARD2)));
  return b;
}

QLineEdit* line_field(const QString& text, const QString& placeholder) {
  auto* l = new QLineEdit(text);
  l->setPlaceholderText(placeholder);
  return l;
}

}  // namespace builder_detail

QString _builder_scrollbar_qss() {
  const QColor c(WHITE);
  // The handle is the text colour at 35 percent opacity, so it follows the theme: a WHITE of
  // #ffffff gives rgba(255, 255, 255, 0.35).
  const QString handle = QStringLiteral("rgba(%1, %2, %3, 0.35)").arg(c.red()).arg(c.green()).arg(c.blue());
  return QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 5px; margin: 2px 0px; }\n"
             "QScrollBar::handle:vertical { background: %1; border-radius: 2px; min-height: 24px; }\n"
             "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }\n"
             "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }\n")
      .arg(handle);
}

using namespace builder_detail;

namespace {

// A step type's icon in the theme's text colour, and in the background colour on the selected
// row, whose highlight is the text colour: a glyph in one colour would vanish there.
QIcon list_icon(const QString& name) {
  static std::map<QString, QIcon> cache;
  // Both colours are part of the key, so after a theme change the same name makes a new icon
  // instead of finding one in the old colours.
  const QString key = name + QLatin1Char('|') + WHITE + QLatin1Char('|') + BG;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  QIcon icon;
  for (int side : {16, 32}) {
    icon.addPixmap(_fa(name, WHITE).pixmap(side, side), QIcon::Normal);
    icon.addPixmap(_fa(name, BG).pixmap(side, side), QIcon::Selected);
  }
  // The check comes before the insertion, so the new icon is not swept out with the rest. Icons
  // are returned by value and share their data, so clearing takes nothing away from rows that
  // still show one.
  if (cache.size() > 256) cache.clear();
  return cache.emplace(key, icon).first->second;
}

}  // namespace

// Takes over an existing record, or starts a blank one when there is none or it is not an object.
// The steps are copied into _steps, where the editing happens, while _data keeps the record's
// other fields so that _save can write them back.
MacroBuilderPanel::MacroBuilderPanel(std::optional<MacroRecord> macro_data, MacroConfigManager* config_mgr,
                                     std::function<void()> done, std::function<void()> cancel, QWidget* parent)
    : QWidget(parent), on_done(std::move(done)), on_cancel(std::move(cancel)), _config_mgr(config_mgr) {
  if (macro_data && macro_data->is_object()) {
    _data = std::move(*macro_data);
  } else {
    _data = Json::object();
    _data["name"] = "";
    _data["color"] = "#ff4d14";
    _data["steps"] = Json::array();
  }
  if (const Json* steps = json_member(_data, "steps"); steps && steps->is_array()) {
    for (const auto& s : *steps) _steps.push_back(s);
  }
  _record_start_timer = new QTimer(this);
  _record_start_timer->setSingleShot(true);
  _build_ui();
  // The starting state is read from the widgets, not from the record, so this must come after
  // _build_ui(). A record whose name has spaces round it or whose colour is empty therefore does
  // not count as changed merely for being opened.
  _opened_state = _edited_state();
}

Json MacroBuilderPanel::_edited_state() const {
  Json state = Json::object();
  state["name"] = to_std(_name_edit->text().trimmed());
  state["color"] = to_std(_color_combo->currentData().toString());
  Json steps = Json::array();
  for (const auto& s : _steps) steps.push_back(s);
  state["steps"] = std::move(steps);
  return state;
}

bool MacroBuilderPanel::has_unsaved_changes() const {
  // A step being set up counts as a change even with all its fields at their defaults, since
  // closing would lose it.
  return _pending_step.has_value() || _edited_state() != _opened_state;
}

void MacroBuilderPanel::_build_ui() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 12, 16, 14);
  root->setSpacing(10);

  // 1. Name and colour.
  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  _name_edit = new QLineEdit(json_text(_data, "name"));
  _name_edit->setPlaceholderText(QStringLiteral("Macro name"));
  _name_edit->setFixedHeight(38);
  _name_edit->setFont(QFont(S5_DISP(), 11));
  _name_edit->setStyleSheet(_s5p_input_ss());
  top->addWidget(_name_edit, 1);
  _color_combo = new AnimatedComboBox;
  _color_combo->setFixedHeight(38);
  _color_combo->setMinimumWidth(96);
  _color_combo->setStyleSheet(_EDITOR_COMBO_STYLE());
  const QString stored = json_string(_data, "color", QStringLiteral("#ff4d14"));
  int chosen = -1;
  // Each entry shows the colour it stores beside its name.
  auto swatch = [](const QString& colour) {
    QPixmap pm(12, 12);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(colour));
    // The half-pixel inset leaves room for the smoothed edge: the circle spans 0.5 to 11.5 in a 12
    // pixel picture.
    p.drawEllipse(QRectF(0.5, 0.5, 11, 11));
    return QIcon(pm);
  };
  for (const auto& [label, value] : COLORS) {
    _color_combo->addItem(swatch(value), label, value);
    // Case is ignored, so a stored #FF9F0A finds Orange. The test on chosen keeps the first match.
    if (chosen < 0 && value.compare(stored, Qt::CaseInsensitive) == 0) chosen = _color_combo->count() - 1;
  }
  if (chosen < 0 && !stored.isEmpty()) {
    // A colour of the macro's own (set elsewhere) is kept, not silently replaced on save.
    _color_combo->addItem(swatch(stored), stored, stored);
    chosen = _color_combo->count() - 1;
  }
  // A stored #123456 has become the sixth entry by now, at index 5. An empty colour matches
  // nothing and adds nothing, so chosen is still -1 and max() picks index 0.
  _color_combo->setCurrentIndex(std::max(chosen, 0));
  _style_combo_view(_color_combo);
  WheelGuard::install(_color_combo);
  top->addWidget(_color_combo);
  root->addLayout(top);

  // 2. Record and test run.
  auto* tools = new QHBoxLayout;
  tools->setSpacing(8);
  auto tool_btn = [](const QString& text, const QString& icon, const QString& color, bool outline) {
    auto* b = new QPushButton(text);
    QFont f(S5_DISP(), 10);
    f.setWeight(QFont::DemiBold);
    b->setFont(f);
    b->setIcon(_fa(icon, color));
    b->setIconSize(QSize(10, 10));
    b->setFixedHeight(34);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: %3; border-radius: 8px; "
                                    "padding: 0px 12px; }\n"
                                    "QPushButton:hover { background: #2a2a30; }")
                         .arg(S5_CARD2, S5_WHITE,
                              outline ? QStringLiteral("1px solid %1").arg(color) : QStringLiteral("none")));
    return b;
  };
  _record_btn = tool_btn(QStringLiteral("RECORD"), QStringLiteral("fa5s.circle"), S5_RED, false);
  _test_btn = tool_btn(QStringLiteral("TEST RUN"), QStringLiteral("fa5s.play"), S5_GREEN, true);
  connect(_record_btn, &QPushButton::clicked, this, [this] { _start_recording(); });
  connect(_test_btn, &QPushButton::clicked, this, [this] { _test_macro(); });
  tools->addWidget(_record_btn, 1);
  tools->addWidget(_test_btn, 1);
  root->addLayout(tools);

  // 3. Steps.
  _steps_section = new QWidget;
  auto* steps = new QVBoxLayout(_steps_section);
  steps->setContentsMargins(0, 0, 0, 0);
  steps->setSpacing(8);
  steps->addWidget(_s5p_label(QStringLiteral("STEPS")));
  _list = new QListWidget;
  _list->setMinimumHeight(96);
  _list->setIconSize(QSize(16, 16));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setStyleSheet(
      QStringLiteral("QListWidget { background: %1; color: %2; border: none; border-radius: 10px; padding: 4px; "
                     "font-size: 12px; outline: none; }\n"
                     "QListWidget::item { padding: 8px 10px; border-radius: 8px; }\n"
                     "QListWidget::item:hover { background: %3; }\n"
                     "QListWidget::item:selected { background: %2; color: %4; }\n")
          .arg(CARD2, WHITE, SEP, BG) +
      _builder_scrollbar_qss());
  connect(_list, &QListWidget::currentRowChanged, this, [this](int row) {
    // Row -1 is what the list reports when its selection is cleared; it must not reach
    // _select_row, which would throw away the pending step.
    if (row >= 0) _select_row(row);
  });
  steps->addWidget(_list, 1);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(6);
  auto square = [](const QString& icon, const QString& color) {
    auto* b = new QPushButton;
    b->setIcon(_fa(icon, color));
    b->setIconSize(QSize(13, 13));
    b->setFixedSize(32, 30);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 8px; }\n"
                                    "QPushButton:hover { background: #2a2a30; }")
                         .arg(S5_CARD2));
    return b;
  };
  _up_btn = square(QStringLiteral("fa5s.chevron-up"), S5_WHITE);
  _down_btn = square(QStringLiteral("fa5s.chevron-down"), S5_WHITE);
  _dup_btn = square(QStringLiteral("fa5s.copy"), S5_WHITE);
  _del_btn = square(QStringLiteral("fa5s.trash"), S5_RED);
  _up_btn->setToolTip(QStringLiteral("Move up"));
  _down_btn->setToolTip(QStringLiteral("Move down"));
  _dup_btn->setToolTip(QStringLiteral("Duplicate"));
  _del_btn->setToolTip(QStringLiteral("Delete"));
  connect(_up_btn, &QPushButton::clicked, this, [this] { _move_up(); });
  connect(_down_btn, &QPushButton::clicked, this, [this] { _move_down(); });
  connect(_dup_btn, &QPushButton::clicked, this, [this] { _duplicate_step(); });
  connect(_del_btn, &QPushButton::clicked, this, [this] { _delete_step(); });
  for (auto* b : {_up_btn, _down_btn, _dup_btn, _del_btn}) actions->addWidget(b);
  actions->addStretch();
  _add_btn = _s5p_btn(QStringLiteral("+ Add Step"), QStringLiteral("pri"), [this] { _show_type_picker(); }, 30);
  actions->addWidget(_add_btn);
  steps->addLayout(actions);
  root->addWidget(_steps_section);

  // 4. The editor area.
  _editor_scroll = new QScrollArea;
  _editor_scroll->setWidgetResizable(true);
  _editor_scroll->setFrameShape(QFrame::NoFrame);
  _editor_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _editor_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }\n") +
                                _builder_scrollbar_qss());
  _editor_scroll->viewport()->setAutoFillBackground(false);
  root->addWidget(_editor_scroll, 2);
  _set_placeholder(QStringLiteral("Add a step or pick one above to edit it."), 11);

  // 5. Footer.
  auto* footer = new QHBoxLayout;
  footer->setSpacing(8);
  _cancel_btn = _s5p_btn(QStringLiteral("Cancel"), QStringLiteral("ghost"), [this] { _cancel(); });
  footer->addWidget(_cancel_btn);
  footer->addStretch();
  _save_btn = _s5p_btn(QStringLiteral("Save Macro"), QStringLiteral("pri"), [this] { _save(); });
  _save_btn->setFixedWidth(140);
  footer->addWidget(_save_btn);
  _save_note = new QLabel;
  _save_note->setObjectName(QStringLiteral("builderSaveNote"));
  _save_note->setTextFormat(Qt::PlainText);
  _save_note->setWordWrap(true);
  _save_note->setFont(QFont(S5_DISP(), 10));
  _save_note->setStyleSheet(
      QStringLiteral("color: %1; background: transparent;").arg(_legible_on_glass(ORANGE)));
  _save_note->hide();
  root->addWidget(_save_note);
  root->addLayout(footer);

  // This comes last because _refresh_list needs the list and looks at the save note. The editor is
  // not rebuilt, so the placeholder set above stays until a step is picked.
  _refresh_list(false);
}

MacroBuilderPanel::~MacroBuilderPanel() {
  // No thread of this builder may outlive it, and no overlay may stay on screen.
  _record_start_timer->stop();
  if (_recorder) {
    // Stop, wait, then free: the wait makes sure the recorder's thread has ended before reset()
    // deletes the object it runs in.
    _recorder->stop_recording();
    _recorder->wait();
    _recorder.reset();
  }
  _finish_recording_ui(false);
  if (_runner) {
    // The builder is going: the step in progress is cut short (its waits, its web request or
    // service exchange), and the thread is joined elsewhere, never here: closing returns at once.
    _runner->disconnect(this);
    _runner->stop_now();
    _hand_off_thread(std::move(_runner));
  }
  if (_test_overlay) {
    _test_overlay->stop_display();
    _test_overlay.reset();
  }
  if (_picker) {
    _picker->stop();
    _picker->wait();
    _picker.reset();
    // The window was hidden for the pick: it comes back once this builder is gone.
    if (!QCoreApplication::closingDown()) {
      // The application object is the context, not this panel, since a call bound to the panel
      // would be dropped with it. The window is copied into w and tested when the timer fires, as
      // it may have gone in the meantime.
      QTimer::singleShot(0, QCoreApplication::instance(), [w = _picker_window] {
        if (w) w->show();
      });
    }
  }
}

// ---- Field updates ------------------------------------------------------------------------

Json* MacroBuilderPanel::_step_at(int row) {
  // Row -1 is the step not yet added, or null without one; any other row outside _steps gives null
  // as well. The pointer can go stale as soon as _steps grows, shrinks or is reordered, so use it
  // at once and do not keep it.
  if (row == -1) return _pending_step ? &*_pending_step : nullptr;
  if (row >= 0 && row < static_cast<int>(_steps.size())) return &_steps[static_cast<size_t>(row)];
  return nullptr;
}

void MacroBuilderPanel::_upd(int row, const QString& key, const Json& value) {
  // A write to a row without a step does nothing. The key is created when the step does not have
  // it yet and replaced when it does.
  if (Json* step = _step_at(row)) (*step)[to_std(key)] = value;
}

void MacroBuilderPanel::_upd_refresh(int row, const QString& key, const Json& value) {
  _upd(row, key, value);
  // A pending step has no row in the list, so there is nothing to redraw for -1. The editor is not
  // rebuilt, because that would delete the field the user is typing in.
  if (row >= 0) _refresh_list(false);
}

QLabel* MacroBuilderPanel::_lbl(const QString& text) const {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);  // also a plugin step's captions
  l->setFont(QFont(FONT(), 11));
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
  return l;
}

QLabel* MacroBuilderPanel::_hint(const QString& text) const {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(QFont(FONT(), 10));
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
  return l;
}

void MacroBuilderPanel::_browse(QLineEdit* edit, int row) {
  const QString path = _choose_open_file(this, QStringLiteral("Select Application"),
                                                    QStringLiteral("Executables (*.exe *.bat *.cmd *.lnk);;All Files (*)"));
  if (path.isEmpty()) return;
  if (edit) {
    // Without the blocker the field's own handler would store the path too, and the list would be
    // redrawn twice. It ends with this block, so later typing is reported again.
    QSignalBlocker quiet(edit);
    edit->setText(path);
  }
  _upd_refresh(row, QStringLiteral("path"), to_std(path));
}

// ---- The step list ------------------------------------------------------------------------

void MacroBuilderPanel::_refresh_list(bool rebuild_editor) {
  _update_save_note();
  std::map<QString, QString> icons;
  for (const auto& t : _all_macro_step_types()) icons.emplace(t.type, t.icon);
  {
    // The calls below move the list's current row. Unblocked, that would run _select_row, which
    // drops the pending step and rebuilds the editor in the middle of typing.
    QSignalBlocker quiet(_list);
    const int count = static_cast<int>(_steps.size());
    // Same number of rows: the texts and icons change in place, so the list keeps its scroll
    // position while an editor redraws it on every keystroke.
    if (_list->count() != count) _list->clear();
    for (int i = 0; i < count; ++i) {
      const Json& step = _steps[static_cast<size_t>(i)];
      const QString text = QStringLiteral("  %1.  %2").arg(i + 1).arg(_describe_step(step));
      auto it = icons.find(json_text(step, "type"));
      const QIcon icon = list_icon(it == icons.end() ? QStringLiteral("fa5s.question") : it->second);
      QListWidgetItem* item = _list->item(i);
      if (!item) {
        item = new QListWidgetItem(icon, text);
        _list->addItem(item);
      } else {
        if (item->text() != text) item->setText(text);
        item->setIcon(icon);
      }
      // A narrow panel shortens a long row with "…": its whole text under the pointer.
      const QString whole = text.trimmed();
      if (item->toolTip() != whole) item->setToolTip(whole);
    }
    if (_selected_step >= 0 && _selected_step < count) {
      _list->setCurrentRow(_selected_step);
    } else {
      _list->setCurrentRow(-1);
      _list->clearSelection();
    }
  }
  // With _selected_step at -1 the rebuild shows the pending step when there is one and the
  // placeholder otherwise.
  if (rebuild_editor) _build_editor(_selected_step);
}

void MacroBuilderPanel::_select_row(int row) {
  // Picking a row gives up a step that was not added. A selected row and a pending step must not
  // exist together: row -1 is how the pending one is addressed, so _begin_add_step clears the
  // selection in turn.
  _pending_step.reset();
  _selected_step = row;
  _build_editor(row);
}

void MacroBuilderPanel::_move_up() {
  const int i = _selected_step;
  // Covers no selection (-1) and the first row, which has nothing above it. With row 2 selected,
  // steps 2 and 1 change places and the selection follows the step to row 1.
  if (i <= 0 || i >= static_cast<int>(_steps.size())) return;
  std::swap(_steps[static_cast<size_t>(i)], _steps[static_cast<size_t>(i - 1)]);
  _selected_step = i - 1;
  _refresh_list(true);
}

void MacroBuilderPanel::_move_down() {
  const int i = _selected_step;
  // The last row has nothing below it: with 4 steps the highest row that may move is 2.
  if (i < 0 || i >= static_cast<int>(_steps.size()) - 1) return;
  std::swap(_steps[static_cast<size_t>(i)], _steps[static_cast<size_t>(i + 1)]);
  _selected_step = i + 1;
  _refresh_list(true);
}

void MacroBuilderPanel::_duplicate_step() {
  const int i = _selected_step;
  if (i < 0 || i >= static_cast<int>(_steps.size())) return;
  // Copied first, because inserting can move the vector's storage and a reference into it would
  // dangle. The copy lands right below the original and becomes the selected step.
  const Json copy = _steps[static_cast<size_t>(i)];
  _steps.insert(_steps.begin() + i + 1, copy);
  _selected_step = i + 1;
  _refresh_list(true);
}

void MacroBuilderPanel::_delete_step() {
  const int i = _selected_step;
  if (i < 0 || i >= static_cast<int>(_steps.size())) return;
  _steps.erase(_steps.begin() + i);
  const int count = static_cast<int>(_steps.size());
  // The selection stays at the same row, which now holds the next step, and moves up only at the
  // end: deleting row 2 of 3 leaves 2 steps and selects min(2, 1) = 1. Deleting the only step
  // gives -1.
  _selected_step = count == 0 ? -1 : std::min(i, count - 1);
  _refresh_list(true);
}

// ---- Adding a step ------------------------------------------------------------------------

void MacroBuilderPanel::_show_type_picker() {
  // Hidden while the picker is open; cancelling and choosing a type both show the steps again.
  _steps_section->hide();
  _fresh_editor_area();
  auto* head = new QHBoxLayout;
  head->addWidget(_s5p_label(QStringLiteral("Choose a step type")));
  head->addStretch();
  auto* cancel = new QPushButton(QStringLiteral("CANCEL"));
  cancel->setObjectName(QStringLiteral("pickerCancel"));
  cancel->setFont(QFont(S5_MONO(), 8));
  cancel->setCursor(Qt::PointingHandCursor);
  cancel->setAutoDefault(false);
  cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; }\n"
                                       "QPushButton:hover { color: %2; }")
                            .arg(_legible_on_glass(S5_DIM), WHITE));
  connect(cancel, &QPushButton::clicked, this, [this] { _hide_type_picker(); });
  head->addWidget(cancel);
  _editor_layout->addLayout(head);
  // Two columns where the panel gives both their whole names, one where it is narrower.
  auto* grid = new ColumnGrid(2, 8);
  grid->setObjectName(QStringLiteral("stepKinds"));
  for (const auto& t : _all_macro_step_types()) {
    auto* b = new QPushButton(QStringLiteral("  ") + t.label);
    b->setProperty("step_type", t.type);
    b->setIcon(_fa(t.icon, WHITE));
    b->setIconSize(QSize(18, 18));
    b->setMinimumHeight(40);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    b->setFont(QFont(FONT(), 11));
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                                    "padding: 6px 10px; text-align: left; }\n"
                                    "QPushButton:hover { background: %3; }")
                         .arg(CARD2, WHITE, SEP));
    const QString type = t.type;
    connect(b, &QPushButton::clicked, this, [this, type] { _begin_add_step(type); });
    grid->add(b);
  }
  _editor_layout->addWidget(grid);
  _editor_layout->addStretch();
}

void MacroBuilderPanel::_hide_type_picker() {
  _steps_section->show();
  _set_placeholder(QStringLiteral("Add a step or pick one above to edit it."), 11);
}

void MacroBuilderPanel::_begin_add_step(const QString& type) {
  Json step = _new_macro_step(type);
  _steps_section->show();
  {
    QSignalBlocker quiet(_list);
    _list->setCurrentRow(-1);
    _list->clearSelection();
  }
  _selected_step = -1;
  // This must be set before _build_editor(-1), which looks the step up through row -1 and would
  // show the placeholder without it. Nothing enters _steps yet, so the list does not change until
  // the user presses Add to Steps.
  _pending_step = std::move(step);
  _build_editor(-1);
}

void MacroBuilderPanel::_add_pending_step() {
  if (!_pending_step) return;
  _steps.push_back(std::move(*_pending_step));
  _pending_step.reset();
  // The new step goes to the end, so with 3 steps already there it gets row 3. The number of rows
  // now differs, so _refresh_list fills the list anew, and the editor opens on that row without
  // the add button.
  _selected_step = static_cast<int>(_steps.size()) - 1;
  _refresh_list(true);
}

// ---- The editor frame ---------------------------------------------------------------------

void MacroBuilderPanel::_fresh_editor_area() {
  // Raised before the old content goes, so that answers fetched for the old editor and writes kept
  // by a plugin find a different number and are dropped.
  ++_editor_generation;
  // takeWidget() gives the old content back without deleting it, whereas setWidget() alone would
  // delete it on the spot.
  if (QWidget* old = _editor_scroll->takeWidget()) {
    // The old editor may be the sender of the click that rebuilds it: it goes later, silenced,
    // so none of its widgets writes into a step any more.
    for (QObject* o : old->findChildren<QObject*>()) o->blockSignals(true);
    old->hide();
    old->deleteLater();
  }
  _editor_content = new QWidget;
  _editor_content->setObjectName(QStringLiteral("builderEditor"));
  _editor_content->setStyleSheet(editor_content_qss());
  _editor_layout = new QVBoxLayout(_editor_content);
  _editor_layout->setContentsMargins(14, 0, 14, 14);
  _editor_layout->setSpacing(10);
  _editor_scroll->setWidget(_editor_content);
}

void MacroBuilderPanel::_set_placeholder(const QString& text, int point_size) {
  _fresh_editor_area();
  auto* l = new QLabel(text);
  l->setObjectName(QStringLiteral("placeholder"));
  l->setAlignment(Qt::AlignCenter);
  // The editor area never scrolls sideways: a narrow panel wraps the line.
  l->setWordWrap(true);
  l->setFont(QFont(FONT(), point_size));
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
  _editor_layout->addStretch();
  _editor_layout->addWidget(l);
  _editor_layout->addStretch();
}

void MacroBuilderPanel::_add_pending_row() {
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* add = new QPushButton(QStringLiteral("Add to Steps"));
  add->setObjectName(QStringLiteral("addToSteps"));
  add->setIcon(_fa(QStringLiteral("fa5s.plus"), ON_GREEN));
  QFont f(FONT(), 11);
  f.setBold(true);
  add->setFont(f);
  add->setFixedHeight(36);
  add->setCursor(Qt::PointingHandCursor);
  add->setAutoDefault(false);
  add->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                                    "padding: 0px 16px; }\n"
                                    "QPushButton:hover { background: #3ddc68; }")
                         .arg(GREEN, ON_GREEN));
  connect(add, &QPushButton::clicked, this, [this] { _add_pending_step(); });
  row->addWidget(add);
  _editor_layout->addLayout(row);
}

void MacroBuilderPanel::_build_editor(int row) {
  // Every rebuild leaves the type picker, which is the one state with the steps hidden.
  _steps_section->show();
  Json* target = _step_at(row);
  if (!target) {
    _set_placeholder(QStringLiteral("Select a step to edit, or\nchoose a step type below"), 12);
    return;
  }
  _fresh_editor_area();
  // The editors read a copy: their own writes go into the step, never into what they read.
  const Json step = *target;
  // Only a step not yet added gets the button that adds it, placed above the fields.
  if (row == -1) _add_pending_row();
  const QString type = json_text(step, "type");
  using Editor = void (MacroBuilderPanel::*)(const Json&, int);
  // A type found neither here nor among the plugins still gets the delay field below, so a step of
  // a plugin that is not there can be selected, moved and deleted, and its other data stays as it
  // is.
  static const std::map<QString, Editor> editors = {
      {QStringLiteral("keyboard"), &MacroBuilderPanel::_ed_keyboard},
      {QStringLiteral("type_text"), &MacroBuilderPanel::_ed_text},
      {QStringLiteral("open_app"), &MacroBuilderPanel::_ed_app},
      {QStringLiteral("open_url"), &MacroBuilderPanel::_ed_url},
      {QStringLiteral("run_command"), &MacroBuilderPanel::_ed_cmd},
      {QStringLiteral("api_call"), &MacroBuilderPanel::_ed_api},
      {QStringLiteral("mouse_click"), &MacroBuilderPanel::_ed_mouse},
      {QStringLiteral("delay"), &MacroBuilderPanel::_ed_delay},
      {QStringLiteral("media_key"), &MacroBuilderPanel::_ed_media},
      {QStringLiteral("play_sound"), &MacroBuilderPanel::_ed_play_sound},
      {QStringLiteral("condition"), &MacroBuilderPanel::_ed_condition},
      {QStringLiteral("key_down"), &MacroBuilderPanel::_ed_raw_key},
      {QStringLiteral("key_up"), &MacroBuilderPanel::_ed_raw_key},
      {QStringLiteral("mouse_down"), &MacroBuilderPanel::_ed_raw_mouse},
      {QStringLiteral("mouse_up"), &MacroBuilderPanel::_ed_raw_mouse},
      {QStringLiteral("mouse_move"), &MacroBuilderPanel::_ed_raw_mouse},
      {QStringLiteral("raw_replay"), &MacroBuilderPanel::_ed_raw_replay},
      {QStringLiteral("ha_service"), &MacroBuilderPanel::_ed_ha_service},
      {QStringLiteral("discord"), &MacroBuilderPanel::_ed_discord},
      {QStringLiteral("obs"), &MacroBuilderPanel::_ed_obs},
      {QStringLiteral("spotify"), &MacroBuilderPanel::_ed_spotify},
  };
  if (auto it = editors.find(type); it != editors.end()) {
    run_contained([&] { (this->*(it->second))(step, row); }, QStringLiteral("step editor %1").arg(type));
  } else if (type.startsWith(QLatin1String("plugin:"))) {
    if (PluginPtr plugin = PluginRegistry::instance().get_macro_plugin(type)) _ed_plugin(step, row, plugin);
  }
  // A delay step is itself a pause, so it gets no second one after it.
  if (type != QLatin1String("delay")) _add_delay_after_field(step, row);
  _editor_layout->addStretch();
}

// Writes the same key, delay_after_ms, whatever the step's type. A step without it shows 0, and
// the key is not created until the user changes the number.
void MacroBuilderPanel::_add_delay_after_field(const Json& step, int row) {
  _editor_layout->addSpacing(8);
  auto* sep = new QFrame;
  sep->setFixedHeight(1);
  sep->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(SEP));
  _editor_layout->addWidget(sep);
  _editor_layout->addWidget(_lbl(QStringLiteral("Delay after step")));
  QSpinBox* delay =
      _number(0, 60000, QStringLiteral(" ms"), json_int(step, "delay_after_ms", 0, JsonNumber::TextOrBool));
  delay->setObjectName(QStringLiteral("delay_after_ms"));
  connect(delay, qOverload<int>(&QSpinBox::valueChanged), this,
          [this, row](int v) { _upd(row, QStringLiteral("delay_after_ms"), v); });
  _editor_layout->addWidget(delay);
}

// ---- Editor widgets -----------------------------------------------------------------------

QComboBox* MacroBuilderPanel::_combo(const std::vector<std::pair<QString, QString>>& entries, const QString& current) {
  auto* c = new AnimatedComboBox;
  c->setStyleSheet(_EDITOR_COMBO_STYLE());
  // An id that matches nothing leaves the first entry chosen, and an empty list gets no choice at
  // all (-1). Callers connect their handler after this returns, so the choice made here is not
  // written into the step.
  int chosen = 0;
  for (const auto& [label, id] : entries) {
    c->addItem(label, id);
    if (id == current) chosen = c->count() - 1;
  }
  c->setCurrentIndex(entries.empty() ? -1 : chosen);
  _style_combo_view(c);
  WheelGuard::install(c);
  return c;
}

QSpinBox* MacroBuilderPanel::_number(int lo, int hi, const QString& suffix, int value) {
  auto* s = new QSpinBox;
  // The range comes first: a new QSpinBox stops at 99, so setting 500 before setRange() would
  // leave 99. A value outside lo to hi is pulled to the nearer end.
  s->setRange(lo, hi);
  s->setSuffix(suffix);
  s->setValue(value);
  WheelGuard::install(s);
  return s;
}

QWidget* MacroBuilderPanel::_section(bool separator) {
  auto* box = new QWidget;
  box->setAttribute(Qt::WA_TranslucentBackground);
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(0, 6, 0, 0);
  lay->setSpacing(8);
  if (separator) {
    auto* sep = new QFrame;
    sep->setFixedHeight(1);
    sep->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(SEP));
    lay->addWidget(sep);
  }
  return box;
}

// ---- Save and cancel ----------------------------------------------------------------------

void MacroBuilderPanel::_update_save_note() {
  if (!_save_note || _save_note->isHidden()) return;
  // "pending": a step not added; "empty" and "run": no steps.
  const bool still = _save_warned == QLatin1String("pending") ? _pending_step.has_value() : _steps.empty();
  if (!still) {
    _save_note->hide();
    // With the reason gone, forgetting the warning makes a later Save warn again instead of taking
    // the earlier press as consent.
    _save_warned.clear();
  }
}

bool MacroBuilderPanel::_save() {
  // A step filled in but not added, or a macro without steps, is saved only once the user has
  // been told and pressed Save again with nothing changed: it is not lost, or made, silently.
  // What the warning is about: the steps, and the one not added.
  Json state = Json::array();
  for (const auto& step : _steps) state.push_back(step);
  // The pending step is part of the state, so editing it between two presses of Save counts as a
  // change and the warning comes again. The name and the colour are not part of it.
  if (_pending_step) state.push_back(*_pending_step);
  QString warn;
  QString text;
  if (_pending_step) {
    warn = QStringLiteral("pending");
    text = QStringLiteral("The new step is not in the macro yet: press Add to Steps to keep it, or Save Macro again "
                          "to save without it.");
  } else if (_steps.empty()) {
    warn = QStringLiteral("empty");
    text = QStringLiteral("This macro has no steps, so its button will do nothing. Add a step, or press Save Macro "
                          "again to save it empty.");
  }
  // The first press finds _save_warned empty, shows the note and returns false. On a second press
  // with the same reason and the same steps both comparisons fail, and the save goes ahead,
  // leaving a pending step out.
  if (!warn.isEmpty() && (warn != _save_warned || state != _save_warned_state)) {
    _save_warned = warn;
    _save_warned_state = state;
    _save_note->setText(text);
    _save_note->show();
    return false;
  }
  _save_note->hide();
  _save_warned.clear();
  QString name = _name_edit->text().trimmed();
  // A name of nothing but spaces was trimmed to empty and gets this one too. It goes into the
  // record only; the field is left as it is.
  if (name.isEmpty()) name = QStringLiteral("Untitled Macro");
  // Only the name, colour and steps are replaced, so whatever else the opened record holds is
  // written back with them.
  _data["name"] = to_std(name);
  _data["color"] = to_std(_color_combo->currentData().toString());
  Json steps = Json::array();
  for (const auto& s : _steps) steps.push_back(s);
  _data["steps"] = std::move(steps);
  // The builder stays open with every edit when the write fails; the user is told and can try
  // again.
  if (_config_mgr &&
      !_write_or_tell(this, QStringLiteral("The macro could not be saved"), [&] { _config_mgr->save_macro(_data); }))
    return false;
  // Reached only once the write has succeeded, or when there is no manager to write with.
  if (on_done) on_done();
  return true;
}

void MacroBuilderPanel::_cancel() {
  if (on_cancel) on_cancel();
}

void MacroBuilderPanel::keyPressEvent(QKeyEvent* event) {
  // Enter is swallowed here so that it does not climb to a parent, where a dialog would take it as
  // a press of its default button.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

QSettings* MacroBuilderPanel::_settings() {
  // Opened on first use and kept from then on. The returned pointer belongs to _settings_store, so
  // callers must not delete it.
  if (!_settings_store) _settings_store = open_settings();
  return _settings_store.get();
}

bool MacroBuilderPanel::_busy() const {
  // True from the question before a recording, through the wait on the start timer, to the
  // recording itself, and also while a test run has a runner.
  return _record_confirming || _recorder || _runner || _record_start_timer->isActive();
}

}  // namespace ostrel
