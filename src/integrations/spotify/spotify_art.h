#pragma once
// The Web API's numbers as the Spotify client reads them. spotify_art.cpp holds this reader
// and the cover choice (SpotifyClient::_smallest_art), which need neither the network nor the
// client's state.
#include "core/json_fwd.h"

#include <QtGlobal>

namespace ostrel {

// A namespace of its own keeps the short name out of the files that read this header.
namespace spotify_json {

// The Web API's counts and sizes are JSON numbers; text is not read as one.
qint64 jint(const Json& obj, const char* key, qint64 def = 0);

}  // namespace spotify_json

}  // namespace ostrel
