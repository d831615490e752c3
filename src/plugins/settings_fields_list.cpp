// The settings form's list kind: one line per item, added and removed in place; blank items
// are not stored.
#include "plugins/settings_fields.h"

#include "core/file_config.h"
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
  const QStringList unshown = items.mid(kMaxFieldItems);
  if (!unshown.isEmpty()) {
    qWarning().noquote() << QStringLiteral("Settings list '%1' holds %2 items: the first %3 are shown, the rest kept")
                                .arg(key)
                                .arg(items.size())
                                .arg(kMaxFieldItems);
  }
  auto write_list = [this, key, edits, unshown] {
    Json items = Json::array();
    for (const auto& e : *edits)
      if (e && !e->text().trimmed().isEmpty()) items.push_back(to_std(e->text().trimmed()));
    for (const QString& rest : unshown) items.push_back(to_std(rest));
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
  full->setStyleSheet(QStringLiteral("QLabel { background: transparent; color:%1; font-size:11px; }").arg(RED));
  full->hide();
  QObject::connect(add, &QPushButton::clicked, ctx, [add_item, edits, full] {
    const bool at_bound = std::count_if(edits->begin(), edits->end(), [](const auto& e) { return !e.isNull(); }) >=
                          kMaxFieldItems;
    full->setVisible(at_bound);
    if (!at_bound) (*add_item)(QString());
  });
  col->addWidget(add, 0, Qt::AlignLeft);
  col->addWidget(full);
}

}  // namespace ostrel
