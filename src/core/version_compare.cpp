/*
 * Orders version texts by parsing each into a Release and comparing the two field by field, from
 * epoch down to local part. Numbers stay digit strings throughout, so their length is not bounded
 * by an integer type. _version_newer tries this order first and falls back to plain dotted
 * numbers, then to simple inequality, when either text does not parse.
 */
#include "core/version_compare.h"

#include <QRegularExpression>
#include <QStringList>

#include <optional>
#include <vector>

namespace ostrel {

namespace {

// Whole numbers of any length, compared without overflowing.
QString norm_num(const QString& digits) {
  // Stops before the last digit, so "000" becomes "0" and not an empty text.
  int i = 0;
  while (i < digits.size() - 1 && digits[i] == QLatin1Char('0')) ++i;
  return digits.mid(i);
}

// Without leading zeros the longer number is the larger, and at equal length text order is number
// order: "010" against "9" becomes "10" against "9", and two digits beat one.
int cmp_num(const QString& a, const QString& b) {
  const QString x = norm_num(a), y = norm_num(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x < y ? -1 : (x > y ? 1 : 0);
}

struct Release {
  QString epoch = QStringLiteral("0");
  QStringList release;  // trailing zeros removed
  // Pre-release: rank -2 = dev-only release (sorts before every pre-release of it),
  // 0/1/2 = a/b/rc, 3 = no pre-release.
  int pre_rank = 3;
  QString pre_n = QStringLiteral("0");
  bool has_post = false;
  QString post_n = QStringLiteral("0");
  bool has_dev = false;
  QString dev_n = QStringLiteral("0");
  QStringList local;
};

std::optional<Release> parse_release(const QString& text) {
  // The captures are read by number below: 1 epoch, 2 release, 3 and 4 pre-release, 5 a bare "-N"
  // post-release, 6 and 7 a named one, 8 and 9 dev, 10 local. A new capturing group would shift
  // those after it.
  static const QRegularExpression re(
      QStringLiteral(
          R"(^\s*v?(?:(\d+)!)?(\d+(?:\.\d+)*))"
          R"((?:[-_.]?(a|b|c|rc|alpha|beta|pre|preview)[-_.]?(\d+)?)?)"
          R"((?:(?:-(\d+))|(?:[-_.]?(post|rev|r)[-_.]?(\d+)?))?)"
          R"((?:[-_.]?(dev)[-_.]?(\d+)?)?)"
          R"((?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?\s*$)"),
      QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  Release r;
  if (!m.captured(1).isEmpty()) r.epoch = m.captured(1);
  r.release = m.captured(2).split(QLatin1Char('.'));
  while (r.release.size() > 1 && norm_num(r.release.last()) == QLatin1String("0")) r.release.removeLast();
  // "0" and "0.0" both end as an empty list, which cmp_release pads with zeros.
  if (r.release.size() == 1 && norm_num(r.release.last()) == QLatin1String("0")) r.release.clear();
  const QString pre = m.captured(3).toLower();
  if (!pre.isEmpty()) {
    // "c", "rc", "pre" and "preview" share rank 2, so 1.0c1 equals 1.0rc1.
    r.pre_rank = (pre == QLatin1String("a") || pre == QLatin1String("alpha")) ? 0
                 : (pre == QLatin1String("b") || pre == QLatin1String("beta")) ? 1
                                                                               : 2;
    if (!m.captured(4).isEmpty()) r.pre_n = m.captured(4);
  }
  // "1.0-3" is post-release 3, the same as "1.0.post3".
  if (!m.captured(5).isEmpty()) {
    r.has_post = true;
    r.post_n = m.captured(5);
  } else if (!m.captured(6).isEmpty()) {
    r.has_post = true;
    if (!m.captured(7).isEmpty()) r.post_n = m.captured(7);
  }
  if (!m.captured(8).isEmpty()) {
    r.has_dev = true;
    if (!m.captured(9).isEmpty()) r.dev_n = m.captured(9);
  }
  if (!m.captured(10).isEmpty()) r.local = m.captured(10).toLower().split(QRegularExpression(QStringLiteral("[-_.]")));
  // Only a bare dev-release drops below the pre-releases: 1.0.dev1 gets -2, while 1.0a1.dev1 keeps
  // 0 and 1.0.post1.dev1 keeps 3.
  if (pre.isEmpty() && !r.has_post && r.has_dev) r.pre_rank = -2;
  return r;
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int cmp_local(const QStringList& a, const QStringList& b) {
  // No local part sorts first; numeric segments sort after alphanumeric ones.
  if (a.isEmpty() || b.isEmpty()) return a.isEmpty() == b.isEmpty() ? 0 : (a.isEmpty() ? -1 : 1);
  static const QRegularExpression digits(QStringLiteral("^\\d+$"));
  for (int i = 0; i < qMin(a.size(), b.size()); ++i) {
    const bool an = digits.match(a[i]).hasMatch(), bn = digits.match(b[i]).hasMatch();
    int c = 0;
    if (an && bn) c = cmp_num(a[i], b[i]);
    else if (an != bn) c = an ? 1 : -1;
    else c = sign(QString::compare(a[i], b[i]));
    if (c) return c;
  }
  // When all shared segments are equal the longer local part is later: 1.0+ab comes before
  // 1.0+ab.1.
  return sign(a.size() - b.size());
}

int cmp_release(const Release& a, const Release& b) {
  if (int c = cmp_num(a.epoch, b.epoch)) return c;
  // The shorter release is padded with zeros, so 1.2 against 1.2.1 is decided by 0 against 1.
  for (int i = 0; i < qMax(a.release.size(), b.release.size()); ++i) {
    const QString x = i < a.release.size() ? a.release[i] : QStringLiteral("0");
    const QString y = i < b.release.size() ? b.release[i] : QStringLiteral("0");
    if (int c = cmp_num(x, y)) return c;
  }
  // Ranks give 1.0.dev1 (-2), 1.0a1 (0), 1.0rc1 (2), 1.0 (3) in rising order; the pre-release
  // number counts only between equal ranks.
  if (a.pre_rank != b.pre_rank) return a.pre_rank < b.pre_rank ? -1 : 1;
  if (a.pre_rank >= 0 && a.pre_rank < 3)
    if (int c = cmp_num(a.pre_n, b.pre_n)) return c;
  if (a.has_post != b.has_post) return a.has_post ? 1 : -1;
  if (a.has_post)
    if (int c = cmp_num(a.post_n, b.post_n)) return c;
  // A dev-release precedes what it leads up to, so having one sorts lower, the reverse of the
  // post-release test above: 1.0a1.dev2 comes before 1.0a1.
  if (a.has_dev != b.has_dev) return a.has_dev ? -1 : 1;
  if (a.has_dev)
    if (int c = cmp_num(a.dev_n, b.dev_n)) return c;
  return cmp_local(a.local, b.local);
}

// Blanks around a part are allowed, so "1. 2", which parse_release refuses, gives 1 and 2; an
// empty part, as in "1..2", refuses the whole text.
std::optional<std::vector<QString>> parse_dotted(const QString& text) {
  static const QRegularExpression whole(QStringLiteral("^\\s*\\d+\\s*$"));
  std::vector<QString> out;
  for (const QString& part : text.split(QLatin1Char('.'))) {
    if (!whole.match(part).hasMatch()) return std::nullopt;
    out.push_back(part.trimmed());
  }
  return out;
}

}  // namespace

bool _is_release_version(const QString& text) { return parse_release(text).has_value(); }

// An unreadable text also gives 0, so only `ok` tells that from equality; it may be null.
int compare_release_versions(const QString& a, const QString& b, bool* ok) {
  const auto x = parse_release(a), y = parse_release(b);
  if (ok) *ok = x && y;
  if (!x || !y) return 0;
  return cmp_release(*x, *y);
}

bool _version_newer(const QString& remote, const QString& local) {
  bool ok = false;
  const int c = compare_release_versions(remote, local, &ok);
  if (ok) return c > 0;
  const auto r = parse_dotted(remote), l = parse_dotted(local);
  if (r && l) {
    for (size_t i = 0; i < qMin(r->size(), l->size()); ++i)
      if (int d = cmp_num((*r)[i], (*l)[i])) return d > 0;
    // No zero padding here: with equal shared parts, the text with more parts is newer, even if
    // the extra ones are zero.
    return r->size() > l->size();
  }
  return remote != local;
}

}  // namespace ostrel
