// The settings form's layout and action kinds: section and heading, label, divider, note,
// link (web addresses only), and the button and test that call the plugin's handlers.
#include "plugins/settings_fields.h"

#include "core/file_config.h"
#include "macros/program_launcher.h"
#include "ui/elided_button.h"
#include "ui/legible.h"
#include "ui/palette.h"

#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <tuple>

namespace ostrel {

using namespace settings_fields;

// Shows the label alone. Like the label, divider, note and link kinds, it puts nothing in _state
// and registers no reload, as there is no value to store.
void _SchemaForm::build_heading(Field& f) {
  const QString& label = f.label;
  QVBoxLayout* col = f.col;
  col->addWidget(caption(label, QStringLiteral("title")));
}

void _SchemaForm::build_label(Field& f) {
  const QString& label = f.label;
  QVBoxLayout* col = f.col;
  col->addWidget(caption(label, QStringLiteral("strong")));
}

void _SchemaForm::build_divider(Field& f) {
  QVBoxLayout* col = f.col;
  auto* line = new QFrame;
  // A plain frame fixed at one pixel high, so its background colour is the line itself.
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background:%1; border:none;").arg(SEP));
  col->addWidget(line);
}

// The words come from the field's "text"; when that is missing or null the label stands in. No
// "style" means info, and an unknown style keeps the gray set first.
void _SchemaForm::build_note(Field& f) {
  const QString& label = f.label;
  QVBoxLayout* col = f.col;
  const Json& field = f.spec;
  const QString style = json_text(field, "style", QStringLiteral("info"));
  QString colour = GRAY;
  if (style == QLatin1String("info")) colour = QStringLiteral("#5AA9E6");
  else if (style == QLatin1String("tip")) colour = GREEN;
  else if (style == QLatin1String("warning")) colour = ORANGE;
  else if (style == QLatin1String("danger")) colour = RED;
  const Json* text_v = json_member(field, "text");
  auto* box = new QLabel(text_v && !text_v->is_null() ? _py_text(*text_v) : label);
  box->setTextFormat(Qt::PlainText);  // a plugin's own words
  box->setWordWrap(true);
  // The stripe keeps the style's own hue; the words take its shade that reads on the box.
  box->setStyleSheet(QStringLiteral("QLabel { color:%3; font-size:12px; background:%2; border-left:3px solid %1;"
                                    " border-radius:8px; padding:8px 10px; }")
                         .arg(colour, CARD2, _legible_on(colour, CARD2)));
  col->addWidget(box);
}

void _SchemaForm::build_link(Field& f) {
  const QString& label = f.label;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  const Json& field = f.spec;
  const Json* url_v = json_member(field, "url");
  const QString url = url_v && !url_v->is_null() ? _py_text(*url_v) : QStringLiteral("#");
  // The label is rich text, so both plugin strings are escaped: a quote in the address cannot end
  // the href, and "<b>" in the label shows as typed. The three values go in with one arg() call,
  // so a "%3" inside the address is not taken for a placeholder.
  auto* link = new QLabel(QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:none;\">%3</a>")
                              .arg(url.toHtmlEscaped(), ACCENT_TEXT, label.toHtmlEscaped()));
  link->setTextFormat(Qt::RichText);
  link->setWordWrap(true);  // a long label takes more lines, never more width than the form has
  // With this off, QLabel emits linkActivated instead of opening the address itself, which is what
  // lets the handler below check it first.
  link->setOpenExternalLinks(false);
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  link->setCursor(Qt::PointingHandCursor);
  link->setStyleSheet(QStringLiteral("QLabel { background: transparent; font-size:13px; }"));
  // A schema is downloaded data: its links reach the browser only as web addresses.
  QObject::connect(link, &QLabel::linkActivated, ctx, [this, url] {
    // Tests the captured address as the schema gave it, before the HTML escaping.
    if (!_is_web_url(url)) {
      qWarning().noquote() << QStringLiteral("settings link not opened (only http and https): %1").arg(url);
      return;
    }
    // Qt does not support exceptions leaving a slot, so a failure to open ends here as a log line.
    try {
      _open_url(url);
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("settings link could not be opened:") << QString::fromUtf8(e.what());
    }
  });
  col->addWidget(link);
}

// A click passes the field's action to the plugin's on_settings_action. A plugin without that
// method is left alone, and the click then does nothing.
void _SchemaForm::build_button(Field& f) {
  const QString& label = f.label;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  const QString& action = f.action;
  // The plugin's words, "&" as written; a long label shortened with its tooltip.
  auto* b = new ElidedButton(label);
  b->setCursor(Qt::PointingHandCursor);
  QObject::connect(b, &QPushButton::clicked, ctx, [this, action] {
    // A handler that throws must not unwind into Qt's event loop; the failure is logged under the
    // action's name and the form stays usable.
    try {
      if (_plugin->has_method(QStringLiteral("on_settings_action")))
        _plugin->call(QStringLiteral("on_settings_action"), action);
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("settings action '%1' failed").arg(action) << QString::fromUtf8(e.what());
    }
  });
  // Aligned left so the button keeps its own width instead of filling the column.
  col->addWidget(b, 0, Qt::AlignLeft);
}

// Puts the button and a status text on one line; each click replaces the text with the outcome of
// that run. Nothing is stored, so the result lasts only as long as the form.
void _SchemaForm::build_test(Field& f) {
  const QString& label = f.label;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  const QString& action = f.action;
  auto* line = new QHBoxLayout;
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(10);
  auto* b = new ElidedButton(label.isEmpty() ? QStringLiteral("Test") : label);
  b->setCursor(Qt::PointingHandCursor);
  auto* status = new QLabel;
  status->setTextFormat(Qt::PlainText);  // what the plugin answered
  status->setWordWrap(true);
  // The status takes the width the button leaves, so a long answer wraps there.
  status->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  line->addWidget(b);
  line->addWidget(status, 1);
  col->addLayout(line);
  // Holds the label pointer by value, because the click handler keeps a copy of this lambda after
  // the method has returned.
  auto set_status = [status](const QString& text, const QString& colour) {
    status->setText(text);
    status->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; color:%1; font-size:12px; }").arg(colour));
  };
  QObject::connect(b, &QPushButton::clicked, ctx, [this, action, set_status] {
    // A plugin that has no test gets a gray remark, not the red of a failed one.
    if (!_plugin->has_method(QStringLiteral("on_settings_test"))) {
      set_status(QStringLiteral("no test handler"), GRAY);
      return;
    }
    set_status(QStringLiteral("testing…"), GRAY);
    bool ok = false;
    QString msg;
    try {
      // run_test() returns the verdict and its message together. If it throws, the catch turns
      // that into a failed test whose message is the exception's text.
      std::tie(ok, msg) = _plugin->run_test(action);
    } catch (const std::exception& e) {
      ok = false;
      msg = QString::fromUtf8(e.what());
    }
    // An empty message gets a stock word: success with "" shows "✓ OK", failure with "" shows "✗
    // Failed", and failure with "no reply" shows "✗ no reply".
    if (ok)
      set_status(QStringLiteral("✓ ") + (msg.isEmpty() ? QStringLiteral("OK") : msg), GREEN_TEXT);
    else
      set_status(QStringLiteral("✗ ") + (msg.isEmpty() ? QStringLiteral("Failed") : msg), _legible_on(RED, CARD2));
  });
}

}  // namespace ostrel
