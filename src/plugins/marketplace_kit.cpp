// The Discover page's shared pieces: reading catalog entries, fonts and labels, the card and
// tile frame and the title cut of _trunc.
#include "plugins/marketplace_kit.h"

#include "core/json_truth.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/whole_characters.h"
#include "plugins/discover_hero.h"
#include "plugins/marketplace_browser.h"
#include "ui/elided_label.h"
#include "ui/fa_icon.h"
#include "ui/meaningful_marks.h"
#include "ui/palette.h"

#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {
namespace discover {

// A missing member and one that counts as false end alike, in `def`. An entry with no "author"
// thus gives publisher_row the text "Ostrel", and a call without a default gets a null QString.
QString truthy_text(const Json& e, const char* key, const QString& def) {
  const Json* v = json_member(e, key);
  return v && json_truthy(*v) ? json_to_qstring(*v) : def;
}

bool truthy(const Json& e, const char* key) {
  const Json* v = json_member(e, key);
  return v && json_truthy(*v);
}

QFont disp_font(double points, int weight) {
  QFont f(S5_DISP());
  f.setPointSizeF(points);
  f.setWeight(weight);
  return f;
}

QFont mono_font(double points, bool bold) {
  QFont f(S5_MONO());
  f.setPointSizeF(points);
  f.setBold(bold);
  return f;
}

// Tiles append a second `QLabel` rule to this text. With equal selectors the later rule wins
// property by property, so padding 3px 8px replaces 4px 9px there while the gradient and border
// stay.
QString release_badge_qss() {
  return QStringLiteral(
      "QLabel { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #fbfbfd, stop:0.45 #d2d3d9, "
      "stop:0.55 #c6c7ce, stop:1 #eef0f4); color: #141319; padding: 4px 9px; border-radius: 9px; "
      "border: 1px solid rgba(255,255,255,0.65); }");
}

QLabel* label(const QString& text, const QFont& font, const QString& color, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Catalog words (an author, a description) are shown as they are, never as markup.
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  // A caller that sets its own sheet replaces this one whole, so it must name the colour again.
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  return l;
}

QHBoxLayout* publisher_row(const CatalogEntry& entry, const QString& color, int check_px) {
  // The row and its widgets start without a parent: the caller must add the row to a widget's
  // layout, which gives them their owner.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(5);
  // A publisher's name is the catalog's, of any length: shortened with "…" and whole under the
  // pointer, it never widens its grid column (every column keeps the same width).
  auto* who = new ElidedLabel(truthy_text(entry, "author", QStringLiteral("Ostrel")));
  who->setFont(disp_font(8, QFont::DemiBold));
  who->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  who->setObjectName(QStringLiteral("mbPublisher"));
  row->addWidget(who);
  auto* check = new QLabel;
  check->setStyleSheet(QStringLiteral("background: transparent;"));
  check->setPixmap(_fa(QStringLiteral("fa5s.check-circle"), S5_GREEN).pixmap(check_px, check_px));
  check->setFixedSize(check_px, check_px);
  _mark_meaningful(check, QStringLiteral("verified publisher"));
  row->addWidget(check);
  row->addStretch();
  return row;
}

QVBoxLayout* discover_frame(QFrame* f, const QString& object_name, const QString& kind, const QString& id, int radius) {
  f->setObjectName(object_name);
  f->setProperty(kKind, kind);
  f->setProperty(kId, id);
  f->setAttribute(Qt::WA_Hover);
  // QLabel is a QFrame too, so the rule names the object: a bare `QFrame` rule would paint this
  // ground on each label inside as well.
  f->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(255,255,255,0.05); border-radius: %2px; }"
                                  "QFrame#%1:hover { background: rgba(255,255,255,0.10); }")
                       .arg(object_name)
                       .arg(radius));
  // `f` must have no layout yet, since Qt refuses a second one.
  auto* lay = new QVBoxLayout(f);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  return lay;
}

QSet<QString> plugins_folder_names() {
  // Plain files and hidden entries count as well as folders. The folder is read anew on each call,
  // so a caller checking many entries takes the set once; a folder that does not exist gives an
  // empty set.
  const QStringList names =
      QDir(PLUGINS_DIR()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  return QSet<QString>(names.begin(), names.end());
}

}  // namespace discover

QString _trunc(const QString& text, int n) {
  // Trimming comes first, so outer spaces do not use up any of `n`.
  return _shortened(text.trimmed(), n);
}

}  // namespace ostrel
