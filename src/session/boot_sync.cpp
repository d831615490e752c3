#include "session/boot_sync.h"

#include "core/icon_ref.h"
#include "core/file_config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "device/device_text.h"

#include <QFile>

namespace ostrel {

const char* const BootSync::_DEFAULT_SLIDER_LABELS[4] = {"Master", "Music", "Browser", "System"};
const char* const BootSync::_DEFAULT_SLIDER_COLORS[4] = {"#ff4d14", "#30d158", "#ff9f0a", "#bf5af2"};

namespace {

const QString NL = QStringLiteral("\n");

// A free-text field must not end the line early.
QString one_line(QString s) {
  s.remove(QLatin1Char('\r'));
  s.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return s;
}

// 1 to `max_digits` hexadecimal digits.
bool is_hex_colour(const QString& s, int max_digits = 6) {
  if (s.isEmpty() || s.size() > max_digits) return false;
  for (const QChar c : s) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
          (c >= QLatin1Char('A') && c <= QLatin1Char('F')))) {
      return false;
    }
  }
  return true;
}

// An icon file goes by the name the icon sync gave it on the deck's drive, which holds no ";"
// nor control character. Blanks and commas stay: the "MCSET" row's fifth field and the "ICON"
// line's third run to the end of the line, and the labels there hold blanks and commas too, so
// neither moves a field. What could still end a field early (a ";" before the label, a control
// character, which the line writer turns into a blank) never reaches the line.
QString icon_for_icon_line(QString icon) {
  QString out;
  out.reserve(icon.size());
  for (const QChar c : icon)
    if (c.unicode() >= 0x20 && c.unicode() != 0x7F) out += c;
  return out;
}

QString icon_for_mcset_row(const QString& icon) {
  QString out;
  out.reserve(icon.size());
  for (const QChar c : icon) {
    if (c == QLatin1Char(';') || c.unicode() < 0x20 || c.unicode() == 0x7F) continue;
    out += c;
  }
  return out;
}

// A label or icon longer than the deck takes is cut to it, and the log says so: a row sent
// whole but never drawn whole only holds the link back (24 labels of 100 KB held the boot
// sync's READY back by seconds), and one too long for the link would not be sent at all.
QString deck_label(const QString& label, const QString& owner) {
  return _deck_text_cut(label, kDeckLabelChars, QStringLiteral("The label of ") + owner);
}
QString deck_icon(const QString& icon, const QString& owner) {
  return _deck_text_cut(icon, kDeckIconChars, QStringLiteral("The icon name of ") + owner);
}

QString strip_hashes(QString s) {
  while (s.startsWith(QLatin1Char('#'))) s.remove(0, 1);
  return s;
}

// The names of the profile list of profiles.json as far as the deck is told them, read afresh;
// empty when missing or unreadable. The file is only read here, never moved or rewritten.
std::vector<Json> read_profiles() {
  QFile f(CONFIG_DIR() + QStringLiteral("/profiles.json"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = f.readAll();
  // The deck is told the first names only, and entries that are not objects are no profiles:
  // a list item of another kind is kept as null, so the positions stay those of the file.
  static const JsonKeep names = JsonKeep::array(kMaxProfiles, JsonKeep::object({{"name", JsonKeep::scalar()}}));
  JsonLimits limits;
  limits.keep = &names;
  bool ok = false;
  const Json raw = json_parse_limited(bytes.constData(), bytes.constData() + bytes.size(), limits, &ok);
  if (!ok) return {};
  return _validated_profiles(raw);
}

QString profile_name(const Json& p) { return json_text(p, "name", QStringLiteral("Untitled")); }

}  // namespace

BootSync::BootSync(CommandQueue* queue, LineWriter write_now, Hooks hooks)
    : _queue(queue), _write_now(std::move(write_now)), _hooks(std::move(hooks)) {}

QStringList BootSync::_build_slider_cmds(int i) {
  const QString n = QString::number(i + 1);
  const std::string label_key = "ch_label_" + std::to_string(i);
  const QString label = _sl_cfg().contains(label_key) ? _sl_cfg().get_str(label_key)
                                                      : QString::fromLatin1(_DEFAULT_SLIDER_LABELS[i]);
  const IconRef icon = IconRef::parse(_sl_cfg().get_str("ch_icon_" + std::to_string(i)));
  const QString slider = QStringLiteral("slider %1").arg(n);
  QString icon_field;
  if (icon.is_symbol()) {
    icon_field = deck_icon(icon_for_icon_line(icon.device_text()), slider);
  } else if (icon.is_file()) {
    icon_field = QStringLiteral("FILE:") + deck_icon(icon_for_icon_line(icon.device_text()), slider);
  } else {
    icon_field = QStringLiteral(" ");
  }
  // A colour that is not 1-6 hex digits (or holds line breaks) would garble the line: the
  // slider's default colour goes instead.
  QString colour = strip_hashes(one_line(_sl_cfg().get_str("ch_color_" + std::to_string(i))).trimmed());
  if (!is_hex_colour(colour)) colour = strip_hashes(QString::fromLatin1(_DEFAULT_SLIDER_COLORS[i]));
  return {QStringLiteral("LABEL,") + n + QLatin1Char(',') + deck_label(one_line(label), slider) + NL,
          QStringLiteral("ICON,") + n + QLatin1Char(',') + one_line(icon_field) + NL,
          QStringLiteral("SLIDER_COLOR,") + n + QLatin1Char(',') + colour + NL};
}

QString BootSync::_build_macro_cache_cmd(int page, int slot) {
  const std::string g = std::to_string(page * 6 + slot);
  const QString button = QStringLiteral("macro button %1 of page %2").arg(slot + 1).arg(page + 1);
  QString label = _mac_cfg().get_str("mac_label_" + g);
  label.replace(QLatin1Char(';'), QLatin1Char(','));
  label = deck_label(one_line(label), button);

  const IconRef icon = IconRef::parse(_mac_cfg().get_str("mac_icon_" + g));
  const int flag = icon.is_symbol() ? 1 : 0;
  const QString icon_part = deck_icon(icon_for_mcset_row(icon.device_text()), button);

  // Up to six digits are RGB; seven or eight are AARRGGBB, whose alpha the deck does not
  // draw: only the RGB goes, so an opaque white is not taken for "FFFFFFFF", the theme
  // colour. Anything else is not a colour and the theme colour goes instead.
  QString colour = QStringLiteral("FFFFFFFF");
  const QString raw = strip_hashes(_mac_cfg().get_str("mac_color_" + g).trimmed());
  if (is_hex_colour(raw, 8)) {
    const uint rgb = raw.toUInt(nullptr, 16) & 0xFFFFFFu;
    colour = QString::number(rgb, 16).rightJustified(8, QLatin1Char('0')).toUpper();
  }

  // Built by joining, never by QString::arg: a "%1" in a label must reach the deck as typed.
  return QStringLiteral("MCSET ") + QString::number(page) + QLatin1Char(' ') + QString::number(slot) +
         QLatin1Char(' ') + QString::number(flag) + QLatin1Char(' ') + colour + QLatin1Char(' ') + icon_part +
         QLatin1Char(';') + label + NL;
}

QStringList BootSync::_build_macro_cache_commands() {
  QStringList out;
  for (int page = 0; page < 4; ++page) {
    for (int slot = 0; slot < 6; ++slot) out << _build_macro_cache_cmd(page, slot);
  }
  out << QStringLiteral("MCDONE\n");
  return out;
}

QStringList BootSync::_build_boot_commands() {
  QStringList out;
  for (int i = 0; i < 4; ++i) out << _build_slider_cmds(i);
  out << _build_macro_cache_commands();
  out << QStringLiteral("MACROPAGEINDEX=0,4\n");
  return out;
}

QString BootSync::_build_pc_profiles_cmd() {
  const std::vector<Json> profiles = read_profiles();
  if (profiles.empty()) return QString();
  QStringList names;
  for (size_t k = 0; k < profiles.size() && k < size_t(kDeckProfileNames); ++k) {
    names << _deck_profile_name(profile_name(profiles[k]));
  }
  return QStringLiteral("PC_PROFILES,") + QString::number(names.size()) + QLatin1Char(',') +
         names.join(QLatin1Char(',')) + NL;
}

QString BootSync::_build_pc_profile_active_cmd(const QString& active_name) {
  if (active_name.isEmpty()) return QString();
  const std::vector<Json> profiles = read_profiles();
  for (size_t k = 0; k < profiles.size() && k < 8; ++k) {
    if (profile_name(profiles[k]) == active_name) return QStringLiteral("PC_PROFILE_ACTIVE,%1\n").arg(k);
  }
  return QString();
}

QStringList BootSync::_boot_commands_with_extras() {
  QStringList cmds = _build_boot_commands();
  cmds << QStringLiteral("VER\n") << QStringLiteral("SN\n");
  const QString profiles = _build_pc_profiles_cmd();
  if (!profiles.isEmpty()) cmds << profiles;
  BootContribution extra;
  if (_hooks.gather) _hooks.gather(extra);
  if (extra.active_profile) {
    const QString active = _build_pc_profile_active_cmd(*extra.active_profile);
    if (!active.isEmpty()) cmds << active;
  }
  cmds << extra.master_lines;
  cmds << QStringLiteral("READY\n");
  return cmds;
}

void BootSync::_boot_device() {
  const QStringList cmds = _boot_commands_with_extras();
  _queue->_send_command_queue(cmds);
  if (_hooks.queued) _hooks.queued();
}

void BootSync::_sync_slider(int i) {
  if (i < 0 || i > 3) return;
  _queue->_send_command_queue(_build_slider_cmds(i));
}

void BootSync::_sync_macro(int g) {
  if (g < 0 || g > 23) return;
  _queue->_send_command_queue({_build_macro_cache_cmd(g / 6, g % 6)});
}

void BootSync::_sync_device_labels() {
  _queue->_send_command_queue(_build_boot_commands());
}

void BootSync::_on_macro_page_changed(int page) {
  if (_write_now) _write_now(QStringLiteral("MACROPAGEINDEX=%1,4\n").arg(page));
}

void BootSync::_on_profile_changed(const QString& name) {
  // The mixer page announces its active profile by name: an emptied one sends nothing.
  if (!_hooks.is_r5k || !_hooks.is_r5k()) return;
  const QString line = _build_pc_profile_active_cmd(name);
  if (!line.isEmpty() && _write_now) _write_now(line);
}

}  // namespace ostrel
