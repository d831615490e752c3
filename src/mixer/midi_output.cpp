#include "mixer/midi_output.h"

#include "core/capabilities.h"
#include "core/log.h"
#if defined(__linux__)
#include "mixer/midi_output_jack_linux.h"
#endif

#include <RtMidi.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace ostrel {

namespace {
const char* const kClientName = "Ostrel Control";
}

std::unique_ptr<RtMidiOut> _new_midi_out() {
  try {
    return std::make_unique<RtMidiOut>(RtMidi::UNSPECIFIED, kClientName);
  } catch (const RtMidiError&) {
#if defined(__linux__)
    return std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, kClientName);
#else
    throw;
#endif
  }
}

namespace {
// MIDI counts as present when RtMidi has a real API to send through. The probe starts no
// sequencer or JACK client (start-up must not wait on a sound server); whether a port opens is
// found out when a slider first uses one.
void probe_midi() {
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  HAS_MIDI = std::any_of(apis.begin(), apis.end(), [](RtMidi::Api a) { return a != RtMidi::RTMIDI_DUMMY; });
}
struct RegisterProbe {
  RegisterProbe() { _register_capability_probe(probe_midi); }
} register_probe;
}  // namespace

QStringList _list_midi_output_ports() {
  QStringList out;
  if (!HAS_MIDI) return out;
  try {
    auto midi = _new_midi_out();
    const unsigned n = midi->getPortCount();
    for (unsigned i = 0; i < n; ++i) out << QString::fromStdString(midi->getPortName(i));
  } catch (...) {
    out.clear();
  }
  return out;
}

namespace {
class RtMidiOutput final : public MidiOutput {
 public:
  explicit RtMidiOutput(std::unique_ptr<RtMidiOut> out) : _out(std::move(out)) {}
  ~RtMidiOutput() override {
    try {
      _out->closePort();
    } catch (...) {
    }
  }
  void send(const std::vector<unsigned char>& message) override { _out->sendMessage(&message); }

 private:
  std::unique_ptr<RtMidiOut> _out;
};
}  // namespace

std::unique_ptr<MidiOutput> _open_midi_output(const QString& port_name) {
  auto midi = _new_midi_out();
  const unsigned n = midi->getPortCount();
  for (unsigned i = 0; i < n; ++i) {
    if (QString::fromStdString(midi->getPortName(i)) != port_name) continue;
#if defined(__linux__)
    if (midi->getCurrentApi() == RtMidi::UNIX_JACK) {
      midi.reset();  // it opened no port, so its client stops safely
      return _open_jack_midi_output(kClientName, port_name.toStdString());
    }
#endif
    midi->openPort(i, kClientName);
    if (!midi->isPortOpen()) throw std::runtime_error("MIDI port did not open");
    return std::make_unique<RtMidiOutput>(std::move(midi));
  }
  throw std::runtime_error("no MIDI output port named " + port_name.toStdString());
}

int _midi_cc_value(int percent) {
  const long v = std::lround(percent * 127.0 / 100.0);
  return static_cast<int>(std::clamp(v, 0L, 127L));
}

}  // namespace ostrel
