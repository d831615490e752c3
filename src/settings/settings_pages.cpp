// The General and Device pages of the settings view, and the device actions behind them.
#include "core/device_host.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "core/off_gui.h"
#include "core/startup_login.h"
#include "integrations/common/service_status.h"
#include "settings/connections_page.h"
#include "settings/settings_dialog.h"
#include "ui/legible.h"
#include "ui/palette.h"
#include "ui/s5_toggle.h"
#include "ui/theme.h"
#include "ui/open_for_user.h"

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

// The literal is a narrow string, so it goes through fromUtf8 before it reaches a QString. It
// stands in the device facts wherever the deck gave no value.
constexpr const char* kNoValue = "\u2014";

// A null store reads the same as a store without the key: both give the default.
QString setting_text(QSettings* s, const QString& key, const QString& def) {
  return s ? s->value(key, def).toString() : def;
}

// Only the exact lower-case text "true" counts as on, so a stored "1" or "True" reads as off even
// when def is true. The default takes the same text path and matters only when the key is absent.
bool setting_on(QSettings* s, const QString& key, bool def) {
  return setting_text(s, key, def ? QStringLiteral("true") : QStringLiteral("false")) == QLatin1String("true");
}

// A stored whole number, or the default when it cannot be read as one.
int setting_int(QSettings* s, const QString& key, int def) {
  if (!s) return def;
  bool ok = false;
  // Reading through text accepts a number stored either as an integer or as a string: " 250 "
  // gives 250, while "" or "80.5" fails and gives def. The range is not checked, so 9999 comes
  // back as 9999.
  const int v = s->value(key, def).toString().trimmed().toInt(&ok);
  return ok ? v : def;
}

// The first paint, the click handler and the on-show refresh all take their style from here, so
// the two curve buttons look the same whichever of them ran last.
QString curve_button_css(bool selected) {
  return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 7px; "
                        "padding: 7px 15px; letter-spacing: 0.5px; }"
                        "QPushButton:hover { background: rgba(255,255,255,0.15); }")
      .arg(selected ? QStringLiteral("rgba(255,255,255,0.16)") : QStringLiteral("rgba(255,255,255,0.06)"),
           selected ? S5_WHITE : S5_GREY);
}

// Packs the rows into one widget, so that a collapse header can be given a single body. The layout
// makes each row a child of the returned widget, which then owns it.
QWidget* column_of(const QList<QWidget*>& rows) {
  auto* w = new QWidget;
  w->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* lay = new QVBoxLayout(w);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(2);
  for (QWidget* r : rows) lay->addWidget(r);
  return w;
}

}  // namespace

// --- General -------------------------------------------------------------------------------

QWidget* SettingsDialog::_build_general5() {
  auto [page, lay] = _s5_page();
  page->setObjectName(QStringLiteral("s5General"));
  // Two layouts are in play: tc.left and tc.right fill the columns, while lay stacks the
  // full-width parts, with the Setup section below both columns.
  TwoCol tc = _s5_twocol();

  tc.left->addWidget(_s5_section(QStringLiteral("Appearance")));
  // The theme in force, which is what the switch stands for.
  S5Toggle* dark = _s5_stored_toggle([] { return !_is_light_mode(); }, [this](bool on) { _on_theme_toggle(on); });
  dark->setObjectName(QStringLiteral("s5DarkMode"));
  tc.left->addWidget(_s5_row(QStringLiteral("Dark Mode"), QString(), dark));
  // With nothing stored the background animates. The getter only reads the setting; the handler
  // also passes the new state to the host.
  S5Toggle* aurora = _s5_stored_toggle([this] { return setting_on(_settings, QStringLiteral("aurora_animate"), true); },
                                [this](bool on) { _on_aurora_anim_toggle(on); });
  aurora->setObjectName(QStringLiteral("s5Aurora"));
  tc.left->addWidget(_s5_row(QStringLiteral("Animate Background"), QStringLiteral("aurora motion"), aurora));
  tc.left->addWidget(_s5_section(QStringLiteral("About")));
  // The hook is optional and adds its rows straight into this column, so its place here puts them
  // under the About heading and above the terms.
  if (_ext.software_update_rows) _ext.software_update_rows(*this, tc.left);
  {
    // The link uses the whole address, while the visible text is only host, path and "/legal": a
    // base with the path /shop shows the host followed by /shop/legal. The suffix is appended as
    // it stands, so the base is expected without a trailing slash.
    const QString base = maker_base_url();
    const QUrl url(base + QStringLiteral("/legal"));
    const QString shown = QUrl(base).host() + QUrl(base).path() + QStringLiteral("/legal");
    auto* terms = new QLabel;
    terms->setObjectName(QStringLiteral("s5Terms"));
    terms->setTextFormat(Qt::RichText);
    terms->setWordWrap(true);
    // With external links on, QLabel would open the address itself and never emit linkActivated,
    // and the handler connected below would not run.
    terms->setOpenExternalLinks(false);
    connect(terms, &QLabel::linkActivated, this, [this](const QString& link) { _open_address_for_user(link, this); });
    terms->setFont(QFont(S5_MONO(), 10));
    terms->setStyleSheet(
        QStringLiteral("color: %1; background: transparent; padding: 2px 4px 6px 20px;").arg(S5_DIM));
    // One arg() call with three values fills all the markers in a single pass. Chained calls would
    // search the inserted address for markers too, and an encoded "%20" looks like one. Escaping
    // after encoding keeps a quote or ampersand from breaking the href attribute.
    terms->setText(QStringLiteral("Terms of Service \u00B7 Licenses \u00B7 Privacy Policy<br>Full text at "
                                  "<a href=\"%1\" style=\"color:%2;\">%3</a>.")
                       .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), _link_on_panel(), shown.toHtmlEscaped()));
    tc.left->addWidget(_s5_collapse_header(QStringLiteral("Terms & Agreements"), terms, false));
    tc.left->addWidget(terms);
  }
  tc.left->addStretch(1);

  // The rows are gathered in a list first because the Run on Startup row exists only on some
  // systems; the other two follow it in either case.
  QList<QWidget*> startup_rows;
  if (_startup_supported()) {
    // Elsewhere the switch could only ever show "off" and change nothing.
    S5Toggle* run = _s5_stored_toggle([] { return _is_startup_enabled(); }, [this](bool on) { _on_run_startup_toggle(on); });
    run->setObjectName(QStringLiteral("s5RunOnStartup"));
    startup_rows << _s5_row(QStringLiteral("Run on Startup"), QString(), run);
  }
  S5Toggle* minimized = _s5_stored_toggle([this] { return setting_on(_settings, QStringLiteral("start_minimized"), false); },
                                   [this](bool on) {
    // Written as the text that setting_on compares with; a "1" here would read back as off.
    if (_settings) _settings->setValue(QStringLiteral("start_minimized"), on ? "true" : "false");
  });
  minimized->setObjectName(QStringLiteral("s5StartMinimized"));
  // Unlike Start Minimized, this reads as on when nothing has been stored yet.
  S5Toggle* auto_connect = _s5_stored_toggle([this] { return setting_on(_settings, QStringLiteral("auto_connect"), true); },
                                      [this](bool on) {
    if (_settings) _settings->setValue(QStringLiteral("auto_connect"), on ? "true" : "false");
  });
  auto_connect->setObjectName(QStringLiteral("s5AutoConnect"));
  startup_rows << _s5_row(QStringLiteral("Start Minimized"), QString(), minimized)
               << _s5_row(QStringLiteral("Auto-Connect to Last Port"), QString(), auto_connect);
  QWidget* startup = column_of(startup_rows);
  tc.right->addWidget(_s5_collapse_header(QStringLiteral("Startup"), startup, false));
  tc.right->addWidget(startup);
  tc.right->addStretch(1);
  lay->addWidget(tc.container);

  QPushButton* rerun = _s5_chev_btn([this] { _re_setup(); });
  rerun->setObjectName(QStringLiteral("s5RerunSetup"));
  QWidget* setup = column_of({_s5_row(QStringLiteral("Re-run Setup Wizard"), QString(), rerun)});
  lay->addWidget(_s5_collapse_header(QStringLiteral("Setup"), setup, false));
  lay->addWidget(setup);
  lay->addStretch(1);
  return _s5_wrap(page);
}

// --- Device --------------------------------------------------------------------------------

SettingsDialog::DeviceFacts SettingsDialog::_device_facts() const {
  // Host and device may each be missing. The facts then say not connected and hold placeholders,
  // so callers can print every field without testing it.
  DeviceHost* dev = _host ? _host->device_host() : nullptr;
  DeviceFacts f;
  // The link's state, as the title bar and the header readout show it: a reader left over
  // from an unplugged deck is no connection.
  f.connected = dev && dev->device_connected();
  // The port comes from the host's reader and not from the device, so it can be filled in while
  // connected is false. Only connected tells whether there is a link.
  f.port = _host ? _host->reader_port() : QString();
  if (f.port.isEmpty()) f.port = QString::fromUtf8(kNoValue);
  // Trimming comes before the empty test, so a serial made of blanks counts as missing. Type and
  // firmware are treated the same way.
  f.serial = dev ? dev->device_serial().trimmed() : QString();
  if (f.serial.isEmpty()) f.serial = QString::fromUtf8(kNoValue);
  f.type = dev ? dev->device_type().trimmed() : QString();
  // The type is the label of the connection row, so it falls back to a model name and not to the
  // dash.
  if (f.type.isEmpty()) f.type = QStringLiteral("R5K");
  f.firmware = dev ? dev->firmware_version().trimmed() : QString();
  if (f.firmware.isEmpty()) f.firmware = QString::fromUtf8(kNoValue);
  return f;
}

namespace {
// Port and serial are used only while connected; if the deck gave no serial, the text ends in "SN"
// and the dash.
QString connection_sub(const SettingsDialog::DeviceFacts& f) {
  return f.connected ? QStringLiteral("connected via %1 \u00B7 SN %2").arg(f.port, f.serial)
                     : QStringLiteral("not connected");
}

// Recolours an existing status widget in place, finding its parts by object name, so those names
// must match the ones set where the widget is made. The dot takes the colour as given, while the
// text colour is first adjusted to be readable on the lightest panel shade.
void set_status(QWidget* status, const QString& text, const QString& color) {
  if (!status) return;
  if (auto* dot = status->findChild<QFrame*>(QStringLiteral("s5StatusDot"))) {
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px; border: none;").arg(color));
  }
  if (auto* l = status->findChild<QLabel*>(QStringLiteral("s5StatusText"))) {
    l->setText(text);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(_legible_on(color, S5_PANEL_LIGHTEST)));
  }
}

// A label that is not found is skipped, so a row built without a sub line can be passed as well.
void set_row_texts(QFrame* row, const QString& label, const QString& sub) {
  if (!row) return;
  if (auto* l = row->findChild<QLabel*>(QStringLiteral("s5RowLabel"))) l->setText(label);
  if (auto* s = row->findChild<QLabel*>(QStringLiteral("s5RowSub"))) s->setText(sub);
}
}  // namespace

void SettingsDialog::_refresh_device_facts() {
  const DeviceFacts f = _device_facts();
  // The unit separator keeps neighbouring fields apart: "ab" with "c" and "a" with "bc" would
  // otherwise join to the same text and hide a change.
  const QString facts = QStringList{f.connected ? QStringLiteral("1") : QStringLiteral("0"), f.port, f.serial, f.type,
                                    f.firmware}
                            .join(QChar(0x1f));
  if (facts != _facts_told) {
    // A null string means no facts were recorded yet. The joined text holds separators and is
    // never null, so the first call records the facts without a signal and later calls emit only
    // on a difference.
    const bool first = _facts_told.isNull();
    // Stored before the signal goes out, so a slot that calls back into this method finds the
    // facts already told and does not set off another round.
    _facts_told = facts;
    if (!first) emit device_facts_changed();
  }
  // A disabled button means a reconnect is still running, so its "Reconnecting…" note is left
  // alone until the reconnect callback enables the button.
  if (f.connected) {
    // "No deck found" and "not sent" were about a link that is there now.
    if (_dev_conn_note && _disconnect_btn && _disconnect_btn->isEnabled()) _s5_set_note(_dev_conn_note, QString());
    // This runs on each refresh while connected, not only when the facts change, so a line refused
    // by a busy deck gets another try at the next refresh.
    if (!_deck_notes.isEmpty()) _deck_came();
  }
  // The widgets below exist only once _build_device5 has run. The signal and the resending above
  // do not depend on them and work without the page.
  if (!_dev_conn_row) return;
  set_row_texts(_dev_conn_row, f.type, connection_sub(f));
  if (f.connected) {
    set_status(_dev_conn_status, f.port, S5_ORANGE);
  } else {
    set_status(_dev_conn_status, QStringLiteral("Disconnected"), S5_DIM);
  }
  set_row_texts(_dev_fw_row, QStringLiteral("Firmware"), QStringLiteral("v") + f.firmware);
  // The firmware status follows the link and not the version: a connected deck that gave no
  // version shows "Connected" beside "v" and the dash.
  set_status(_dev_fw_status, f.connected ? QStringLiteral("Connected") : QStringLiteral("Unknown"),
             f.connected ? S5_ORANGE : S5_DIM);
  _s5_restyle_button(_disconnect_btn, f.connected ? QStringLiteral("Disconnect") : QStringLiteral("Reconnect"),
                     f.connected ? QStringLiteral("danger") : QStringLiteral("ghost"));
}

QWidget* SettingsDialog::_build_device5() {
  // One snapshot feeds the whole page, so status, button and rows agree with each other. The
  // references below point into it and must not be captured by handlers that outlive this call.
  const DeviceFacts facts = _device_facts();
  const bool connected = facts.connected;
  const QString& port = facts.port;
  const QString& type = facts.type;
  const QString& firmware = facts.firmware;

  auto [page, lay] = _s5_page();
  page->setObjectName(QStringLiteral("s5Device"));
  TwoCol tc = _s5_twocol();

  // Connection.
  tc.left->addWidget(_s5_section(QStringLiteral("Connection")));
  QWidget* status = connected ? _s5_status(port) : _s5_status(QStringLiteral("Disconnected"), S5_DIM);
  // Status, button, rows and note are kept in members because _refresh_device_facts rewrites them
  // in place instead of building the page again.
  _dev_conn_status = status;
  _disconnect_btn = connected ? _s5_button(QStringLiteral("Disconnect"), QStringLiteral("danger"))
                              : _s5_button(QStringLiteral("Reconnect"), QStringLiteral("ghost"));
  _disconnect_btn->setObjectName(QStringLiteral("s5Disconnect"));
  connect(_disconnect_btn, &QPushButton::clicked, this, [this] { _on_s5_disconnect_toggle(); });
  _dev_conn_row = _s5_row(type, connection_sub(facts), _s5_compose({status, _disconnect_btn}, 12));
  tc.left->addWidget(_dev_conn_row);
  _dev_conn_note = _s5_note(QStringLiteral("s5DeviceConnNote"));
  tc.left->addWidget(_dev_conn_note);

  // Response curve and icons.
  tc.left->addWidget(_s5_section(QStringLiteral("Device")));
  // Only a stored 1 selects LOG; 0, 7, -1 or unreadable text all give LINEAR. It captures nothing
  // but this, so the on-show handler can keep a copy after the method returns.
  const auto stored_curve = [this] {
    const int curve = setting_int(_settings, QStringLiteral("slider_curve"), 0);
    return curve == 1 ? 1 : 0;
  };
  const int curve = stored_curve();
  QList<QWidget*> curve_btns;
  for (int i = 0; i < 2; ++i) {
    auto* b = new QPushButton(i == 0 ? QStringLiteral("LINEAR") : QStringLiteral("LOG"));
    b->setObjectName(i == 0 ? QStringLiteral("s5CurveLinear") : QStringLiteral("s5CurveLog"));
    QFont f(S5_DISP(), 11);
    f.setWeight(QFont::DemiBold);
    b->setFont(f);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    // Push buttons inside a dialog are auto-default unless told otherwise, and Enter could then
    // press one and change the curve.
    b->setAutoDefault(false);
    b->setStyleSheet(curve_button_css(i == curve));
    // The index is captured by value, since the loop variable is gone by the time of a click. Both
    // buttons are restyled because choosing one deselects the other.
    connect(b, &QPushButton::clicked, this, [this, i] {
      for (int k = 0; k < 2; ++k) _curve_btns[k]->setStyleSheet(curve_button_css(k == i));
      _on_s5_curve(i);
    });
    // The position in this array is also the value stored as slider_curve: 0 for LINEAR, 1 for
    // LOG.
    _curve_btns[i] = b;
    curve_btns << b;
  }
  QWidget* curve_pair = _s5_compose(curve_btns, 6);
  // The setup's Response page stores the curve too, after this page may have been built.
  _s5_on_show(curve_pair, [this, stored_curve] {
    const int now = stored_curve();
    for (int k = 0; k < 2; ++k) _curve_btns[k]->setStyleSheet(curve_button_css(k == now));
  });
  tc.left->addWidget(
      _s5_row(QStringLiteral("Response Curve"), QStringLiteral("movement \u2192 value mapping"), curve_pair));
  _dev_curve_note = _s5_note(QStringLiteral("s5CurveNote"));
  tc.left->addWidget(_dev_curve_note);
  QPushButton* icons = _s5_chev_btn([this] { _open_icon_manager(); });
  icons->setObjectName(QStringLiteral("s5IconManager"));
  // Without the hook the button is greyed out, as a click would have nothing to open.
  icons->setEnabled(static_cast<bool>(_ext.open_icon_manager));
  tc.left->addWidget(_s5_row(QStringLiteral("Manage Device Icons"), QString(), icons));
  tc.left->addStretch(1);

  // Firmware.
  tc.right->addWidget(_s5_section(QStringLiteral("Firmware")));
  _dev_fw_status = connected ? _s5_status(QStringLiteral("Connected")) : _s5_status(QStringLiteral("Unknown"), S5_DIM);
  _dev_fw_row = _s5_row(QStringLiteral("Firmware"), QStringLiteral("v") + firmware, _dev_fw_status);
  tc.right->addWidget(_dev_fw_row);
  if (_ext.firmware_rows) _ext.firmware_rows(*this, tc.right);

  // Audio values, stored only.
  tc.right->addWidget(_s5_section(QStringLiteral("Audio")));
  // Written as a number and read back through text by setting_int; a missing or unreadable value
  // shows as 500. A readable value outside the usual range reaches the stepper unchanged.
  QWidget* refresh = _s5_stored_stepper(
      [this] { return setting_int(_settings, QStringLiteral("audio_refresh_ms"), 500); },
      [this](int v) {
        if (_settings) _settings->setValue(QStringLiteral("audio_refresh_ms"), v);
      },
      100, 5000, 100, QStringLiteral("ms"));
  refresh->setObjectName(QStringLiteral("s5AudioRefresh"));
  tc.right->addWidget(_s5_row(QStringLiteral("Audio Refresh Rate"), QStringLiteral("meter poll interval"), refresh));
  QWidget* volume = _s5_stored_stepper(
      [this] { return setting_int(_settings, QStringLiteral("default_volume"), 80); },
      [this](int v) {
        if (_settings) _settings->setValue(QStringLiteral("default_volume"), v);
      },
      0, 100, 5, QStringLiteral("%"));
  volume->setObjectName(QStringLiteral("s5DefaultVolume"));
  tc.right->addWidget(_s5_row(QStringLiteral("Default Volume"), QStringLiteral("new channels"), volume));

  // Reset and recovery.
  tc.right->addWidget(_s5_section(QStringLiteral("Reset & Recovery")));
  QPushButton* cal = _s5_button(QStringLiteral("Reset"), QStringLiteral("ghost"), [this] { _reset_calibration(); });
  cal->setObjectName(QStringLiteral("s5CalReset"));
  tc.right->addWidget(_s5_row(QStringLiteral("Reset Slider Calibration"), QString(), cal));
  QPushButton* erase = _s5_button(QStringLiteral("Erase"), QStringLiteral("danger"), [this] { _factory_reset(); });
  erase->setObjectName(QStringLiteral("s5FactoryReset"));
  tc.right->addWidget(
      _s5_row(QStringLiteral("Factory Reset Device"), QStringLiteral("restore to out-of-box state"), erase));
  tc.right->addStretch(1);
  lay->addWidget(tc.container);
  lay->addStretch(1);
  return _s5_wrap(page);
}

// --- Handlers ------------------------------------------------------------------------------

bool SettingsDialog::_send_serial_command(const QString& line) {
  // This form reports only that the link accepted the line. Whether it was really written is told
  // by the overload that takes an outcome.
  DeviceHost* dev = _host ? _host->device_host() : nullptr;
  if (!dev) return false;
  // True when the link took the line (an open port, no transfer holding it).
  return dev->write_device_line(line);
}

// The outcome can run before this method returns, when there is no device or the link refuses the
// line, or later, once the write has ended. Callers must be ready for both.
void SettingsDialog::_send_serial_command(const QString& line, std::function<void(bool)> outcome) {
  DeviceHost* dev = _host ? _host->device_host() : nullptr;
  if (!dev) {
    if (outcome) outcome(false);
    return;
  }
  // Told once the line went out or was lost: a deck that stops reading never holds the window.
  QPointer<QObject> self(this);
  // Outcomes touch widgets, which Qt allows only on the GUI thread, so the result is handed over
  // through deliver_to_gui instead of being used inside the write callback.
  const bool taken = dev->write_device_line(line, [self, outcome](bool written) {
    deliver_to_gui(self, [outcome, written] {
      if (outcome) outcome(written);
    });
  });
  // This relies on the device not using its callback for a line it refused; otherwise the outcome
  // would run twice.
  if (!taken && outcome) outcome(false);
}

// The kept text decides what a failure means. If it is given, the choice is saved locally and the
// line is remembered for resending; if it is empty, the note only reports the failure and the line
// is dropped.
void SettingsDialog::_send_and_tell(const QString& line, QLabel* note, const QString& kept) {
  // The answer may come after the page or the dialog is gone, so both are held through pointers
  // that turn null on destruction.
  QPointer<QLabel> shown(note);
  QPointer<SettingsDialog> self(this);
  _send_serial_command(line, [self, shown, line, kept](bool written) {
    if (!self || !shown) return;
    if (written) {
      // With the property cleared, a later _deck_came has no line to send again for this note and
      // only empties its text.
      shown->setProperty("unsent_line", QVariant());
      _s5_set_note(shown, QString());
      return;
    }
    // Remembered until a deck comes: a choice kept here is sent then.
    shown->setProperty("unsent_line", kept.isEmpty() ? QVariant() : QVariant(line));
    shown->setProperty("unsent_kept", kept);
    // Each label is listed once, and a newer failure overwrites its properties, so the last choice
    // wins: LINEAR and then LOG pressed without a deck leaves only SET_CURVE,1 to be sent.
    if (!self->_deck_notes.contains(shown)) self->_deck_notes.append(shown);
    DeviceHost* dev = self->_host ? self->_host->device_host() : nullptr;
    // A failed write on a live link is put down to a running transfer. For the curve without a
    // deck, the note reads "The curve is saved here, but not sent: no deck is connected."
    const QString why = dev && dev->device_connected()
                            ? QStringLiteral("the deck is busy with a transfer. Try again in a moment.")
                            : QStringLiteral("no deck is connected.");
    _s5_set_note(shown, kept.isEmpty() ? QStringLiteral("Not sent: %1").arg(why)
                                       : QStringLiteral("%1, but not sent: %2").arg(kept, why));
  });
}

void SettingsDialog::_deck_came() {
  // The list is taken out and the member emptied before any sending. A failing _send_and_tell can
  // append to _deck_notes at once, which would otherwise change the list during the loop.
  const QList<QPointer<QLabel>> notes = std::move(_deck_notes);
  _deck_notes.clear();
  for (const QPointer<QLabel>& note : notes) {
    // The label may have been destroyed while it waited for a deck.
    if (!note) continue;
    const QString line = note->property("unsent_line").toString();
    // No line means the failure was only reported, or a later send succeeded; either way only the
    // old text has to go.
    if (line.isEmpty()) {
      _s5_set_note(note, QString());
    } else {
      _send_and_tell(line, note, note->property("unsent_kept").toString());
    }
  }
}

void SettingsDialog::_on_theme_toggle(bool checked) {
  const QString mode = checked ? QStringLiteral("dark") : QStringLiteral("light");
  apply_theme(mode);
  _apply_style();
  _restyle_chrome();
  update();
  _refresh_conn_cards();
  // Emitted last, so listeners find this dialog already restyled in the new theme.
  emit theme_changed(mode);
}

void SettingsDialog::_on_aurora_anim_toggle(bool checked) {
  if (_settings) _settings->setValue(QStringLiteral("aurora_animate"), checked ? "true" : "false");
  if (_host) _host->set_aurora_animation(checked);
}

void SettingsDialog::_on_run_startup_toggle(bool checked) { _set_startup_enabled(checked); }

void SettingsDialog::_on_s5_curve(int index) {
  // Saved before sending, so the choice survives a failed send and the note can say that it is
  // kept here.
  if (_settings) _settings->setValue(QStringLiteral("slider_curve"), index);
  _send_and_tell(QStringLiteral("SET_CURVE,%1\n").arg(std::min(index, 1)), _dev_curve_note,
                 QStringLiteral("The curve is saved here"));
}

void SettingsDialog::_open_icon_manager() {
  if (_ext.open_icon_manager) _ext.open_icon_manager(*this);
}

void SettingsDialog::_reset_calibration() {
  // "No" is the default button, so pressing Enter by habit does not reset anything.
  const auto answer = QMessageBox::question(
      _box_parent(), QStringLiteral("Reset Calibration"),
      QStringLiteral("This will restore slider calibration to factory defaults.\nContinue?"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  // The result covers the writing of the line only; no reply from the deck is awaited.
  _send_serial_command(QStringLiteral("CAL_RESET\n"), [this](bool written) {
    if (written) {
      QMessageBox::information(_box_parent(), QStringLiteral("Calibration Reset"),
                               QStringLiteral("Slider calibration has been reset to defaults."));
    } else {
      QMessageBox::warning(_box_parent(), QStringLiteral("Calibration Reset"),
                           QStringLiteral("Could not communicate with device. Is it connected?"));
    }
  });
}

void SettingsDialog::_factory_reset() {
  const auto answer =
      QMessageBox::warning(_box_parent(), QStringLiteral("Factory Reset"),
                           QStringLiteral("This will erase all settings on your R5K device and reboot it. Continue?"),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  _send_serial_command(QStringLiteral("FACTORY_RESET\n"), [this](bool written) {
    if (written) {
      // The stored curve is dropped only once the command went out, and the next reading then
      // falls back to LINEAR. After a failed send the deck still has its settings, so the stored
      // choice stays too.
      if (_settings) _settings->remove(QStringLiteral("slider_curve"));
      QMessageBox::information(_box_parent(), QStringLiteral("Factory Reset"),
                               QStringLiteral("Device has been reset and is rebooting."));
    } else {
      QMessageBox::warning(_box_parent(), QStringLiteral("Factory Reset"),
                           QStringLiteral("Could not communicate with device. Is it connected?"));
    }
  });
}

void SettingsDialog::_on_s5_disconnect_toggle() {
  if (!_host) return;
  // The button acts on what it shows.
  if (_device_facts().connected) {
    _s5_set_note(_dev_conn_note, QString());
    _host->user_disconnect();
    // The button changes at once instead of waiting for the next facts refresh.
    _s5_restyle_button(_disconnect_btn, QStringLiteral("Reconnect"), QStringLiteral("ghost"));
  } else {
    // The button turns into Disconnect once something connected, not before: with no deck
    // there is nothing to disconnect, and the line under the row says why.
    _s5_set_note(_dev_conn_note, QStringLiteral("Reconnecting\u2026"), false);
    // Disabling blocks a second reconnect while this one runs, and also tells
    // _refresh_device_facts to leave the note in place.
    _disconnect_btn->setEnabled(false);
    QPointer<SettingsDialog> self(this);
    // The zero timer returns to the event loop first, so the note and the disabled button can be
    // painted before the reconnect starts.
    QTimer::singleShot(0, this, [self] {
      if (!self || !self->_host) return;
      self->_host->reconnect_device([self](bool connected, const QString& why) {
        if (!self) return;
        // Enabled before the result is looked at, so the button is usable again after a failure as
        // well as after a success.
        self->_disconnect_btn->setEnabled(true);
        self->_refresh_device_facts();
        // An empty reason is treated like success and just clears the note. "no deck found" is
        // matched by its exact text, so its wording must stay in step with what the host reports;
        // other reasons are shown as they come.
        if (connected || why.isEmpty()) {
          _s5_set_note(self->_dev_conn_note, QString());
        } else if (why == QLatin1String("no deck found")) {
          _s5_set_note(self->_dev_conn_note,
                       QStringLiteral("No deck found. Plug in the Ostrel Deck and press Reconnect again."));
        } else {
          _s5_set_note(self->_dev_conn_note, QStringLiteral("Could not reconnect: %1").arg(why));
        }
      });
    });
  }
}

void SettingsDialog::_re_setup() {
  if (_host) _host->stop_readers(true);
  if (_settings) _settings->remove(QStringLiteral("setup_complete"));
  if (_held) {
    // The page slides the view out and keeps it for later.
    if (_s5_back_cb) {
      // The callback is copied first, because closing the view may replace or clear the member
      // while it is still running.
      auto cb = _s5_back_cb;
      run_contained(cb, QStringLiteral("settings close for setup"));
    }
  } else {
    accept();
  }
  // Comes last, so the wizard starts only after the view has been told to close, with the readers
  // stopped and the setup mark removed.
  if (_host) _host->rerun_setup();
}

// --- Connections page ----------------------------------------------------------------------

QWidget* SettingsDialog::_build_connections5() {
  // Created on the first build and reused after that, so the state asked for by the methods below
  // stays in one object. It holds a pointer to _ext, which must outlive it.
  if (!_connections) _connections = std::make_unique<ConnectionsPage>(this, _settings, &_ext);
  return _connections->build();
}

bool SettingsDialog::_svc_connected(const QString& name) const {
  // Until the page has been built once, every service is reported as not connected.
  return _connections && _connections->_svc_connected(name);
}

void SettingsDialog::_refresh_conn_cards() {
  // The theme switch calls this whether or not the Connections page was ever built, so a missing
  // page is simply skipped.
  if (_connections) _connections->_refresh_conn_cards();
}

void SettingsDialog::_sync_card(const QString& name) {
  if (_connections) _connections->_sync_card(name);
}

}  // namespace ostrel
