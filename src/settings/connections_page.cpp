/*
 * Shows six outside services as cards, the connected ones on top and the rest in a group that
 * folds, and configures a service without leaving the page. build() creates the widgets once; a
 * worker then reads the stores and its answer marks the cards, which the page counts and sorts
 * from there on. An opener lifts the form out of a hidden dialog into the editor; closing hands
 * the form back, schedules the dialog's deletion and probes that card again. Answers may arrive
 * late, so a number per card decides which one counts.
 */
#include "settings/connections_page.h"

#include "core/account_token.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/secret_keeper.h"
#include "integrations/common/service_status.h"
#include "integrations/discord/discord_login_dialog.h"
#include "integrations/homeassistant/ha_login_dialog.h"
#include "integrations/obs/obs_login_dialog.h"
#include "integrations/printers/printer_login_dialog.h"
#include "integrations/spotify/spotify_login_dialog.h"
#include "settings/settings_dialog.h"
#include "ui/favicon_cache.h"
#include "ui/palette.h"
#include "ui/s5_service_card.h"

#include <QDir>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>

namespace ostrel {

namespace {

// A strip that reports presses anywhere on it.
class PressStrip : public QWidget {
 public:
  explicit PressStrip(std::function<void()> on_press) : _on_press(std::move(on_press)) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // The labels inside the strip pass presses on to it, so a click on the caret or the caption
    // counts too. Accepting the event ends its way up to the parents.
    if (_on_press) _on_press();
    event->accept();
  }

 private:
  std::function<void()> _on_press;
};

// An address written without a scheme parses as a path and has an empty host; the default address
// then supplies the domain, so the icon lookup still has a key.
QString maker_domain() {
  const QString host = QUrl(maker_base_url()).host();
  return host.isEmpty() ? QUrl(QString::fromLatin1(DEFAULT_MAKER_BASE_URL)).host() : host;
}

QString service_domain(const ConnectionsPage::Service& s) {
  return s.domain ? QString::fromLatin1(s.domain) : maker_domain();
}

}  // namespace

// The row order is the order of the cards and must match the openers array in build(), index by
// index. The table is a function static because the probe's worker reads it as well, and its
// one-time construction is guarded by the language.
const std::array<ConnectionsPage::Service, 6>& ConnectionsPage::services() {
  static const std::array<Service, 6> table = {{
      {SVC_SPOTIFY, "Playback, volume & playlists", "Connect", "spotify.png", "spotify.com"},
      {SVC_SMART_HOME, "Lights, switches & scenes", "Connect", "smarthome.png", "home-assistant.io"},
      {SVC_DISCORD, "Voice volume, mute & deafen", "Connect", "discord.png", "discord.com"},
      {SVC_OBS, "Scenes, record & mic mute", "Connect", "obs.png", "obsproject.com"},
      {SVC_PRINTER, "Print progress & temps", "Connect", "printer.png", "bambulab.com"},
      {SVC_ACCOUNT, "Browse & install plugins", "Sign In", "account.png", nullptr},
  }};
  return table;
}

// Nothing is created here: the pointers are borrowed, and the widgets come with build(). Null
// settings are allowed and switch the probes off, so the cards then keep their first state.
ConnectionsPage::ConnectionsPage(SettingsDialog* view, QSettings* settings, const SettingsExtensions* ext)
    : _view(view), _settings(settings), _ext(ext) {}

ConnectionsPage::~ConnectionsPage() {
  // A probe still reading the stores answers nobody; quit ends it.
  if (_active_dlg) {
    // Cut first, so that no signal of the dialog can call into a page that is being torn down. The
    // form goes back to its dialog and dies with it, while the fields and the dialog they are
    // wired to still exist together.
    _active_dlg->disconnect(this);
    if (_active_form) _active_form->setParent(_active_dlg);
    delete _active_dlg.data();
  }
}

// A name without a card counts as not connected. The free function ostrel::_svc_connected, which
// reads the settings, shares this name; the probes qualify it because inside the class the plain
// name means this one.
bool ConnectionsPage::_svc_connected(const QString& name) const {
  // What the card shows: the keyring is not asked on the window's thread (the card follows
  // the probes).
  const auto it = _conn_cards.find(name);
  return it != _conn_cards.end() && it->second->is_connected();
}

// Both groups have to exist before the cards are sorted into them, and the cards before the probe
// and the icon download start, because their answers look the cards up by name.
QWidget* ConnectionsPage::build() {
  auto [page, lay] = _view->_s5_page();
  _list_host = new QWidget(page);
  _list_host->setObjectName(QStringLiteral("connListHost"));
  _list_host->setStyleSheet(QStringLiteral("QWidget#connListHost { background: transparent; }"));
  auto* list = new QVBoxLayout(_list_host);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(6);
  list->addWidget(_view->_s5_section(QStringLiteral("Services"), false,
                                     QStringLiteral("0 / %1 connected").arg(kTotal), &_s5_conn_count_lbl));
  _list_note = new QLabel(_list_host);
  _list_note->setObjectName(QStringLiteral("connListNote"));
  _list_note->setTextFormat(Qt::PlainText);  // may quote the keyring
  _list_note->setWordWrap(true);
  _list_note->setStyleSheet(QStringLiteral("color: %1; background: transparent; padding: 2px 4px;").arg(S5_RED_TEXT()));
  _list_note->hide();
  list->addWidget(_list_note);

  // The references let one call fill both the group and the layout member. The style is bound to
  // the object name so that the transparent background does not spread to the cards inside.
  auto make_group = [&](QWidget*& group, QVBoxLayout*& glay, const char* name) {
    group = new QWidget(_list_host);
    group->setObjectName(QString::fromLatin1(name));
    group->setStyleSheet(QStringLiteral("QWidget#%1 { background: transparent; }").arg(QString::fromLatin1(name)));
    glay = new QVBoxLayout(group);
    glay->setContentsMargins(0, 0, 0, 0);
    glay->setSpacing(11);
  };
  make_group(_top_group, _top_lay, "connTopGroup");
  list->addWidget(_top_group);

  auto* header = new PressStrip([this] { _toggle_other(); });
  header->setParent(_list_host);
  header->setObjectName(QStringLiteral("connOtherHeader"));
  header->setCursor(Qt::PointingHandCursor);
  header->setStyleSheet(QStringLiteral("QWidget#connOtherHeader { background: transparent; }"));
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(2, 8, 2, 6);
  hl->setSpacing(9);
  _other_caret = new QLabel(QStringLiteral("\u25BE"), header);
  _other_caret->setFont(QFont(S5_MONO(), 9));
  _other_caret->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_GREY));
  hl->addWidget(_other_caret, 0, Qt::AlignVCenter);
  auto* caption = new QLabel(QStringLiteral("OTHER SERVICES"), header);
  QFont cf(S5_MONO(), 8);
  cf.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  caption->setFont(cf);
  caption->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_DIM));
  hl->addWidget(caption, 0, Qt::AlignVCenter);
  auto* rule = new QFrame(header);
  rule->setFixedHeight(1);
  rule->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(S5_SEP));
  hl->addWidget(rule, 1, Qt::AlignVCenter);
  _other_header = header;
  list->addWidget(header);
  make_group(_other_group, _other_lay, "connOtherGroup");
  list->addWidget(_other_group);

  // Matched to services() by position: index 1 is the smart home row, so entry 1 opens the Home
  // Assistant form. A new or moved row needs the same change here.
  const std::function<void()> openers[kTotal] = {
      [this] { _open_spotify_login(); }, [this] { _open_ha_login(); },     [this] { _open_discord_login(); },
      [this] { _open_obs_login(); },     [this] { _open_printer_login(); }, [this] { _open_ostrel_login(); }};
  QStringList missing;
  for (int i = 0; i < kTotal; ++i) {
    const Service& s = services()[i];
    QString icon = _favicon_path(service_domain(s));
    // Without a cached favicon the card starts with the bundled picture, and the service is noted
    // for a download that replaces it later.
    if (!QFile::exists(icon)) {
      icon = QDir(_BASE_DIR()).filePath(QStringLiteral("assets/services/") + QString::fromLatin1(s.image));
      missing << QString::fromLatin1(s.name);
    }
    auto* card = new _S5ServiceCard(icon, QString::fromLatin1(s.name), QString::fromLatin1(s.desc), openers[i], false,
                                    QString::fromLatin1(s.label), _list_host);
    card->setObjectName(QStringLiteral("s5svc"));
    // The card carries its service name so that _refresh_conn_cards() can get from the ordered
    // list back to the keys of _conn_cards.
    card->setProperty("service", QString::fromLatin1(s.name));
    _conn_cards[QString::fromLatin1(s.name)] = card;
    _conn_card_order.push_back(card);
  }
  // Puts the new cards into the groups at once, so the page is complete before a probe has
  // answered.
  _reorder_conn();

  lay->addWidget(_list_host);
  // The editor shares the page with the list and starts hidden; from then on one of the two is
  // shown at a time.
  lay->addWidget(_build_conn_editor());
  lay->addStretch(1);
  QWidget* wrapped = _view->_s5_wrap(page);
  if (!missing.isEmpty()) _start_favicon_fetch(missing);
  _start_probe();
  // The page is built ahead (and kept): the first-run setup, another form or a sign-in may
  // have stored a service since. Each showing asks the stores again, six cards off the
  // window's thread; the one at build already does so for the first.
  _view->_s5_on_show(page, [this] {
    // Until the build's own probe has answered, a showing would ask the same question twice.
    if (_probe_applied) _refresh_conn_cards();
  });
  return wrapped;
}

// Builds the frame that borrowed forms are put into. The host has no parent here; the layout in
// build() gives it one.
QWidget* ConnectionsPage::_build_conn_editor() {
  _editor_host = new QWidget;
  _editor_host->setObjectName(QStringLiteral("connEditorHost"));
  _editor_host->setStyleSheet(QStringLiteral("QWidget#connEditorHost { background: transparent; }"));
  auto* lay = new QVBoxLayout(_editor_host);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->setSpacing(10);
  _editor_back = new QPushButton(QStringLiteral("\u2039  Back"), _editor_host);
  _editor_back->setObjectName(QStringLiteral("connEditorBack"));
  QFont bf(S5_DISP(), 11);
  bf.setWeight(QFont::DemiBold);
  _editor_back->setFont(bf);
  _editor_back->setCursor(Qt::PointingHandCursor);
  // Pressing Back leaves the keyboard focus in the form's field, and without auto-default the
  // button does not become what Enter triggers inside a dialog.
  _editor_back->setFocusPolicy(Qt::NoFocus);
  _editor_back->setAutoDefault(false);
  _editor_back->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: rgba(255,255,255,0.08); "
                                             "border: none; border-radius: 8px; padding: 6px 14px; }"
                                             "QPushButton:hover { background: rgba(255,255,255,0.15); }")
                                  .arg(S5_WHITE));
  // Back goes through the dialog's own reject, not straight to closing, so that the dialog can do
  // its cancelling.
  connect(_editor_back, &QPushButton::clicked, this, [this] { _conn_editor_back(); });
  head->addWidget(_editor_back);
  _editor_title = new QLabel(_editor_host);
  _editor_title->setObjectName(QStringLiteral("connEditorTitle"));
  QFont tf(S5_DISP(), 14);
  tf.setWeight(QFont::DemiBold);
  _editor_title->setFont(tf);
  _editor_title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_WHITE));
  head->addWidget(_editor_title);
  head->addStretch(1);
  lay->addLayout(head);
  _editor_body = new QFrame(_editor_host);
  _editor_body->setObjectName(QStringLiteral("connEditorBody"));
  _editor_body_lay = new QVBoxLayout(_editor_body);
  _editor_body_lay->setContentsMargins(6, 6, 6, 6);
  _editor_body_lay->setSpacing(0);
  lay->addWidget(_editor_body);
  _editor_host->hide();
  return _editor_host;
}

// --- Probes --------------------------------------------------------------------------------

void ConnectionsPage::_start_favicon_fetch(const QStringList& names) {
  QStringList domains;
  // The answers are keyed by domain while the cards are keyed by service name, so the way back is
  // noted here. This needs a different domain for each service.
  QMap<QString, QString> name_of_domain;
  for (const Service& s : services()) {
    if (!names.contains(QString::fromLatin1(s.name))) continue;
    const QString d = service_domain(s);
    domains << d;
    name_of_domain[d] = QString::fromLatin1(s.name);
  }
  _fetch_favicons_async(domains, this, [this, name_of_domain](const QHash<QString, QString>& results) {
    for (auto it = results.begin(); it != results.end(); ++it) {
      // A domain that was not asked for maps to an empty name, which finds no card and is skipped.
      const auto card = _conn_cards.find(name_of_domain.value(it.key()));
      if (card != _conn_cards.end()) card->second->set_icon(it.value());
    }
  });
}

// The first probe after build(). It can turn cards on but not off; later changes in both
// directions come through _probe_cards().
void ConnectionsPage::_start_probe() {
  if (!_settings) return;
  // The keyring may be locked or slow to answer: the stores are read off the window's thread
  // (its own settings object on the same file), and a page gone by then hears nothing.
  const SettingsFile file(*_settings);
  // A card probed again meanwhile (a showing, an editing that ended) keeps that answer.
  const QHash<QString, int> asked = _card_probes;
  run_off_gui<QHash<QString, bool>>(
      this,
      [file] {
        QHash<QString, bool> found;
        const std::unique_ptr<QSettings> s = file.open();
        for (const Service& svc : services()) {
          const QString name = QString::fromLatin1(svc.name);
          // Only the connected services enter the result, so a name that is absent leaves its card
          // as it is.
          if (ostrel::_svc_connected(*s, name)) found.insert(name, true);
        }
        return found;
      },
      [this, asked](QHash<QString, bool> found) {
        if (!found.isEmpty()) {
          for (auto it = found.begin(); it != found.end(); ++it) {
            // Example: OBS has no number yet, so the snapshot gives 0. If its form is closed while
            // the worker still reads, _probe_cards() makes it 1; 1 differs from 0, and the older
            // answer is dropped for that card alone.
            if (_card_probes.value(it.key()) != asked.value(it.key())) continue;
            const auto card = _conn_cards.find(it.key());
            if (card != _conn_cards.end()) card->second->set_connected(true);
          }
          _s5_refresh_conn_count();
        }
        // Set even when nothing was found, because from here on each showing of the page may probe
        // again.
        _probe_applied = true;
      });
}

// --- Cards and groups ----------------------------------------------------------------------

void ConnectionsPage::_s5_refresh_conn_count() {
  if (!built()) return;
  int n = 0;
  for (auto* card : _conn_card_order) n += card->is_connected() ? 1 : 0;
  if (_s5_conn_count_lbl) _s5_conn_count_lbl->setText(QStringLiteral("%1 / %2 CONNECTED").arg(n).arg(kTotal));
  _reorder_conn();
}

void ConnectionsPage::_reorder_conn() {
  if (!built()) return;
  // The cards leave both layouts before any is added again; removing one from a layout it is not
  // in does nothing. Adding them back in creation order keeps the table's order in each group:
  // with Discord and Spotify connected, Spotify still stands first.
  for (auto* card : _conn_card_order) {
    _top_lay->removeWidget(card);
    _other_lay->removeWidget(card);
  }
  int others = 0;
  int connected = 0;
  for (auto* card : _conn_card_order) {
    if (card->is_connected()) {
      card->setParent(_top_group);
      _top_lay->addWidget(card);
      ++connected;
    } else {
      card->setParent(_other_group);
      _other_lay->addWidget(card);
      ++others;
    }
    // Giving a widget a new parent hides it, so each card has to be shown again.
    card->show();
  }
  _other_header->setVisible(others > 0);
  // Until the user presses the header, the lower group is open exactly when nothing is connected.
  // After a press, the user's choice holds for as long as this page exists.
  if (!_other_touched) _other_expanded = connected == 0;
  _set_other_visible();
}

void ConnectionsPage::_set_other_visible() {
  // With all six services connected the group is empty, and it stays hidden even when it counts as
  // expanded.
  _other_group->setVisible(_other_expanded && _other_lay->count() > 0);
  _other_caret->setText(_other_expanded ? QStringLiteral("\u25BE") : QStringLiteral("\u25B8"));
}

void ConnectionsPage::_toggle_other() {
  // From here on _reorder_conn() no longer decides whether the group is open.
  _other_touched = true;
  _other_expanded = !_other_expanded;
  _set_other_visible();
}

void ConnectionsPage::_refresh_conn_cards() {
  if (!built()) return;
  QStringList names;
  for (auto* card : _conn_card_order) names << card->property("service").toString();
  _probe_cards(names);
}

void ConnectionsPage::_sync_card(const QString& name) {
  // There is nothing to probe for an unknown name; the count and the groups are still brought up
  // to date.
  if (_conn_cards.find(name) == _conn_cards.end()) {
    _s5_refresh_conn_count();
    return;
  }
  _probe_cards({name});
}

// Numbers the probe for each card, asks for the keys of all named services in one request and
// reads the states when the answer is in. The values themselves are not used here:
// ostrel::_svc_connected decides from the settings.
void ConnectionsPage::_probe_cards(const QStringList& names) {
  if (!_settings) return;
  // The credentials come from the keyring, which may be locked or slow: the cards keep what
  // they show until it has answered, and only each card's latest probe counts.
  QStringList keys;
  QHash<QString, int> mine;
  for (const QString& name : names) {
    keys += _svc_secret_keys(name);
    // Example: OBS is probed twice, as 3 and then 4. The answer to 3 finds 4 as the latest number
    // and leaves the card alone; the answer to 4 sets it.
    mine.insert(name, ++_card_probes[name]);
  }
  _get_secrets_later(this, keys, [this, mine](const SecretValues&) {
    bool changed = false;
    for (auto it = mine.begin(); it != mine.end(); ++it) {
      if (_card_probes.value(it.key()) != it.value()) continue;
      const auto card = _conn_cards.find(it.key());
      if (card == _conn_cards.end()) continue;
      card->second->set_connected(ostrel::_svc_connected(*_settings, it.key()));
      changed = true;
    }
    // When newer probes have overtaken every card of this one, the groups are not touched.
    if (changed) _s5_refresh_conn_count();
  });
}

// --- Inline editor -------------------------------------------------------------------------

bool ConnectionsPage::editing() const { return _editor_host && _editor_host->isVisibleTo(_editor_host->parentWidget()); }

FramelessDialog* ConnectionsPage::active_dialog() const { return _active_dlg.data(); }

// Takes over a new dialog from the factory and shows its form in the page. A factory that throws
// or returns null changes nothing: the list, or an editing already open, stays as it was.
void ConnectionsPage::_show_service_config(const std::function<FramelessDialog*()>& factory, const QString& name) {
  if (!_editor_host) return;
  FramelessDialog* dlg = nullptr;
  try {
    dlg = factory();
  } catch (...) {
    qCritical("service config build failed for %s: %s", qPrintable(name),
              qPrintable(describe_exception(std::current_exception())));
    return;
  }
  if (!dlg) {
    qCritical("service config build failed for %s: no form", qPrintable(name));
    return;
  }
  // The dialog stays hidden for good: only its form is shown, inside the page.
  dlg->setAttribute(Qt::WA_DeleteOnClose, false);
  dlg->setModal(false);
  // An editing still open (its form was left in the body) ends with its dialog.
  if (_active_dlg && _active_dlg != dlg) {
    // The old dialog is cut off before the new one takes its place; a late finished signal from it
    // would otherwise close the new form. Deleting it later lets its handlers that are still
    // running return first.
    _active_dlg->disconnect(this);
    if (_active_form) _active_form->setParent(_active_dlg);
    _active_dlg->deleteLater();
  }
  _active_dlg = dlg;
  _active_name = name;
  run_contained(
      [&] {
        // The form's captions in the glass's tones (the dialog is never shown here, so it is
        // done now), and fields boxed in the settings view's own colours: the view stays dark
        // in both themes, where the theme's field colours would not read.
        dlg->_restyle_chrome();
        // The form leaves its dialog and with it the dialog's style sheet, so the body carries a
        // copy. The field rules come last because, of equally specific rules, the later one wins.
        _editor_body->setStyleSheet(
            QStringLiteral("QFrame#connEditorBody { background: rgba(255,255,255,0.04); "
                           "border: none; border-radius: 14px; }\n") +
            dlg->styleSheet() +
            QStringLiteral("\nQLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; "
                           "padding: 8px 12px; font-size: 13px; selection-background-color: %4; selection-color: %5; }\n"
                           "QLineEdit:focus { border-color: %4; }\n")
                .arg(S5_CARD2, S5_WHITE, S5_WIRE, S5_ORANGE, ON_ACCENT));
        // Without its own background the form lets the body's rounded panel show through.
        dlg->_content->setStyleSheet(dlg->_content->styleSheet() +
                                     QStringLiteral("QWidget#dlg_content { background: transparent; }"));
      },
      QStringLiteral("inline form style"));
  // takeAt hands over the layout item but not its widget, so the two are released separately. The
  // widget goes later because one of its handlers may still be running.
  while (QLayoutItem* item = _editor_body_lay->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // Adding the form to the layout makes the body its parent, so from here on the dialog would no
  // longer delete it. _active_form remembers it for the way back.
  _active_form = dlg->_content;
  _editor_body_lay->addWidget(dlg->_content);
  dlg->_content->show();
  _editor_title->setText(name);
  connect(dlg, &QDialog::finished, this, &ConnectionsPage::_on_conn_dlg_finished);
  _list_host->hide();
  _editor_host->show();
}

// Normally reject emits finished, which has closed the editor by the time the call returns. If
// run_contained reports failure, the page closes the form itself.
void ConnectionsPage::_conn_editor_back() {
  if (_active_dlg) {
    if (run_contained([this] { _active_dlg->reject(); }, QStringLiteral("inline form back"))) {
      if (editing()) _close_service_config();  // a dialog whose reject did not finish it
      return;
    }
  }
  _close_service_config();
}

// The result is ignored: the card is probed again in either case, so what is in the stores decides
// what it shows.
void ConnectionsPage::_on_conn_dlg_finished(int) { _close_service_config(); }

void ConnectionsPage::_close_service_config() {
  if (!_editor_host) return;
  _editor_host->hide();
  _list_host->show();
  // Name and dialog are copied out and the members cleared before anything else happens, so a
  // second call finds no dialog and no name and just shows the list again.
  const QString name = _active_name;
  QPointer<FramelessDialog> dlg = _active_dlg;
  _active_dlg = nullptr;
  _active_name.clear();
  if (dlg) {
    dlg->disconnect(this);
    // The form goes with its dialog: its buttons and fields are wired to the dialog and its
    // workers (the Spotify sign-in's listener), which must not outlive it.
    if (_active_form) {
      _editor_body_lay->removeWidget(_active_form);
      _active_form->hide();
      _active_form->setParent(dlg);
    }
    // This usually runs inside the dialog's own finished signal, where deleting it directly would
    // pull it away under the running call.
    dlg->deleteLater();
  }
  _active_form = nullptr;
  // Probed after the form is gone, since the editing may have stored or removed credentials.
  if (!name.isEmpty()) _sync_card(name);
}

// --- Openers -------------------------------------------------------------------------------

void ConnectionsPage::_open_spotify_login() {
  // The dialog is created inside _show_service_config(), which catches a constructor that throws.
  // The name passed along must be the one in the table: it is the title and also the key of the
  // card to probe on closing.
  _show_service_config([this] { return new SpotifyLoginDialog(_settings, _view); }, QLatin1String(SVC_SPOTIFY));
}

void ConnectionsPage::_open_ha_login() {
  _show_service_config([this] { return new HALoginDialog(_settings, _view); }, QLatin1String(SVC_SMART_HOME));
}

void ConnectionsPage::_open_discord_login() {
  _show_service_config([this] { return new DiscordLoginDialog(_settings, _view); }, QLatin1String(SVC_DISCORD));
}

void ConnectionsPage::_open_obs_login() {
  _show_service_config([this] { return new OBSLoginDialog(_settings, _view); }, QLatin1String(SVC_OBS));
}

void ConnectionsPage::_open_printer_login() {
  _show_service_config([this] { return new PrinterLoginDialog(_settings, _view); }, QLatin1String(SVC_PRINTER));
}

// The account card works as a toggle: connected, a press signs out; otherwise it opens the sign-in
// form.
void ConnectionsPage::_open_ostrel_login() {
  _list_note->hide();  // what it said was about an earlier press
  // Signed in as the card shows it (its latest probe): the keyring is not asked here.
  if (_svc_connected(QLatin1String(SVC_ACCOUNT))) {
    // Queued: the window's thread does not wait for the keyring. A token the keyring keeps is
    // still a sign-in: the card goes back and the page says why.
    _del_secret_later(QStringLiteral("ostrel_jwt"), this, [this](const SecretWriteAnswer& a) {
      // Having no store at all counts as signed out. The user name is removed only on this branch,
      // so that a token that could not be deleted keeps its name.
      if (a.ok || a.no_store) {
        if (_settings) _settings->remove(QStringLiteral("ostrel_username"));
      } else {
        _list_note->setText(QStringLiteral("Could not sign out: %1. The account stays signed in.").arg(a.why));
        _list_note->show();
      }
      _sync_card(QLatin1String(SVC_ACCOUNT));
    });
    // Probes right after the deletion was queued. The probe made when the deletion answers has a
    // higher number and overrides this one.
    _sync_card(QLatin1String(SVC_ACCOUNT));
    return;
  }
  // The sign-in form comes from the extensions; without them the press ends in a note on the page.
  if (!_ext || !_ext->account_sign_in) {
    qWarning("account sign-in is not available in this build");
    _list_note->setText(QStringLiteral("Signing in is not available in this build of Ostrel Control."));
    _list_note->show();
    return;
  }
  _show_service_config([this] { return _ext->account_sign_in(*_view); }, QLatin1String(SVC_ACCOUNT));
}

}  // namespace ostrel
