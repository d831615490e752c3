#pragma once
// MIDI output: list output ports, open one by name, send a control change. Ports are found
// through RtMidi. Where the default API cannot start (no ALSA sequencer, as in containers) the
// JACK API is used instead, and a JACK port is driven by a client of our own (see
// midi_output_jack_linux.h).
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class RtMidiOut;

namespace ostrel {

// An open output port; destroying it closes the port. `send` is called from one thread.
class MidiOutput {
 public:
  virtual ~MidiOutput() = default;
  // Queues one message; throws when the port can no longer take it (the caller then drops it).
  virtual void send(const std::vector<unsigned char>& message) = 0;
};

// A new output object on the first API that starts; throws RtMidiError when none does.
std::unique_ptr<RtMidiOut> _new_midi_out();

// Names of the output ports that can be opened now; empty without MIDI or on failure.
QStringList _list_midi_output_ports();

// The output port of exactly that name, opened; throws when there is none or opening fails.
std::unique_ptr<MidiOutput> _open_midi_output(const QString& port_name);

// The control-change value of a slider percent: p x 127 / 100 to the nearest whole, 0-127.
int _midi_cc_value(int percent);

}  // namespace ostrel
