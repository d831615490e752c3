#pragma once
// A JACK MIDI output port of our own. RtMidi's JACK output frees its queue before it stops
// its client, so a process cycle under way can read freed memory while the port closes; and
// it hands out its first message before the server runs the new connection, so that message
// can reach no one. This client stops its process callback before anything is freed, and
// keeps what was sent until the connection carries it.
#include "mixer/midi_output.h"

#include <string>

namespace ostrel {

// Opens a client named `client_name` with one output port of that name, connected to
// `target` (a full port name). Throws std::runtime_error when there is no server or the
// port cannot be made or connected.
std::unique_ptr<MidiOutput> _open_jack_midi_output(const std::string& client_name, const std::string& target);

}  // namespace ostrel
