#pragma once
// The program's JSON type by name only, for headers that pass it by reference or declare
// functions that return it. Whoever reads, builds or holds a value includes core/json.h.
#include <nlohmann/json_fwd.hpp>

namespace ostrel {

// Members in the order first set, found through an index (core/json_map.h).
template <class Key, class T, class IgnoredLess, class Allocator>
struct JsonObjectMap;

using Json = nlohmann::basic_json<JsonObjectMap>;

}  // namespace ostrel
