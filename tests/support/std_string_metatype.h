#pragma once
// std::string as a QtTest data column, declared once for all the test files that use it (a
// folder's test files can share a compile, where a second declaration is an error).
#include <QMetaType>
#include <string>

Q_DECLARE_METATYPE(std::string)
