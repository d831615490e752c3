#include "ui/standard_dialogs.h"

#include "ui/legible.h"

#include <cmath>

#include "core/whole_characters.h"
#include "ui/palette.h"
#include "ui/screen_fit.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QTextEdit>
#include <QUrl>

// The arrows live in a static library's resources, which the linker would otherwise drop.
static void ostrel_init_ui_arrows_resource() { Q_INIT_RESOURCE(ui_arrows); }

namespace ostrel {

namespace {

// The scroll bars' handles: a dim tone that shows on either ground.
QString dim_text() { return QStringLiteral("#8e8e93"); }

// The fields' fill: a step away from the dialog's ground in either theme.
QString field_fill() { return _is_light_mode() ? CARD : CARD2; }

bool is_standard_dialog(QObject* o) {
  return qobject_cast<QMessageBox*>(o) || qobject_cast<QInputDialog*>(o) || qobject_cast<QFileDialog*>(o) ||
         qobject_cast<QProgressDialog*>(o);
}

// A style sheet that sets a text colour sets the placeholder colour to the very same (Qt 5),
// so every placeholder would read like typed text: it is dimmed to half the text's strength
// each time a sheet sets the palette again; half, or as much more as it takes to read at
// 4.5:1 on the field's fill.
void dim_placeholder(QWidget* field) {
  QPalette p = field->palette();
  const QColor text = p.color(QPalette::Text);
  if (p.color(QPalette::PlaceholderText) != text) return;
  // The field's own fill; one that is see-through, or that cannot be what is drawn (as light
  // or as dark as the text: a sheet's fill is not in the palette), is taken at the hardest
  // ground for the text's polarity (light text: the flat look's lightest dark panel; dark
  // text: the light glass).
  QColor fill = p.color(QPalette::Base);
  const bool light_text = text.lightnessF() > 0.5;
  if (fill.alpha() < 255 || (fill.lightnessF() > 0.5) == light_text)
    fill = light_text ? QColor(S5_PANEL_LIGHTEST) : QColor(0xd8, 0xd7, 0xd7);
  const double a = text.alphaF() * 0.5;
  auto mix = [a](int t, int u) { return static_cast<int>(std::lround(t * a + u * (1 - a))); };
  const QColor half(mix(text.red(), fill.red()), mix(text.green(), fill.green()), mix(text.blue(), fill.blue()));
  QColor dim = _legible_on(half, fill, 4.9);  // a margin: the sheet may fill the field a shade off
  if (dim == text) dim.setAlpha(254);  // never equal to the text: this is how a dimmed one is told
  p.setColor(QPalette::PlaceholderText, dim);
  field->setPalette(p);
}

bool has_placeholder(QObject* o) {
  return qobject_cast<QLineEdit*>(o) || qobject_cast<QTextEdit*>(o) || qobject_cast<QPlainTextEdit*>(o);
}

// A message box's texts made breakable before it measures itself on show.
void break_long_words(QMessageBox* box) {
  for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
    auto* label = box->findChild<QLabel*>(QLatin1String(name));
    if (!label || label->textFormat() == Qt::RichText ||
        (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))
      continue;
    const QString text = _breakable(label->text());
    if (text != label->text()) label->setText(text);
  }
}

class ThemeFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type == QEvent::Show) {
      if (auto* box = qobject_cast<QMessageBox*>(watched)) break_long_words(box);
      return false;
    }
    if (type != QEvent::Polish && type != QEvent::PaletteChange) return false;
    if (type == QEvent::Polish && is_standard_dialog(watched)) {
      auto* dialog = static_cast<QWidget*>(watched);
      const QString sheet = _standard_dialog_style();
      // Its own sheet wins over whatever the widgets it was opened over carry.
      if (dialog->styleSheet() != sheet) dialog->setStyleSheet(sheet);
    }
    if (has_placeholder(watched)) dim_placeholder(static_cast<QWidget*>(watched));
    return false;
  }
};

QString& last_choice_dir() {
  static QString dir;
  return dir;
}

// The toolkit's file chooser, started in `start`: the paths the user chose, nothing when
// cancelled. Its size is fitted to the screen before it shows.
QStringList run_chooser(QWidget* parent, const QString& title, const QString& start, const QString& filter,
                        QFileDialog::FileMode mode) {
  QFileDialog chooser(parent, title, start, filter);
  chooser.setFileMode(mode);
  if (mode == QFileDialog::Directory) chooser.setOption(QFileDialog::ShowDirsOnly, true);
  _fit_before_framed(&chooser);
  if (chooser.exec() != QDialog::Accepted) return {};
  QStringList paths;
  for (const QUrl& url : chooser.selectedUrls()) paths << url.toLocalFile();
  return paths;
}

QString start_or(const QString& start) {
  if (start.isEmpty()) return _file_dialog_start_dir();
  const QFileInfo info(start);
  if (info.isDir()) return info.absoluteFilePath();
  if (info.isFile()) return info.absoluteFilePath();  // the chooser opens in its folder, with it selected
  return _file_dialog_start_dir();
}

}  // namespace

QString _standard_dialog_style() {
  const QString dim = dim_text();
  const QString fill = field_fill();
  QString s;
  // Every widget of the dialog draws on the dialog's ground unless a rule below gives it its
  // own: nothing keeps a background from the page the dialog was opened over.
  s += QStringLiteral("QWidget { background: transparent; color: %1; font-family: \"%2\"; }\n").arg(WHITE, FONT());
  s += QStringLiteral("QDialog { background: %1; }\n").arg(BG);
  s += QStringLiteral("QLabel { background: transparent; color: %1; }\n").arg(WHITE);
  s += QStringLiteral("QWidget:disabled { color: %1; }\n").arg(_disabled_ink(BG));
  s += QStringLiteral(
           "QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; "
           "padding: 6px 16px; min-width: 64px; }\n"
           "QPushButton:hover { border-color: %4; }\n"
           "QPushButton:pressed { background: %3; }\n"
           "QPushButton:default { background: %4; color: %6; border-color: %4; }\n"
           "QPushButton:disabled, QPushButton:default:disabled { background: %1; color: %5; border-color: %3; }\n")
           .arg(fill, WHITE, SEP, ACCENT, _disabled_ink(fill), ON_ACCENT);
  s += QStringLiteral(
           "QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QTextEdit, QPlainTextEdit { background: %1; "
           "color: %2; border: 1px solid %3; border-radius: 8px; padding: 5px 10px; "
           "selection-background-color: %4; selection-color: %5; }\n"
           "QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QTextEdit:focus, "
           "QPlainTextEdit:focus { border-color: %4; }\n")
           .arg(fill, WHITE, SEP, ACCENT, ON_ACCENT);
  // The application's sheet hides combo box arrows; a chooser's "Look in" needs its own.
  s += QStringLiteral(
           "QComboBox::drop-down { border: none; width: 22px; }\n"
           "QComboBox::down-arrow { image: url(:/ostrel/ui/down_%1.svg); width: 10px; height: 6px; }\n")
           .arg(_is_light_mode() ? QStringLiteral("light") : QStringLiteral("dark"));
  s += QStringLiteral(
           "QComboBox QAbstractItemView { background: %2; color: %1; border: 1px solid %3; "
           "selection-background-color: %4; selection-color: %5; outline: none; }\n")
           .arg(WHITE, CARD, SEP, ACCENT, ON_ACCENT);
  s += QStringLiteral(
           "QTreeView, QListView, QTableView { background: %1; color: %2; border: 1px solid %3; "
           "border-radius: 8px; alternate-background-color: %4; selection-background-color: %5; "
           "selection-color: %6; outline: none; }\n"
           "QTreeView::item, QListView::item { color: %2; padding: 2px 0px; }\n"
           "QTreeView::item:selected, QListView::item:selected { background: %5; color: %6; }\n")
           .arg(CARD, WHITE, SEP, _is_light_mode() ? BG : CARD2, ACCENT, ON_ACCENT);
  s += QStringLiteral(
           "QHeaderView { background: %1; border: none; }\n"
           "QHeaderView::section { background: %1; color: %2; border: none; border-right: 1px solid %3; "
           "border-bottom: 1px solid %3; padding: 4px 8px; }\n")
           .arg(fill, WHITE, SEP);
  s += QStringLiteral(
           "QToolButton { background: transparent; color: %1; border: 1px solid transparent; border-radius: 6px; "
           "padding: 3px; }\n"
           "QToolButton:hover { background: %2; border-color: %3; }\n"
           "QToolButton:checked { background: %2; border-color: %4; }\n")
           .arg(WHITE, fill, SEP, ACCENT);
  s += QStringLiteral("QCheckBox, QRadioButton { color: %1; background: transparent; }\n").arg(WHITE);
  s += QStringLiteral(
           "QProgressBar { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
           "text-align: center; }\n"
           "QProgressBar::chunk { background: %4; border-radius: 5px; }\n")
           .arg(fill, WHITE, SEP, ACCENT);
  s += QStringLiteral(
           "QScrollBar:vertical { background: transparent; width: 8px; margin: 0px; }\n"
           "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0px; }\n"
           "QScrollBar::handle { background: %1; border-radius: 4px; min-height: 20px; min-width: 20px; }\n"
           "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }\n"
           "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
           .arg(dim);
  s += QStringLiteral("QSplitter::handle { background: %1; }\n").arg(SEP);
  s += QStringLiteral("QFrame[frameShape=\"4\"], QFrame[frameShape=\"5\"] { color: %1; }\n").arg(SEP);
  return s;
}

void _theme_standard_dialogs() {
  static QObject* filter = nullptr;
  if (filter || !qApp) return;
  ostrel_init_ui_arrows_resource();
  filter = new ThemeFilter(qApp);
  qApp->installEventFilter(filter);
}

QString _file_dialog_start_dir() {
  const QString& last = last_choice_dir();
  if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
  return QDir::homePath();
}

void _remember_file_dialog_choice(const QString& chosen_path) {
  if (chosen_path.isEmpty()) return;
  const QFileInfo info(chosen_path);
  last_choice_dir() = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

QString _choose_open_file(QWidget* parent, const QString& title, const QString& filter, const QString& start) {
  const QString path = run_chooser(parent, title, start_or(start), filter, QFileDialog::ExistingFile).value(0);
  _remember_file_dialog_choice(path);
  return path;
}

QStringList _choose_open_files(QWidget* parent, const QString& title, const QString& filter) {
  const QStringList paths = run_chooser(parent, title, _file_dialog_start_dir(), filter, QFileDialog::ExistingFiles);
  if (!paths.isEmpty()) _remember_file_dialog_choice(paths.first());
  return paths;
}

QString _choose_directory(QWidget* parent, const QString& title, const QString& start) {
  const QString dir = run_chooser(parent, title, start_or(start), QString(), QFileDialog::Directory).value(0);
  _remember_file_dialog_choice(dir);
  return dir;
}

}  // namespace ostrel
