#pragma once
// Where the running program's file is, found before the application object exists (the
// resource folder sits beside it). One implementation per platform.
#include <QString>

namespace ostrel {

// The absolute path of the program's executable, symbolic links resolved; empty when the
// system does not say.
QString _executable_file();

}  // namespace ostrel
