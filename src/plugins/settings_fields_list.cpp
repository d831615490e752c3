// The settings form's list kind: one line per item, added and removed in place; blank items
// are not stored.
#include "plugins/settings_fields.h"

#include "core/file_config.h"
#include "ui/legible.h"
#include "ui/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace ostrel {

using namespace settings_fields;

void _SchemaForm::build_list(Field& f) {
  const QString& key = f.key;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  const QString& placeholder = f.placeholder;
  const Json* ph_v = f.placeholder_p;
  f.add_caption();
  const QString hint = placeholder.isEmpty() && !ph_v ? QStringLiteral("value") : placeholder;
  auto* rows_host = new QWidget;
  rows_host->setAttribute(Qt::WA_TranslucentBackground);
  auto* rows_col = new QVBoxLayout(rows_host);
  rows_col->setContentsMargins(0, 0, 0, 0);
  rows_col->setSpacing(4);
  col->addWidget(rows_host);
  auto edits = std::make_shared<std::vector<QPointer<QLineEdit>>>();
  const QStringList items = stored_list(stored(key, Json("[]")));
  // Rows for the first items only; the rest stay as stored, after them, at every write.
  auto unshown = std::make_shared<QStringList>();
  auto keep_unshown = [key, unshown](const QStringList& stored_items) {
    *unshown = stored_items.mid(kMaxFieldItems);
    if (unshown->isEmpty()) return;
    qWarning().noquote() << QStringLiteral("Settings list '%1' holds %2 items: the first %3 are shown, the rest kept")
                                .arg(key)
                                .arg(stored_items.size())
                                .arg(kMaxFieldItems);
  };
  keep_unshown(items);
  // What the rows hold that is stored: their non-blank items, then the unshown ones.
  auto listed = [edits, unshown] {
    QStringList out;
    for (const auto& e : *edits)
      if (e && !e->text().trimmed().isEmpty()) out << e->text().trimmed();
    return out + *unshown;
  };
  auto write_list = [this, key, listed] {
    Json items = Json::array();
    for (const QString& item : listed()) items.push_back(to_std(item));
    _write(key, items);
  };
  auto add_item = std::make_shared<std::function<void(const QString&)>>();
  *add_item = [ctx, rows_host, rows_col, edits, write_list, hint](const QString& text) {
    auto* line = new QWidget(rows_host);
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    auto* edit = new QLineEdit(text);
    edit->setPlaceholderText(hint);
    auto* remove = new QPushButton(QStringLiteral("×"));
    remove->setFixedWidth(30);
    remove->setCursor(Qt::PointingHandCursor);
    h->addWidget(edit, 1);
    h->addWidget(remove);
    rows_col->addWidget(line);
    line->show();
    edits->push_back(edit);
    QObject::connect(edit, &QLineEdit::textChanged, ctx, [write_list] { write_list(); });
    QObject::connect(remove, &QPushButton::clicked, ctx, [edits, edit, line, write_list] {
      edits->erase(std::remove(edits->begin(), edits->end(), QPointer<QLineEdit>(edit)), edits->end());
      line->hide();
      line->deleteLater();
      write_list();
    });
  };
  Json state = Json::array();
  for (int i = 0; i < items.size(); ++i) {
    if (i < kMaxFieldItems) (*add_item)(items[i]);
    state.push_back(to_std(items[i]));
  }
  _state[to_std(key)] = state;
  auto* add = new QPushButton(QStringLiteral("+ Add"));
  add->setCursor(Qt::PointingHandCursor);
  // Rows past the bound would be kept but never shown again: one more is refused, and told.
  auto* full = new QLabel(QStringLiteral("This list holds %1 items, the most shown here. Remove one first.")
                              .arg(kMaxFieldItems));
  full->setTextFormat(Qt::PlainText);
  full->setWordWrap(true);
  full->setStyleSheet(QStringLiteral("QLabel { background: transparent; color:%1; font-size:11px; }").arg(_legible_on(RED, CARD2)));
  full->hide();
  QObject::connect(add, &QPushButton::clicked, ctx, [add_item, edits, full] {
    const bool at_bound = std::count_if(edits->begin(), edits->end(), [](const auto& e) { return !e.isNull(); }) >=
                          kMaxFieldItems;
    full->setVisible(at_bound);
    if (!at_bound) (*add_item)(QString());
  });
  col->addWidget(add, 0, Qt::AlignLeft);
  col->addWidget(full);

  // Shown again: the rows there are take the stored items, rows are added or taken away only
  // for the difference in length, and a list that reads as stored is left as it is (blank rows
  // the user added included).
  const QPointer<QLabel> full_note(full);
  on_reload(key, [this, key, edits, add_item, listed, keep_unshown, full_note] {
    const QStringList now = stored_list(stored(key, Json("[]")));
    Json state = Json::array();
    for (const QString& item : now) state.push_back(to_std(item));
    _state[to_std(key)] = state;
    if (listed() == now) return;
    keep_unshown(now);
    edits->erase(std::remove(edits->begin(), edits->end(), QPointer<QLineEdit>()), edits->end());
    const int shown = std::min(static_cast<int>(now.size()), kMaxFieldItems);
    while (static_cast<int>(edits->size()) > shown) {
      QPointer<QLineEdit> last = edits->back();
      edits->pop_back();
      if (QWidget* line = last ? last->parentWidget() : nullptr) {
        line->hide();
        line->deleteLater();
      }
    }
    for (int i = 0; i < shown; ++i) {
      if (i < static_cast<int>(edits->size())) {
        const QSignalBlocker quiet((*edits)[size_t(i)].data());
        (*edits)[size_t(i)]->setText(now[i]);
      } else {
        (*add_item)(now[i]);
      }
    }
    // A list that was full may be no longer.
    if (full_note && shown < kMaxFieldItems) full_note->hide();
  });
}

}  // namespace ostrel
