#pragma once
// Small compositions of the widget kit: the dialogs' Save/Cancel footer and the staggered
// entrance animation.
#include <QList>
#include <functional>

class QHBoxLayout;
class QWidget;

namespace ostrel {

// Cancel (ghost) | stretch | [Forget, only when forget_cond and forget_slot] | Save (primary).
QHBoxLayout* _make_save_cancel_row(const std::function<void()>& save_slot,
                                   const std::function<void()>& cancel_slot, bool forget_cond = false,
                                   const std::function<void()>& forget_slot = {}, int save_width = 90);

// What a field shows while the stored value it stands for is still being read from the keyring.
inline constexpr const char* KEYRING_LOADING = "Loading\u2026";

// Adds Forget before Save to a row made above that has none yet: for a dialog that learns
// only after it was built that there is something stored to forget.
void _add_forget_button(QHBoxLayout* row, const std::function<void()>& forget_slot);

// Widget i (null entries keep their place) dips dy px and springs back, i x stagger ms later.
void _float_in_widgets(const QList<QWidget*>& widgets, int dur = 300, int stagger = 45, int dy = 12);

}  // namespace ostrel
