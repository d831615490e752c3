#pragma once
// Whether a JSON value counts as true the way loosely typed files and replies mean it
// (Python's truth): null, false, zero, "" and empty lists and objects are false.
#include "core/json_fwd.h"

namespace ostrel {

bool json_truthy(const Json& v);

}  // namespace ostrel
