#pragma once
// The program's JSON type by name only, for headers that pass it by reference or declare
// functions that return it. Whoever reads, builds or holds a value includes core/json.h.
#include <nlohmann/json_fwd.hpp>

namespace ostrel {

using Json = nlohmann::ordered_json;

}  // namespace ostrel
