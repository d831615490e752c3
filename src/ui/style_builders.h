#pragma once
// Style-sheet builders and small factories shared by every page. Each builder reads the
// palette when called, so a widget styled before a theme switch keeps its colours until its
// owner calls the builder again. The _s5 builders use only the fixed 5A values.
#include <QString>
#include <functional>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;

namespace ostrel {

// Style sheets.
QString _brand_combo_qss();
QString _EDITOR_COMBO_STYLE();  // the same text as _brand_combo_qss
QString _popup_style();
QString _EDITOR_TEXT_STYLE();
QString _card_frame_style(const QString& border_color = QString());
QString _caret_header_ss();
// The same on the flat look's dark panels, in its own greys whatever the theme.
QString _s5_caret_header_ss();
QString _s5p_input_ss();
// The "Test Connection" button of the service connection forms, in the theme's colours.
QString _test_button_qss();

// The arrows of spin boxes matched by `selector` (for example "QSpinBox" or
// "QWidget#s5Screen QSpinBox"): small triangles in `idle`, and in `hover` under the mouse.
// Pictures, since a style sheet's bordered zero-size box draws a bar in Qt 5, not a triangle;
// the colours must be ones the pictures exist in (_spin_arrow_image).
QString _spin_arrow_rules(const QString& selector, const QString& idle, const QString& hover);
// The resource path of the up or down arrow in `color` ("#98989e", "#ffffff", "#000000").
QString _spin_arrow_image(bool up, const QString& color);

// Styles the popup list of an existing combo box (its container and the list itself).
void _style_combo_view(QComboBox* combo);

// Factories; the caller places and owns what they return.
QScrollArea* _make_scroll_area(bool scrollbar = false);
QLabel* _section_label(const QString& text);
// color empty: "#98989e" in both themes.
QPushButton* _ghost_btn(const QString& text, const QString& color = QString());
// kind: "pri", "accent", "danger", anything else ghost.
QPushButton* _s5p_btn(const QString& text, const QString& kind = QStringLiteral("ghost"),
                      const std::function<void()>& cb = {}, int height = 34);
QLabel* _s5p_label(const QString& text);
QHBoxLayout* _make_s5_save_cancel_row(const std::function<void()>& save_slot,
                                      const std::function<void()>& cancel_slot);

}  // namespace ostrel
