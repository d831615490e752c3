// Renders every control of the kit, in both themes and its main states, into PNG files under
// <build>/gallery/<theme>/ so a person can look at the whole kit at a glance.
#include "support/test_env.h"
#include "support/animation_states.h"
#include "ui/kit.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QScrollArea>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <memory>

using namespace ostrel;

namespace {

// One picture in a row. `Gallery::row` calls `make`, shows the widget and then calls `state`,
// unless that is null. The cells are filled by position in braces, so the order of the fields
// matters to each caller.
struct Cell {
  QString caption;
  std::function<QWidget*()> make;               // builds the widget (owned by the gallery)
  std::function<void(QWidget*)> state = nullptr;  // puts it in a state after it is shown
};

// Off screen, the style-sheet engine never reports :hover for a widget that no real pointer is
// over, so the hover rules of a widget's own sheet are appended as plain rules.
void force_sheet_hover(QWidget* w) {
  const QString sheet = w->styleSheet();
  // Without hover rules the sheet is not set again, which spares the widget a needless restyling.
  if (!sheet.contains(QLatin1String(":hover"))) return;
  // Group 1 is the selector before `:hover` and group 2 the body of the rule. The opening brace
  // must follow `:hover` directly. For example, `QPushButton:hover { color: red; }` yields
  // `QPushButton` and ` color: red; `, which is written out as a rule that applies without a
  // pointer.
  static const QRegularExpression rule(QStringLiteral("([^{}]+?):hover\\s*\\{([^}]*)\\}"));
  QString extra;
  auto it = rule.globalMatch(sheet);
  while (it.hasNext()) {
    const auto m = it.next();
    extra += QStringLiteral("\n%1 { %2 }").arg(m.captured(1).trimmed(), m.captured(2));
  }
  // The copies go last because, between rules of equal weight, the later one wins in a style
  // sheet. Put first, they would lose to the idle rules.
  w->setStyleSheet(sheet + extra);
}

// Covers both ways a control can show hover: rules in its style sheet, and its own painting that
// reacts to the Enter event or asks `underMouse()`, which reads the attribute set here.
void hover(QWidget* w) {
  w->setProperty("gallery_hover", true);  // re-applied just before rendering
  force_sheet_hover(w);
  w->setAttribute(Qt::WA_UnderMouse, true);
  QEvent e(QEvent::Enter);
  QApplication::sendEvent(w, &e);
  w->update();
}

void press(QWidget* w) {
  // `setDown` gives the pressed look without emitting `pressed` or `clicked`, so no action runs. A
  // widget that is not a button just gets the hover look.
  if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setDown(true);
  hover(w);
}

// Captions are drawn straight on the surface, so their ink has to follow the theme: dark on the
// light surface, nearly white on the dark one.
QColor caption_color() { return _is_light_mode() ? QColor(40, 40, 46) : QColor(230, 230, 235); }

// The surface pages sit on: the aurora with a glass panel over it.
void paint_surface(QPainter& p, const QRect& r, bool glass) {
  _paint_aurora(p, QRectF(r), 4.0);
  if (!glass) return;
  // The shift and the antialiasing are undone at the end, because callers go on drawing captions
  // and images with the same painter in sheet coordinates.
  p.save();
  // The panel is inset by 6 pixels on each side, hence the 12 taken off both lengths. On a 480x370
  // sheet it measures 468x358.
  p.translate(r.topLeft() + QPoint(6, 6));
  p.setRenderHint(QPainter::Antialiasing, true);
  _paint_inlaid_body(p, r.width() - 12, r.height() - 12, 14, false);
  p.restore();
}

// Collects the pictures of one theme. Build it after `apply_theme`, call `row` and `save` as
// needed, then `contact_sheet`, and read the names back with `files`. The theme is not switched
// here, so pictures made after a change would land in the wrong folder.
class Gallery {
 public:
  explicit Gallery(const QString& mode) : _mode(mode) {
    _dir = QDir(ostrel::test::build_dir()).filePath(QStringLiteral("gallery/") + mode);
    // Creates missing parent folders as well and accepts a folder that is already there. PNGs from
    // an earlier run stay until a picture of the same name replaces them.
    QDir().mkpath(_dir);
  }

  // One PNG per control: its states side by side, each with a caption.
  QImage row(const QString& name, const QList<Cell>& cells, bool glass = true) {
    struct Rendered {
      QString caption;
      QImage img;
    };
    // The work takes two passes: each cell is first rendered to its own image, since the size of
    // the sheet is known only when all of them have been measured.
    QList<Rendered> out;
    for (const Cell& c : cells) {
      // The layout makes the widget a child of the stage, so both are deleted at the end of each
      // turn. Only the image in `out` survives, and no state carries over to the next cell.
      auto stage = std::make_unique<QWidget>();
      // Lets the widget be shown, styled and laid out as usual without a window appearing on the
      // screen.
      stage->setAttribute(Qt::WA_DontShowOnScreen, true);
      auto* lay = new QVBoxLayout(stage.get());
      lay->setContentsMargins(0, 0, 0, 0);
      QWidget* w = c.make();
      lay->addWidget(w);
      stage->show();
      QApplication::processEvents();
      // Runs after the first round of events, so the state function finds a widget that already
      // has its size and style.
      if (c.state) c.state(w);
      QApplication::processEvents();
      // Showing and processing events sends synthetic leaves: hover again right before.
      if (w->property("gallery_hover").toBool()) w->setAttribute(Qt::WA_UnderMouse, true);
      // The size is read after the state function, which may change it: the combo popup cell
      // enlarges its widget there.
      QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
      img.fill(Qt::transparent);
      {
        // Through the parent: a widget's own graphics effect (the card's opacity) is only
        // applied when its parent paints it.
        QPainter p(&img);
        p.translate(-w->pos());
        // With `DrawChildren` alone the stage's own background is left out, so the parts the
        // control does not cover stay transparent and show the sheet's surface.
        stage->render(&p, QPoint(), QRegion(w->geometry()), QWidget::DrawChildren);
      }
      out.append({c.caption, img});
    }
    const int pad = 22, cap_h = 22, gap = 26;
    int width = pad, height = 0;
    for (const Rendered& r : out) {
      // A column is at least 90 wide, so that a 24-pixel icon still leaves room for its caption.
      // The drawing loop below steps by the same amount; if the two differed, images would overlap
      // or run off the sheet.
      width += qMax(r.img.width(), 90) + gap;
      height = qMax(height, r.img.height());
    }
    // The loop also added a gap after the last column, which is taken back here. Six cells of 160
    // give 22 + 6 * 186 + 22 - 26 = 1134.
    width += pad - gap;
    // The extra is 44 + 22 + 18 = 84. Images start at y = 52, so 32 pixels remain below the
    // tallest one.
    height += pad * 2 + cap_h + 18;
    QImage sheet(width, height, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&sheet);
    // The surface has to come first: it covers the still undefined pixels of the new image, and
    // the text and controls go on top.
    paint_surface(p, sheet.rect(), glass);
    p.setPen(caption_color());
    QFont title(FONT(), 9);
    title.setBold(true);
    p.setFont(title);
    // The point given to `drawText` is the baseline, not the top of the text. The name stands on y
    // = 22, the captions on 44, and the images begin 8 below that.
    p.drawText(QPoint(pad, pad), name);
    QFont cap(FONT(), 8);
    p.setFont(cap);
    int x = pad;
    for (const Rendered& r : out) {
      p.drawText(QPoint(x, pad + cap_h), r.caption);
      p.drawImage(QPoint(x, pad + cap_h + 8), r.img);
      x += qMax(r.img.width(), 90) + gap;
    }
    // Painting must be finished before the image is saved and shared with `_rows`.
    p.end();
    save(name, sheet);
    _rows.append(sheet);
    return sheet;
  }

  // Turns the name into a file name: each run of characters other than letters and digits becomes
  // one underscore, so `S5 label and input` is stored as `s5_label_and_input.png`. Names that
  // differ just in case or punctuation would overwrite each other.
  void save(const QString& name, const QImage& img) {
    QString file = name.toLower();
    file.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("_"));
    // On failure QVERIFY records it and returns from this method alone. The caller carries on, and
    // the name is not added to `_files`. The macro's bare return is also why the method returns
    // void.
    QVERIFY(img.save(QDir(_dir).filePath(file + QStringLiteral(".png"))));
    _files << file;
  }

  // Every row stacked into one contact sheet.
  void contact_sheet() {
    // The sheet is as wide as the widest row and as high as all rows together. It needs at least
    // one row, because an empty image cannot be saved.
    int w = 0, h = 0;
    for (const QImage& r : _rows) {
      w = qMax(w, r.width());
      h += r.height();
    }
    QImage all(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&all);
    // Drawn without the panel, as the rows bring their own surface. The plain aurora shows to the
    // right of the narrower ones.
    paint_surface(p, all.rect(), false);
    int y = 0;
    for (const QImage& r : _rows) {
      p.drawImage(0, y, r);
      y += r.height();
    }
    p.end();
    // Written directly and not through `save`, so the sheet is not among `files()`.
    QVERIFY(all.save(QDir(_dir).filePath(QStringLiteral("_all.png"))));
  }

  QStringList files() const { return _files; }
  QString dir() const { return _dir; }

 private:
  QString _mode;
  QString _dir;
  // File names without folder or `.png`; whoever reads them adds both back.
  QStringList _files;
  // Filled by `row` alone. Pictures handed straight to `save` do not appear on the contact sheet.
  QList<QImage> _rows;
};

// Fixes the width, and the height too unless it is negative, in which case the widget keeps its
// own. Returning the widget as a plain `QWidget*` lets a cell build and size it in one expression.
QWidget* sized(QWidget* w, int width, int height = -1) {
  if (height < 0) {
    w->setFixedWidth(width);
  } else {
    w->setFixedSize(width, height);
  }
  return w;
}

// A cell needs a widget, but the button rows come as bare layouts. `setLayout` hands the layout
// and the widgets in it to the host, so they are deleted together with it.
QWidget* host_of(QLayout* lay, int width) {
  auto* host = new QWidget;
  host->setLayout(lay);
  host->setFixedWidth(width);
  return host;
}

// A black disc 48 across, centred in a transparent 64x64 image with 8 pixels free on each side. It
// gives the service card an icon that has no colour of its own.
QImage icon_dark_png() {
  QImage img(64, 64, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::black);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(8, 8, 48, 48));
  return img;
}

// The counterpart to the black disc: a coloured rounded square with a margin of 4.
QImage icon_light_png() {
  QImage img(64, 64, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(29, 185, 84));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(4, 4, 56, 56), 14, 14);
  return img;
}

}  // namespace

// One test goes through both themes. The temporary folder is a member, so the icon files exist for
// as long as cards are built from their paths, and they are removed with the test object.
class TestGallery : public QObject {
  Q_OBJECT
  QTemporaryDir _tmp;

 private slots:
  // The loop ends in the light theme, so the dark one is put back once all tests are done.
  void cleanupTestCase() { apply_theme(QStringLiteral("dark")); }

  void renders_the_kit_in_both_themes() {
    const QString dark_icon = _tmp.filePath(QStringLiteral("dark.png"));
    const QString light_icon = _tmp.filePath(QStringLiteral("light.png"));
    // The cards take a file path, not an image, so the icons have to be on disk before the first
    // card is built.
    QVERIFY(icon_dark_png().save(dark_icon));
    QVERIFY(icon_light_png().save(light_icon));

    for (const QString& mode : {QStringLiteral("dark"), QStringLiteral("light")}) {
      // The theme is set before the gallery and before the first widget of the pass. The cell
      // functions run inside `row`, so the colours and sheets they ask for belong to this theme.
      apply_theme(mode);
      Gallery g(mode);

      // The pattern for the rows below: a fresh widget for each state, with `hover` or `press` as
      // the third entry where the state cannot be set while building.
      g.row(QStringLiteral("PrimaryBtn"),
            {{"idle", [] { return sized(new PrimaryBtn(QStringLiteral("Connect")), 160); }},
             {"hover", [] { return sized(new PrimaryBtn(QStringLiteral("Connect")), 160); }, hover},
             {"pressed", [] { return sized(new PrimaryBtn(QStringLiteral("Connect")), 160); }, press},
             {"dimmed", [] { auto* b = new PrimaryBtn(QStringLiteral("Connect")); b->setDimmed(true); return sized(b, 160); }},
             {"disabled", [] { auto* b = new PrimaryBtn(QStringLiteral("Connect")); b->setEnabled(false); return sized(b, 160); }},
             {"green", [] { return sized(new PrimaryBtn(QStringLiteral("Test"), GREEN), 160); }}});

      // Empty callbacks are enough, since nothing clicks these buttons.
      g.row(QStringLiteral("Save cancel row"),
            {{"plain", [] { return host_of(_make_save_cancel_row([] {}, [] {}), 360); }},
             {"with forget", [] { return host_of(_make_save_cancel_row([] {}, [] {}, true, [] {}), 360); }}});

      g.row(QStringLiteral("Ghost button"),
            {{"idle", [] { return _ghost_btn(QStringLiteral("Cancel")); }},
             {"hover", [] { return _ghost_btn(QStringLiteral("Cancel")); }, hover},
             {"red", [] { return _ghost_btn(QStringLiteral("Remove"), RED); }},
             {"disabled", [] { auto* b = _ghost_btn(QStringLiteral("Cancel")); b->setEnabled(false); return b; }}});

      g.row(QStringLiteral("Pill button"),
            {{"idle", [] { return new _PillButton(QStringLiteral("Get started")); }},
             {"hover", [] { return new _PillButton(QStringLiteral("Get started")); }, hover},
             {"pressed", [] { return new _PillButton(QStringLiteral("Get started")); }, press}});

      g.row(QStringLiteral("IconHoverButton"),
            {{"idle cog", [] { return new IconHoverButton(QStringLiteral("fa5s.cog"), 32); }},
             {"hover cog", [] { return new IconHoverButton(QStringLiteral("fa5s.cog"), 32); }, hover},
             {"idle times", [] { return new IconHoverButton(QStringLiteral("fa5s.times"), 24); }},
             {"brand", [] { return new IconHoverButton(QStringLiteral("fa5b.spotify"), 40); }},
             {"hover brand", [] { return new IconHoverButton(QStringLiteral("fa5b.discord"), 40); }, hover}});

      // The cells are built in a loop inside a lambda that is called on the spot, so the row still
      // receives one finished list.
      g.row(QStringLiteral("Icons"), [] {
        QList<Cell> cells;
        for (const char* n : {"fa5s.play", "fa5s.pause", "fa5s.volume-up", "fa5s.microphone-slash", "fa5s.trash-alt",
                              "fa5s.plug", "fa5b.spotify", "fa5b.discord", "fa5b.bluetooth", "fa5b.twitch"}) {
          const QString name = QString::fromLatin1(n);
          // `mid(5)` drops the prefix with its dot, so `fa5s.play` gets the caption `play`. The
          // name is captured by value because the function runs later, when the loop variable is
          // gone.
          cells.append({name.mid(5), [name] {
                          auto* l = new QLabel;
                          l->setPixmap(_fa(name, _is_light_mode() ? WHITE : QString()).pixmap(28, 28));
                          return l;
                        }});
        }
        cells.append({"accent 48", [] {
                        auto* l = new QLabel;
                        l->setPixmap(_fa(QStringLiteral("fa5s.sliders-h"), ACCENT).pixmap(48, 48));
                        return l;
                      }});
        return cells;
      }());

      g.row(QStringLiteral("ToggleSwitch"),
            {{"off", [] { return new ToggleSwitch(false); }},
             {"on", [] { return new ToggleSwitch(true); }},
             {"on green", [] { return new ToggleSwitch(true, nullptr, GREEN); }},
             {"on dark knob", [] { return new ToggleSwitch(true, nullptr, QStringLiteral("#f2f2f3"), QStringLiteral("#111114")); }},
             {"disabled", [] { auto* t = new ToggleSwitch(false); t->setEnabled(false); return t; }}});

      g.row(QStringLiteral("S5Toggle"),
            {{"off", [] { return new S5Toggle(false); }}, {"on", [] { return new S5Toggle(true); }}});

      g.row(QStringLiteral("AnimatedComboBox"),
            {{"closed", [] {
                auto* c = new AnimatedComboBox;
                c->addItems({QStringLiteral("Master volume"), QStringLiteral("Microphone")});
                return sized(c, 220);
              }},
             {"hover", [] {
                auto* c = new AnimatedComboBox;
                c->addItem(QStringLiteral("Master volume"));
                return sized(c, 220);
              }, hover},
             {"disabled", [] {
                auto* c = new AnimatedComboBox;
                c->addItem(QStringLiteral("Master volume"));
                c->setEnabled(false);
                return sized(c, 220);
              }},
             {"open", [] {
                auto* c = new AnimatedComboBox;
                c->addItems({QStringLiteral("Master volume"), QStringLiteral("Microphone")});
                // The list opens in a window of its own, so this cell shows only the combo box as
                // it looks while open. The next row pictures the list.
                return sized(c, 220);
              }, [](QWidget* w) { static_cast<AnimatedComboBox*>(w)->showPopup(); }}});

      // The popup cannot be rendered as a child of the stage. The state function therefore grabs
      // it as an image and lays that image over the combo box, and `row` then pictures the result
      // like any other widget.
      g.row(QStringLiteral("Combo popup"), {{"open list", [] {
        // The popup as the dropdown styles it, rendered as a plain list.
        auto* c = new AnimatedComboBox;
        c->addItems({QStringLiteral("Master volume"), QStringLiteral("Microphone"), QStringLiteral("Focused app")});
        c->setCurrentIndex(1);
        return sized(c, 220);
      }, [](QWidget* w) {
        auto* c = static_cast<AnimatedComboBox*>(w);
        c->showPopup();
        // `view()` is just the list; its window is the container around it, which is what is seen
        // on screen.
        QWidget* container = c->view()->window();
        // Waits for the popup to come to rest before the grab. A failure leaves only this
        // function, and `row` then pictures the combo box without the list over it.
        QVERIFY(ostrel::test::settled_for_picture(container));
        QImage img(container->size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        container->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
        c->hidePopup();
        auto* l = new QLabel(w);
        l->setPixmap(QPixmap::fromImage(img));
        l->resize(img.size());
        // Grows the combo box so that the label over it is not cut off. `expandedTo` takes the
        // larger value on each side: an image of 230x110 stays so, while 200x30 would become
        // 220x40.
        c->setFixedSize(img.size().expandedTo(QSize(220, 40)));
        // A child added to a widget that is already visible stays hidden until it is shown itself.
        l->show();
      }}});

      g.row(QStringLiteral("SpinnerWidget"),
            {{"start", [] { return new SpinnerWidget(44); }},
             {"turned", [] {
                auto* s = new SpinnerWidget(44);
                s->start();
                // Runs the event loop until the spinner has left its starting angle, or for two
                // seconds at most. It is then stopped, so the picture is taken of a spinner at
                // rest.
                ostrel::test::wait_until([s] { return s->angle() != 0; }, 2000);
                s->stop();
                return s;
              }},
             {"small green", [] { return new SpinnerWidget(24, GREEN); }}});

      g.row(QStringLiteral("KeyRecorderButton"),
            {{"idle", [] { return sized(new KeyRecorderButton, 220); }},
             {"keys", [] {
                auto* k = new KeyRecorderButton;
                k->set_keys({QStringLiteral("ctrl"), QStringLiteral("shift"), QStringLiteral("s")});
                return sized(k, 220);
              }},
             {"recording", [] { return sized(new KeyRecorderButton, 220); },
              [](QWidget* w) {
                // A press without a release is enough to get the recording look. The recording is
                // not ended here, which is why the keyboard is released after the row.
                QTest::mousePress(w, Qt::LeftButton);
              }},
             {"disabled", [] {
                auto* k = new KeyRecorderButton;
                k->setEnabled(false);
                return sized(k, 220);
              }}});
      // Makes whichever widget still holds the keyboard let go, so that it does not take the key
      // input of later widgets. A null result means that none does.
      if (QWidget* grabber = QWidget::keyboardGrabber()) grabber->releaseKeyboard();

      g.row(QStringLiteral("Inline colour picker"),
            {{"current #0A84FF", [] {
                auto* p = new _InlineColorPicker;
                p->set_color(QStringLiteral("#0A84FF"));
                return sized(p, 260);
              }},
             {"empty", [] { return sized(new _InlineColorPicker, 260); }}});

      g.row(QStringLiteral("S5 service card"),
            {{"not connected", [dark_icon] {
                return sized(new _S5ServiceCard(dark_icon, QStringLiteral("Discord"),
                                                QStringLiteral("Voice volumes and mute from your sliders")), 520);
              }},
             {"connected", [light_icon] {
                // The final `true` is what sets the connected cards apart from the first one; the
                // `{}` before it merely fills the place of the argument in between.
                return sized(new _S5ServiceCard(light_icon, QStringLiteral("Spotify"),
                                                QStringLiteral("Now playing, library and lyrics"), {}, true), 520);
              }},
             {"hover", [light_icon] {
                return sized(new _S5ServiceCard(light_icon, QStringLiteral("OBS Studio"),
                                                QStringLiteral("Scenes and recording"), {}, true), 520);
              }, hover}});

      g.row(QStringLiteral("S5 buttons"),
            {{"pri", [] { return _s5p_btn(QStringLiteral("Save"), QStringLiteral("pri")); }},
             {"pri hover", [] { return _s5p_btn(QStringLiteral("Save"), QStringLiteral("pri")); }, hover},
             {"accent", [] { return _s5p_btn(QStringLiteral("Install"), QStringLiteral("accent")); }},
             {"accent hover", [] { return _s5p_btn(QStringLiteral("Install"), QStringLiteral("accent")); }, hover},
             {"danger", [] { return _s5p_btn(QStringLiteral("Remove"), QStringLiteral("danger")); }},
             {"danger hover", [] { return _s5p_btn(QStringLiteral("Remove"), QStringLiteral("danger")); }, hover},
             {"ghost", [] { return _s5p_btn(QStringLiteral("Cancel")); }},
             {"ghost hover", [] { return _s5p_btn(QStringLiteral("Cancel")); }, hover},
             {"save row", [] { return host_of(_make_s5_save_cancel_row([] {}, [] {}), 300); }}});

      g.row(QStringLiteral("S5 label and input"),
            {{"label", [] { return _s5p_label(QStringLiteral("Device name")); }},
             {"input", [] {
                auto* e = new QLineEdit(QStringLiteral("Ostrel Deck"));
                e->setStyleSheet(_s5p_input_ss());
                e->setFixedHeight(34);
                return sized(e, 220);
              }}});

      g.row(QStringLiteral("Labels and headers"),
            {{"section label", [] { return _section_label(QStringLiteral("SLIDERS")); }},
             {"caret header", [] {
                // The caret is an ordinary character in the button's text. These cells show the
                // two looks of the header, and nothing folds or unfolds.
                auto* b = new QPushButton(QStringLiteral("▸ ADVANCED"));
                b->setStyleSheet(_caret_header_ss());
                return b;
              }},
             {"caret hover", [] {
                auto* b = new QPushButton(QStringLiteral("▾ ADVANCED"));
                b->setStyleSheet(_caret_header_ss());
                return b;
              }, hover},
             {"plain label", [] { return new QLabel(QStringLiteral("Main text in WHITE")); }}});

      // None of these controls is given a style sheet, so the row shows the look the application
      // gives to plain Qt widgets.
      g.row(QStringLiteral("Global style inputs"),
            {{"line edit", [] { return sized(new QLineEdit(QStringLiteral("192.168.1.20")), 200); }},
             {"placeholder", [] {
                auto* e = new QLineEdit;
                e->setPlaceholderText(QStringLiteral("Host or IP"));
                return sized(e, 200);
              }},
             {"disabled", [] {
                auto* e = new QLineEdit(QStringLiteral("read only"));
                e->setEnabled(false);
                return sized(e, 200);
              }},
             {"combo", [] {
                auto* c = new QComboBox;
                c->addItem(QStringLiteral("Linear"));
                return sized(c, 160);
              }},
             {"spin box", [] {
                auto* s = new QSpinBox;
                s->setRange(0, 100);
                s->setValue(42);
                return sized(s, 120);
              }},
             {"spin hover", [] {
                auto* s = new QSpinBox;
                s->setValue(7);
                return sized(s, 120);
              }, hover}});

      g.row(QStringLiteral("List and text"),
            {{"list", [] {
                auto* l = new QListWidget;
                l->addItems({QStringLiteral("Default"), QStringLiteral("Gaming"), QStringLiteral("Streaming")});
                // Rows count from 0, so this selects the second entry, `Gaming`, and the list is
                // pictured with a selection.
                l->setCurrentRow(1);
                return sized(l, 220, 150);
              }},
             {"editor text", [] {
                auto* t = new QTextEdit(QStringLiteral("Hello from a macro step."));
                t->setStyleSheet(_EDITOR_TEXT_STYLE());
                return sized(t, 240, 90);
              }},
             {"scroll area", [] {
                auto* a = _make_scroll_area();
                auto* inner = new QWidget;
                auto* v = new QVBoxLayout(inner);
                // Twelve rows need more than the 150 pixels the area gets, so the scroll bar has
                // something to scroll and its handle is shorter than its track.
                for (int i = 0; i < 12; ++i) v->addWidget(new QLabel(QStringLiteral("Row %1").arg(i + 1)));
                a->setWidget(inner);
                a->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                return sized(a, 200, 150);
              }}});

      g.row(QStringLiteral("Card frames"),
            {{"card", [] {
                auto* f = new QFrame;
                f->setStyleSheet(_card_frame_style());
                auto* v = new QVBoxLayout(f);
                v->addWidget(new QLabel(QStringLiteral("Card title")));
                v->addWidget(new QLabel(QStringLiteral("Secondary line")));
                return sized(f, 220, 80);
              }},
             {"card red border", [] {
                auto* f = new QFrame;
                f->setStyleSheet(_card_frame_style(RED));
                auto* v = new QVBoxLayout(f);
                v->addWidget(new QLabel(QStringLiteral("Error card")));
                return sized(f, 220, 80);
              }},
             {"popup style", [] {
                auto* f = new QWidget;
                // Style sheets pass down to children, so this one sheet on the parent also styles
                // the label, the combo box and the spin box.
                f->setStyleSheet(_popup_style());
                auto* v = new QVBoxLayout(f);
                auto* c = new QComboBox;
                c->addItem(QStringLiteral("Popup combo"));
                auto* s = new QSpinBox;
                s->setValue(3);
                v->addWidget(new QLabel(QStringLiteral("Popup label")));
                v->addWidget(c);
                v->addWidget(s);
                return sized(f, 220);
              }}});

      // The `false` at the end of this call leaves out the glass panel behind the row, so the
      // card's own glass is seen against the bare aurora.
      g.row(QStringLiteral("InlaidCard"),
            {{"translucent", [] {
                auto* c = new InlaidCard;
                auto* v = new QVBoxLayout(c);
                v->addWidget(new QLabel(QStringLiteral("Glass panel")));
                return sized(c, 240, 120);
              }},
             {"opaque grab", [] {
                auto* c = new InlaidCard;
                auto* v = new QVBoxLayout(c);
                v->addWidget(new QLabel(QStringLiteral("Glass panel")));
                // The card is neither shown nor placed in a layout, so it has to be given its size
                // by hand before it is grabbed.
                c->resize(240, 120);
                auto* l = new QLabel;
                // The label keeps its own picture of the card, so the card, which has no parent to
                // delete it, can be deleted right after.
                l->setPixmap(QPixmap::fromImage(_opaque_grab(c)));
                delete c;
                return sized(l, 240, 120);
              }}},
            false);

      // The dialog base with a typical connection-dialog body.
      {
        QWidget parent;
        parent.resize(480, 360);
        auto* d = new FramelessDialog(QStringLiteral("Connect Home Assistant"));
        // Set on the dialog, the sheet reaches the fields and buttons of the body too.
        d->setStyleSheet(_popup_style());
        auto* v = new QVBoxLayout(d->_content);
        v->setContentsMargins(18, 8, 18, 16);
        v->setSpacing(10);
        v->addWidget(_section_label(QStringLiteral("SERVER")));
        v->addWidget(new QLabel(QStringLiteral("Address of your Home Assistant")));
        v->addWidget(new QLineEdit(QStringLiteral("http://homeassistant.local:8123")));
        auto* c = new QComboBox;
        c->addItem(QStringLiteral("Lights"));
        v->addWidget(c);
        v->addLayout(_make_save_cancel_row([] {}, [] {}, true, [] {}));
        d->resize(440, 330);
        // Has to be set before `show()`, or the dialog would appear as a real window.
        d->setAttribute(Qt::WA_DontShowOnScreen, true);
        d->show();
        QApplication::processEvents();
        QImage sheet(480, 370, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&sheet);
        paint_surface(p, sheet.rect(), true);
        // The sheet is 40 pixels larger than the 440x330 dialog in both directions, so an offset
        // of 20 centres it. The window background is left out, and the surface painted before
        // stays visible behind the glass.
        d->render(&p, QPoint(20, 20), QRegion(), QWidget::DrawChildren);
        p.end();
        // This picture does not go through `row`, so it gets its own file but no place on the
        // contact sheet.
        g.save(QStringLiteral("FramelessDialog"), sheet);
        d->close();
        // The deletion that `close()` asks for waits for the event loop, so the pointer is still
        // valid here. Deleting the dialog now also discards that pending request.
        delete d;
      }

      {
        QImage aurora(530, 350, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&aurora);
        _paint_aurora(p, QRectF(0, 0, 530, 350), 0);
        p.end();
        g.save(QStringLiteral("Aurora t0"), aurora);
        // The same area is painted again with 11 instead of 0 as the last argument, so the two
        // files show how the aurora changes with it.
        QImage later(530, 350, QImage::Format_ARGB32_Premultiplied);
        QPainter p2(&later);
        _paint_aurora(p2, QRectF(0, 0, 530, 350), 11);
        p2.end();
        g.save(QStringLiteral("Aurora t11"), later);
      }

      // Comes after the last `row` call, since it stacks only what has been collected so far.
      g.contact_sheet();
      // Reads each picture back from disk, which also catches a file that was written but cannot
      // be loaded.
      for (const QString& f : g.files()) {
        const QImage img(QDir(g.dir()).filePath(f + QStringLiteral(".png")));
        // A missing or unreadable file gives a null image. Even a row with a single narrow cell is
        // 22 + 90 + 22 = 134 wide, so a width of 40 or less means that something went wrong. The
        // message names the file.
        QVERIFY2(!img.isNull() && img.width() > 40, qPrintable(f));
      }
      // Prints the folder, so a person running the test knows where to look.
      qInfo("gallery written to %s", qPrintable(g.dir()));
    }
  }
};

OSTREL_QTEST_MAIN(TestGallery)
#include "test_gallery.moc"
