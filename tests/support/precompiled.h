// Read first, precompiled once, by the test kit and every test program: the test library's
// header, which brings Qt Core whole and the test helpers of Qt Gui, Widgets and Network. Each
// test file parses it anyway, and it is most of what a small test file costs the compiler.
// Only library headers belong here, so the precompiled file changes only with the libraries.
#include <QtTest>

#include <functional>
#include <memory>
