// The macro builder's editors of steps that act on this machine: keys, text, programs, web
// pages, commands, HTTP calls, mouse clicks, delays, media keys, sounds, conditions, the
// read-only recorded steps and the generic editor of plugin step types.
#include "core/log.h"
#include "macros/macro_step.h"
#include "macros/macro_vocabulary.h"
#include "mixer/macro_builder_internal.h"
#include "mixer/macro_step_text.h"
#include "ui/flow_row.h"
#include "ui/fa_icon.h"
#include "ui/key_recorder_button.h"
#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/standard_dialogs.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>

#include <climits>

namespace ostrel {

using namespace builder_detail;

namespace {

// Turns each vocabulary entry into (label, id), the order _combo reads: the label is what the list
// shows, the id is kept as the item's data and later written into the step.
std::vector<std::pair<QString, QString>> entries_of(const std::vector<VocabEntry>& vocab) {
  std::vector<std::pair<QString, QString>> out;
  for (const auto& e : vocab) out.emplace_back(e.label, e.id);
  return out;
}

// A multi-line plain-text box in the editors' text style.
QTextEdit* text_box(const QString& text, int max_height) {
  auto* t = new QTextEdit;
  // Rich text is refused so that a paste keeps its characters but none of its formatting. The
  // editors read the box back with toPlainText(), so what is shown is what is stored.
  t->setAcceptRichText(false);
  t->setPlainText(text);
  t->setMaximumHeight(max_height);
  t->setStyleSheet(_EDITOR_TEXT_STYLE());
  return t;
}

QTextEdit* mono_box(const QString& text, int max_height, int pixel_size) {
  QTextEdit* t = text_box(text, max_height);
  QFont f(mono_family());
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(pixel_size);
  t->setFont(f);
  // setStyleSheet() replaces the sheet text_box() set, so the common style has to be repeated in
  // front of the extra rule. The size is given here as well because a size from a style sheet wins
  // over the one from setFont().
  t->setStyleSheet(_EDITOR_TEXT_STYLE() + QStringLiteral(" QTextEdit { font-size: %1px; }").arg(pixel_size));
  return t;
}

QPushButton* browse_button() { return side_button(QStringLiteral("Browse"), 80, 40); }

QLabel* read_only_text(const QString& text) {
  auto* l = new QLabel(text);
  // Plain text is forced because the default, Qt::AutoText, would render a recorded name that
  // looks like markup instead of showing it.
  l->setTextFormat(Qt::PlainText);
  l->setFont(QFont(FONT(), 11));
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
  return l;
}

const QString kRecordedNote = QStringLiteral("(Recorded event \u2014 edit by deleting and re-recording)");

// The number a skip-count text stands for: the digits 0-9 only, else 1.
long long skip_count_of(const QString& text) {
  // An emptied field gives 1, which is also what the condition editor falls back to for a step
  // without a count. Clearing the box on the way to a new number therefore does not write 0, which
  // would mean stopping the macro.
  if (text.isEmpty()) return 1;
  for (QChar c : text) {
    // Each character is checked before the conversion because toLongLong() alone also takes a sign
    // and surrounding spaces. "12" passes and gives 12, while "-3", "+5" and "2x" all leave here
    // with 1.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 1;
  }
  bool ok = false;
  const long long n = text.toLongLong(&ok);
  // Only digits get this far, so a failed conversion means the number is too large for 64 bits:
  // twenty nines come back as LLONG_MAX, not as 1.
  return ok ? n : LLONG_MAX;
}


// The orange of a note on the builder's glass: as it is on the dark glass; on the light glass
// darkened until it reads even where the background shows darkest through the glass.
QString _warning_text_color() { return _is_light_mode() ? _legible_on(QColor(ORANGE), _light_glass_floor()).name() : ORANGE; }

}  // namespace

// Shows the pattern the built-in editors share: a field is filled from the step first and
// connected afterwards, so building an editor writes nothing back. The handlers hold the row by
// value, which stays right only because a change of order or selection rebuilds the editor with
// the new row. The object names keys and hold_ms are also the JSON keys in the step.
void MacroBuilderPanel::_ed_keyboard(const Json& step, int row) {
  const MacroStep s(step);
  _editor_layout->addWidget(_lbl(QStringLiteral("Key combination")));
  auto* rec = new KeyRecorderButton;
  rec->setObjectName(QStringLiteral("keys"));
  rec->set_keys(s.keys);
  connect(rec, &KeyRecorderButton::keyRecorded, this, [this, row](const QStringList& keys) {
    Json list = Json::array();
    for (const QString& k : keys) list.push_back(to_std(k));
    _upd_refresh(row, QStringLiteral("keys"), list);
  });
  _editor_layout->addWidget(rec);
  _editor_layout->addWidget(_hint(QStringLiteral("Click the button, then press your key combination")));
  _editor_layout->addWidget(_lbl(QStringLiteral("Hold duration")));
  QSpinBox* hold = _number(0, 30000, QStringLiteral(" ms"), s.hold_ms);
  hold->setObjectName(QStringLiteral("hold_ms"));
  // A spin box shows its special text in place of its minimum, so this appears at 0 only; the
  // stored value is still the number 0.
  hold->setSpecialValueText(QStringLiteral("0 ms (tap)"));
  connect(hold, qOverload<int>(&QSpinBox::valueChanged), this,
          [this, row](int v) { _upd_refresh(row, QStringLiteral("hold_ms"), v); });
  _editor_layout->addWidget(hold);
}

void MacroBuilderPanel::_ed_text(const Json& step, int row) {
  const MacroStep s(step);
  _editor_layout->addWidget(_lbl(QStringLiteral("Text to type")));
  QTextEdit* text = text_box(s.text, 100);
  text->setObjectName(QStringLiteral("text"));
  // textChanged() of a QTextEdit carries no text, so the handler keeps a pointer to the box and
  // reads it. The box is also the sender, so it exists whenever this runs.
  connect(text, &QTextEdit::textChanged, this,
          [this, row, text] { _upd(row, QStringLiteral("text"), to_std(text->toPlainText())); });
  _editor_layout->addWidget(text);
  _editor_layout->addWidget(_lbl(QStringLiteral("Typing speed")));
  QSpinBox* speed = _number(0, 500, QStringLiteral(" ms per key"), s.interval_ms);
  speed->setObjectName(QStringLiteral("interval_ms"));
  connect(speed, qOverload<int>(&QSpinBox::valueChanged), this,
          [this, row](int v) { _upd(row, QStringLiteral("interval_ms"), v); });
  _editor_layout->addWidget(speed);
}

void MacroBuilderPanel::_ed_app(const Json& step, int row) {
  const MacroStep s(step);
  _editor_layout->addWidget(_lbl(QStringLiteral("Application path")));
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  QLineEdit* path = line_field(s.path, QStringLiteral("C:\\Program Files\\app.exe"));
  path->setObjectName(QStringLiteral("path"));
  // The path goes through _upd_refresh, which also redraws the step list at each change, while the
  // arguments below use _upd and touch the step only. The redraw leaves this editor in place, so
  // the cursor stays where the user is typing.
  connect(path, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd_refresh(row, QStringLiteral("path"), to_std(t)); });
  line->addWidget(path, 1);
  QPushButton* browse = browse_button();
  // _browse sets the field with its signals held back and stores the path itself, so a chosen file
  // is written once and not a second time by the handler above.
  connect(browse, &QPushButton::clicked, this, [this, path, row] { _browse(path, row); });
  line->addWidget(browse);
  _editor_layout->addLayout(line);
  _editor_layout->addWidget(_lbl(QStringLiteral("Arguments (optional)")));
  QLineEdit* args = line_field(s.args, QStringLiteral("--flag value"));
  args->setObjectName(QStringLiteral("args"));
  connect(args, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd(row, QStringLiteral("args"), to_std(t)); });
  _editor_layout->addWidget(args);
}

void MacroBuilderPanel::_ed_url(const Json& step, int row) {
  _editor_layout->addWidget(_lbl(QStringLiteral("URL to open")));
  QLineEdit* url = line_field(MacroStep(step).url, QStringLiteral("https://example.com"));
  url->setObjectName(QStringLiteral("url"));
  connect(url, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd_refresh(row, QStringLiteral("url"), to_std(t)); });
  _editor_layout->addWidget(url);
}

void MacroBuilderPanel::_ed_cmd(const Json& step, int row) {
  _editor_layout->addWidget(_lbl(QStringLiteral("Shell command")));
  QTextEdit* cmd = mono_box(MacroStep(step).command, 80, 13);
  cmd->setObjectName(QStringLiteral("command"));
  connect(cmd, &QTextEdit::textChanged, this,
          [this, row, cmd] { _upd_refresh(row, QStringLiteral("command"), to_std(cmd->toPlainText())); });
  _editor_layout->addWidget(cmd);
  auto* note = new QLabel(_command_step_note());
  note->setObjectName(QStringLiteral("commandNote"));
  note->setWordWrap(true);
  note->setFont(QFont(FONT(), 10));
  note->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(_warning_text_color()));
  _editor_layout->addWidget(note);
}

void MacroBuilderPanel::_ed_delay(const Json& step, int row) {
  _editor_layout->addWidget(_lbl(QStringLiteral("Duration")));
  // A step without a duration shows 500 ms. The spin box pulls a value outside the range to the
  // nearer end: a stored 400000 shows as 300000, and since the handler is connected only
  // afterwards, the step keeps 400000 until the user changes the number.
  QSpinBox* dur = _number(0, 300000, QStringLiteral(" ms"), json_int(step, "duration_ms", 500, JsonNumber::TextOrBool));
  dur->setObjectName(QStringLiteral("duration_ms"));
  connect(dur, qOverload<int>(&QSpinBox::valueChanged), this,
          [this, row](int v) { _upd(row, QStringLiteral("duration_ms"), v); });
  _editor_layout->addWidget(dur);
}

void MacroBuilderPanel::_ed_media(const Json& step, int row) {
  _editor_layout->addWidget(_lbl(QStringLiteral("Media action")));
  QComboBox* combo = _combo(entries_of(MEDIA_KEY_ACTIONS), json_text(step, "action", QStringLiteral("play_pause")));
  combo->setObjectName(QStringLiteral("action"));
  // The index passed in is ignored: it depends on the order of MEDIA_KEY_ACTIONS, while the item's
  // data is the action id that the step stores.
  connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, row, combo](int) {
    _upd(row, QStringLiteral("action"), to_std(combo->currentData().toString()));
  });
  _editor_layout->addWidget(combo);
}

void MacroBuilderPanel::_ed_play_sound(const Json& step, int row) {
  _editor_layout->addWidget(_lbl(QStringLiteral("Sound file (WAV / MP3)")));
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  QLineEdit* path = line_field(MacroStep(step).path, QStringLiteral("Pick a .wav or .mp3 clip\u2026"));
  path->setObjectName(QStringLiteral("path"));
  connect(path, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd(row, QStringLiteral("path"), to_std(t)); });
  line->addWidget(path, 1);
  QPushButton* browse = browse_button();
  // Unlike the application editor, this one lets setText() send textChanged(), and the handler
  // above stores the path. An empty result, as from a cancelled dialog, leaves the field and the
  // step as they were.
  connect(browse, &QPushButton::clicked, this, [this, path] {
    const QString chosen = _choose_open_file(this, QStringLiteral("Pick a sound clip"),
                                                        QStringLiteral("Audio (*.wav *.mp3);;All files (*.*)"));
    if (!chosen.isEmpty()) path->setText(chosen);
  });
  line->addWidget(browse);
  _editor_layout->addLayout(line);
  _editor_layout->addWidget(_hint(QStringLiteral("Plays on the PC when this macro key is pressed (soundboard).")));
}

void MacroBuilderPanel::_ed_api(const Json& step, int row) {
  const MacroStep s(step);
  _editor_layout->addWidget(_lbl(QStringLiteral("HTTP Method")));
  std::vector<std::pair<QString, QString>> methods;
  // A method is its own label, so the same text is shown and stored. A step whose method is not in
  // HTTP_METHODS shows the first entry, where _combo starts, and is itself untouched until another
  // entry is chosen.
  for (const QString& m : HTTP_METHODS) methods.emplace_back(m, m);
  QComboBox* method = _combo(methods, s.method);
  method->setObjectName(QStringLiteral("method"));
  method->setFixedWidth(120);
  connect(method, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, row, method](int) {
    _upd(row, QStringLiteral("method"), to_std(method->currentData().toString()));
  });
  _editor_layout->addWidget(method);
  _editor_layout->addWidget(_lbl(QStringLiteral("URL")));
  QLineEdit* url = line_field(s.url, QStringLiteral("https://api.example.com/endpoint"));
  url->setObjectName(QStringLiteral("url"));
  connect(url, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd_refresh(row, QStringLiteral("url"), to_std(t)); });
  _editor_layout->addWidget(url);
  _editor_layout->addWidget(_lbl(QStringLiteral("Headers (JSON)")));
  // Headers and body are stored exactly as typed. Nothing here parses the JSON, so the step can
  // hold text that is not valid JSON, for one while the user is still typing it.
  QTextEdit* headers = mono_box(s.headers, 65, 12);
  headers->setObjectName(QStringLiteral("headers"));
  headers->setPlaceholderText(QStringLiteral("{\"Authorization\": \"Bearer ...\"}"));
  connect(headers, &QTextEdit::textChanged, this,
          [this, row, headers] { _upd(row, QStringLiteral("headers"), to_std(headers->toPlainText())); });
  _editor_layout->addWidget(headers);
  _editor_layout->addWidget(_lbl(QStringLiteral("Body")));
  QTextEdit* body = mono_box(s.body, 65, 12);
  body->setObjectName(QStringLiteral("body"));
  body->setPlaceholderText(QStringLiteral("{\"key\": \"value\"}"));
  connect(body, &QTextEdit::textChanged, this,
          [this, row, body] { _upd(row, QStringLiteral("body"), to_std(body->toPlainText())); });
  _editor_layout->addWidget(body);
  _editor_layout->addWidget(_lbl(QStringLiteral("Timeout")));
  QSpinBox* timeout = _number(1, 120, QStringLiteral(" sec"), json_int(step, "timeout", 10, JsonNumber::TextOrBool));
  timeout->setObjectName(QStringLiteral("timeout"));
  connect(timeout, qOverload<int>(&QSpinBox::valueChanged), this,
          [this, row](int v) { _upd(row, QStringLiteral("timeout"), v); });
  _editor_layout->addWidget(timeout);
}

void MacroBuilderPanel::_ed_mouse(const Json& step, int row) {
  const MacroStep s(step);
  _editor_layout->addWidget(_lbl(QStringLiteral("Mouse button")));
  QComboBox* button = _combo({{QStringLiteral("Left Click"), QStringLiteral("left")},
                              {QStringLiteral("Right Click"), QStringLiteral("right")},
                              {QStringLiteral("Middle Click"), QStringLiteral("middle")}},
                             s.button);
  button->setObjectName(QStringLiteral("button"));
  connect(button, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, row, button](int) {
    _upd(row, QStringLiteral("button"), to_std(button->currentData().toString()));
  });
  _editor_layout->addWidget(button);
  _editor_layout->addWidget(_lbl(QStringLiteral("Screen position")));
  // The two fields and the picker on one line; the picker below them where the panel is narrow.
  auto* pos = new FlowRow(8);
  // Builds one captioned coordinate field. The caption in lower case is both the object name and
  // the JSON key, so "X" gives a field named x that writes the step's x. The handler takes its own
  // copy of that key because name refers to a temporary that is gone after the call.
  auto axis = [&](const QString& name, int value) {
    auto* pair = new QWidget;
    pair->setAttribute(Qt::WA_TranslucentBackground);
    auto* line = new QHBoxLayout(pair);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* l = new QLabel(name);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
    line->addWidget(l);
    QSpinBox* field = _number(0, 9999, QString(), value);
    field->setObjectName(name.toLower());
    field->setMinimumWidth(84);
    connect(field, qOverload<int>(&QSpinBox::valueChanged), this,
            [this, row, key = name.toLower()](int v) { _upd(row, key, v); });
    line->addWidget(field);
    pos->add(pair);
    return field;
  };
  QSpinBox* x = axis(QStringLiteral("X"), s.x);
  QSpinBox* y = axis(QStringLiteral("Y"), s.y);
  auto* pick = new QPushButton(QStringLiteral("Pick from Screen"));
  pick->setObjectName(QStringLiteral("pickFromScreen"));
  pick->setIcon(_fa(QStringLiteral("fa5s.crosshairs"), WHITE));
  pick->setFixedHeight(34);
  pick->setCursor(Qt::PointingHandCursor);
  pick->setAutoDefault(false);
  pick->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                                     "padding: 0px 12px; }\n"
                                     "QPushButton:hover { color: %3; }")
                          .arg(CARD2, WHITE, ACCENT_TEXT));
  connect(pick, &QPushButton::clicked, this, [this, row, x, y] { _pick_pos(row, x, y); });
  pos->add(pick);
  _editor_layout->addWidget(pos);
  _editor_layout->addWidget(_lbl(QStringLiteral("Hold duration")));
  QSpinBox* hold = _number(0, 30000, QStringLiteral(" ms"), s.hold_ms);
  hold->setObjectName(QStringLiteral("hold_ms"));
  hold->setSpecialValueText(QStringLiteral("0 ms (click)"));
  connect(hold, qOverload<int>(&QSpinBox::valueChanged), this,
          [this, row](int v) { _upd_refresh(row, QStringLiteral("hold_ms"), v); });
  _editor_layout->addWidget(hold);
}

void MacroBuilderPanel::_ed_condition(const Json& step, int row) {
  const MacroStep s(step);
  _editor_layout->addWidget(_lbl(QStringLiteral("If this is true")));
  // The combo is connected at the end of this method, not here, because its handler rearranges the
  // captions and fields created below.
  QComboBox* cond = _combo(entries_of(CONDITION_TYPES), json_text(step, "condition", QStringLiteral("app_running")));
  cond->setObjectName(QStringLiteral("condition"));
  _editor_layout->addWidget(cond);
  QLabel* value_cap = _lbl(QStringLiteral("Value"));
  _editor_layout->addWidget(value_cap);
  QLineEdit* value = line_field(s.value, QString());
  value->setObjectName(QStringLiteral("value"));
  connect(value, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd(row, QStringLiteral("value"), to_std(t)); });
  _editor_layout->addWidget(value);
  QLabel* value2_cap = _lbl(QString());
  value2_cap->setObjectName(QStringLiteral("value2Caption"));
  _editor_layout->addWidget(value2_cap);
  QLineEdit* value2 = line_field(s.value2, QString());
  value2->setObjectName(QStringLiteral("value2"));
  connect(value2, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd(row, QStringLiteral("value2"), to_std(t)); });
  _editor_layout->addWidget(value2);
  auto* negate = new QCheckBox(QStringLiteral("Invert (NOT)"));
  negate->setObjectName(QStringLiteral("negate"));
  negate->setFont(QFont(FONT(), 11));
  negate->setStyleSheet(QStringLiteral("QCheckBox { color: %1; background: transparent; }").arg(WHITE));
  negate->setChecked(s.negate);
  connect(negate, &QCheckBox::toggled, this, [this, row](bool on) { _upd(row, QStringLiteral("negate"), on); });
  _editor_layout->addWidget(negate);
  _editor_layout->addSpacing(6);
  _editor_layout->addWidget(_lbl(QStringLiteral("If false, skip next N steps")));
  QLineEdit* skip = line_field(json_text(step, "skip_count", QStringLiteral("1")), QStringLiteral("1 (or 0 to stop macro)"));
  skip->setObjectName(QStringLiteral("skip_count"));
  // The field takes free text but the step gets a number: "3" is stored as 3, "0" as 0, and an
  // empty or non-numeric entry as 1. The text in the field stays as typed.
  connect(skip, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd(row, QStringLiteral("skip_count"), skip_count_of(t)); });
  _editor_layout->addWidget(skip);
  _editor_layout->addWidget(_hint(QStringLiteral("0 = stop entire macro if false")));

  // Which value fields the condition needs; hiding one keeps what was typed in it.
  auto update = [value_cap, value, value2_cap, value2](const QString& c) {
    // A null caption2 means the condition has no second field, and placeholder2 is then null too.
    // An entry that gives a caption2 must also give a placeholder2, because both are read under
    // the same test.
    struct Shape {
      const char* placeholder;
      const char* caption2;
      const char* placeholder2;
    };
    static const std::map<QString, Shape> shapes = {
        {QStringLiteral("app_running"), {"e.g. valorant.exe", nullptr, nullptr}},
        {QStringLiteral("app_focused"), {"Window title contains...", nullptr, nullptr}},
        {QStringLiteral("time_between"), {"Start time e.g. 09:00", "End time", "End time e.g. 17:00"}},
        {QStringLiteral("day_of_week"), {"e.g. monday, wednesday, friday", nullptr, nullptr}},
        {QStringLiteral("profile_active"), {"Profile name", nullptr, nullptr}},
        {QStringLiteral("file_exists"), {"e.g. C:\\Users\\me\\streaming.flag", nullptr, nullptr}},
        {QStringLiteral("process_count_gt"), {"e.g. chrome.exe", "Threshold", "Threshold (e.g. 5)"}},
    };
    // The iterator may be read only when the condition was found, so each use below sits behind
    // first or second. app_running shows one field, time_between shows two, and an unknown
    // condition shows none.
    auto it = shapes.find(c);
    const bool first = it != shapes.end();
    const bool second = first && it->second.caption2;
    value_cap->setVisible(first);
    value->setVisible(first);
    value->setPlaceholderText(first ? QString::fromUtf8(it->second.placeholder) : QString());
    value2_cap->setVisible(second);
    value2->setVisible(second);
    value2_cap->setText(second ? QString::fromUtf8(it->second.caption2) : QString());
    value2->setPlaceholderText(second ? QString::fromUtf8(it->second.placeholder2) : QString());
  };
  connect(cond, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, row, cond, update](int) {
    const QString c = cond->currentData().toString();
    _upd_refresh(row, QStringLiteral("condition"), to_std(c));
    update(c);
  });
  // The combo got its entry before the handler was connected, so the fields have to be arranged
  // once by hand. Without this call a new editor would show both fields, with no hint in them,
  // whatever the condition.
  update(cond->currentData().toString());
}

// Recorded key steps are read-only, so the row is not taken and no handler is connected. Any type
// but key_down reads as Release, which holds because _build_editor sends only key_down and key_up
// here.
void MacroBuilderPanel::_ed_raw_key(const Json& step, int) {
  const MacroStep s(step);
  const QString verb = s.type == QLatin1String("key_down") ? QStringLiteral("Press") : QStringLiteral("Release");
  const QString keys = s.keys.isEmpty() ? QStringLiteral("?") : _combo_text(s.keys);
  _editor_layout->addWidget(read_only_text(verb + QStringLiteral(":  ") + keys + QLatin1Char('\n') + kRecordedNote));
}

void MacroBuilderPanel::_ed_raw_mouse(const Json& step, int) {
  const MacroStep s(step);
  const QString at = QStringLiteral("(%1, %2)").arg(s.x).arg(s.y);
  QString first;
  // A move is handled first because its text names no button. Of the other two types _build_editor
  // sends here, mouse_down reads as Press and mouse_up as Release.
  if (s.type == QLatin1String("mouse_move")) {
    first = QStringLiteral("Move cursor to ") + at;
  } else {
    first = (s.type == QLatin1String("mouse_down") ? QStringLiteral("Press ") : QStringLiteral("Release ")) +
            _capitalised(s.button) + QStringLiteral(" at ") + at;
  }
  _editor_layout->addWidget(read_only_text(first + QLatin1Char('\n') + kRecordedNote));
}

void MacroBuilderPanel::_ed_raw_replay(const Json& step, int) {
  const MacroStep s(step);
  int total = 0, keys = 0, clicks = 0, moves = 0;
  if (s.timeline.is_array()) {
    for (const auto& ev : s.timeline) {
      ++total;
      // The kind is the second element, so an entry that is too short or not an array gets an
      // empty kind: it counts in the total but in no group. Kinds kd, ku, mm and an unknown one
      // give total 4, keys 2, clicks 0 and moves 1.
      const QString kind = ev.is_array() && ev.size() > 1 ? json_to_qstring(ev[1]) : QString();
      if (kind == QLatin1String("kd") || kind == QLatin1String("ku")) ++keys;
      else if (kind == QLatin1String("md") || kind == QLatin1String("mu")) ++clicks;
      else if (kind == QLatin1String("mm")) ++moves;
    }
  }
  // The duration is stored in milliseconds: 2500 becomes 2.5 before _one_decimal makes text of it,
  // and a step without one counts as 0. The empty strings become blank lines in the join.
  const QStringList lines = {
      QStringLiteral("Recorded gameplay replay"),
      QString(),
      QStringLiteral("Duration: %1s").arg(_one_decimal(s.duration_ms.value_or(0.0) / 1000.0)),
      QStringLiteral("Total events: %1").arg(total),
      QStringLiteral("Key presses/releases: %1").arg(keys),
      QStringLiteral("Mouse clicks: %1").arg(clicks),
      QStringLiteral("Mouse movements: %1").arg(moves),
      QString(),
      QStringLiteral("This step replays all inputs with exact timing."),
      QStringLiteral("To re-record, delete this step and use Record again."),
  };
  _editor_layout->addWidget(read_only_text(lines.join(QLatin1Char('\n'))));
}

void MacroBuilderPanel::_ed_plugin(const Json& step, int row, const PluginPtr& plugin) {
  // The type is "plugin:" plus the plugin's id, and that prefix is 7 characters long:
  // "plugin:lamp" gives the id "lamp" and the step key "lamp_action". _build_editor has checked
  // the prefix before it calls this.
  const QString plugin_id = json_text(step, "type").mid(7);
  const QString field = plugin_id + QStringLiteral("_action");
  try {
    // The calls into the plugin stay inside the try, since a plugin may throw from them. Groups
    // win over the flat action list; a plugin with neither gets no chooser from here, only what
    // its build_macro_editor adds.
    const auto groups = plugin->get_macro_action_groups();
    const auto actions = plugin->get_macro_actions();
    const auto icons = plugin->get_macro_action_icons();
    const QString saved = json_text(step, to_std(field).c_str());
    if (!groups.empty()) {
      std::vector<VocabGroup> vocab;
      for (const auto& [name, acts] : groups) {
        VocabGroup g{name, {}};
        for (const auto& [id, label] : acts) g.entries.push_back({id, label});
        vocab.push_back(std::move(g));
      }
      std::map<QString, QString> icon_map;
      for (const auto& [id, icon] : icons) icon_map.emplace(id, icon);
      ActionGrid grid = _build_action_tab_grid(vocab, icon_map, step, row, field, saved);
      grid.show_group(grid.first_group);
      grid.select_card(saved);
    } else if (!actions.empty()) {
      _editor_layout->addWidget(_lbl(QStringLiteral("Action")));
      std::vector<std::pair<QString, QString>> entries;
      // The plugin's pairs are (id, label) and have to be turned round, since _combo reads the
      // label first.
      for (const auto& [id, label] : actions) entries.emplace_back(label, id);
      QComboBox* combo = _combo(entries, saved);
      combo->setObjectName(field);
      connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, row, combo, field](int) {
        _upd_refresh(row, field, to_std(combo->currentData().toString()));
      });
      _editor_layout->addWidget(combo);
    }
    // The plugin may keep these and call them at any time: they act only while this very
    // editor is shown (a reorder, another step or the builder closing rebuilds or ends it, and
    // its rows then mean other steps or nothing).
    const QPointer<MacroBuilderPanel> self(this);
    // The number is taken now and compared later. If this editor is generation 7, the next
    // _fresh_editor_area() makes it 8, and from then on live() is false and a write kept by the
    // plugin does nothing. The QPointer is tested first, since the panel itself may be gone.
    const int generation = _editor_generation;
    auto live = [self, generation] { return self && self->_editor_generation == generation; };
    plugin->build_macro_editor(
        step, row, _editor_layout,
        [self, live](int r, const QString& k, const Json& v) {
          if (live()) self->_upd(r, k, v);
        },
        [self, live](int r, const QString& k, const Json& v) {
          if (live()) self->_upd_refresh(r, k, v);
        },
        [self](const QString& text) {
          // Making a caption changes no step, so this asks only whether the panel exists, not
          // whether the editor is current. Without the panel a bare label is returned, so the
          // plugin gets a label in both cases.
          if (self) return self->_lbl(text);
          auto* l = new QLabel(text);
          l->setTextFormat(Qt::PlainText);  // a plugin step's own caption
          return l;
        });
  } catch (...) {
    // Whatever was added before the exception stays in the layout and this line goes below it. The
    // failure ends here, so _build_editor still goes on to add the delay field.
    auto* err = new QLabel(QStringLiteral("Plugin editor error"));
    err->setFont(QFont(FONT(), 11));
    err->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(RED));
    _editor_layout->addWidget(err);
    qWarning().noquote() << QStringLiteral("Plugin '%1' editor failed\n").arg(plugin_id) +
                                describe_exception(std::current_exception());
  }
}

}  // namespace ostrel
