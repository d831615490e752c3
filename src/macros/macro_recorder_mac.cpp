// macOS: the recorder has no global listening facility here.
#include "macros/macro_recorder_platform.h"

namespace ostrel::recorder_platform {

std::unique_ptr<Listeners> make_listeners() { return nullptr; }

}  // namespace ostrel::recorder_platform
