#pragma once
// MIDI output through RtMidi: list output ports, open one by name, send a control change.
// Where the default API cannot start (no ALSA sequencer, as in containers) the JACK API is
// used instead.
#include <QString>
#include <QStringList>

#include <memory>

class RtMidiOut;

namespace ostrel {

// A new output object on the first API that starts; throws RtMidiError when none does.
std::unique_ptr<RtMidiOut> _new_midi_out();

// Names of the output ports that can be opened now; empty without MIDI or on failure.
QStringList _list_midi_output_ports();

// The output port of exactly that name, opened; throws when there is none or opening fails.
std::unique_ptr<RtMidiOut> _open_midi_output(const QString& port_name);

// The control-change value of a slider percent: p x 127 / 100 to the nearest whole, 0-127.
int _midi_cc_value(int percent);

}  // namespace ostrel
