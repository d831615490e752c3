// Precompiled once and read first by every test program and the test kit: the program's
// set plus QtTest, which every test reads through the kit (see program.h).
#include "program.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QListWidget>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
