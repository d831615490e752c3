#pragma once
// Every window of the program lies within the free area of the screen it opens on, the part
// the desktop's panels leave to windows: a window larger than that area is made as large as the
// area (its contents scroll where they need more room), and one that would reach past an edge
// is moved in, its top edge last, so its title bar and its buttons are always on the screen.
//
// The main window and the frameless dialogs place themselves by this rule as they open and
// change size; every other top-level window (the toolkit's message boxes, prompts and file
// choosers, plain dialogs, a plugin's own windows) is brought within it once shown.
#include <QRect>
#include <QSize>

class QWidget;

namespace ostrel {

// The free area of the screen `window` opens on or lies on: a window with a parent opens over
// its parent's window, so the screen under that one's centre; else the screen under its own
// frame's centre, else its own screen, else the primary one. Empty without any screen.
QRect _screen_area_for(const QWidget* window);

// `frame` cut to `area`'s size where it is larger, then moved in: the right and bottom edges
// first, then the left and top, so a frame that cannot fit keeps its top-left corner inside.
QRect _placed_within(const QRect& frame, const QRect& area);

// The room a window of `window`'s kind has on its screen: the free area less its frame's
// margins (none for a frameless window).
QSize _screen_room_for(const QWidget* window);

// Brings `window` within the free area of its screen: its minimum size and its size capped at
// the room there, its frame moved inside. Does nothing to a window that opted out (a picture of
// the whole desktop, which covers the panels on purpose) or without a screen.
void _keep_on_screen(QWidget* window);

// Before a window that the window manager will frame is first shown: its size bounded so that
// it and a frame the manager has not drawn yet fit the free area of the screen it opens on (the
// toolkit's file chooser first asks for as much height as a small screen has). Once shown it is
// fitted again with the frame it got.
void _fit_before_framed(QWidget* window);

// A window that covers the screen on purpose (the screenshot region picker) opts out of the rule.
void _place_freely(QWidget* window);

// From now on every top-level window shown is kept on the screen, after its own placement has
// run (a dialog centres itself on its parent as it shows). Installing twice does nothing. GUI
// thread.
void _keep_windows_on_screen();

}  // namespace ostrel
