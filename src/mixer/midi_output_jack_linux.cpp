#include "mixer/midi_output_jack_linux.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ostrel {

namespace {

constexpr size_t kQueueBytes = 16384;
// How long closing waits for queued messages to go out: many periods of any usual setting,
// and room for a busy machine that runs the server's cycle late. A server that has gone, or
// one that stopped taking messages (the queue filled), is not waited for at all.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);

class JackMidiOutput final : public MidiOutput {
 public:
  JackMidiOutput() = default;
  ~JackMidiOutput() override { _close(); }

  void open(const std::string& client_name, const std::string& target) {
    _queue = jack_ringbuffer_create(kQueueBytes);
    if (!_queue) throw std::runtime_error("no memory for the MIDI queue");
    jack_status_t status{};
    _client = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
    if (!_client) throw std::runtime_error("JACK server not running");
    _port = jack_port_register(_client, client_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!_port) throw std::runtime_error("JACK refused the MIDI output port");
    jack_set_process_callback(_client, &JackMidiOutput::_process, this);
    jack_on_shutdown(_client, &JackMidiOutput::_server_shut_down, this);
    if (jack_activate(_client) != 0) throw std::runtime_error("JACK did not start the MIDI client");
    const int rc = jack_connect(_client, jack_port_name(_port), target.c_str());
    if (rc != 0 && rc != EEXIST) throw std::runtime_error("JACK could not connect to " + target);
  }

  void send(const std::vector<unsigned char>& message) override {
    if (_server_gone.load()) throw std::runtime_error("the JACK server has gone");
    if (message.empty()) return;
    // Length and bytes in one write, so the process cycle never sees half a message.
    const auto size = static_cast<std::uint32_t>(message.size());
    std::vector<char> record(sizeof size + size);
    std::memcpy(record.data(), &size, sizeof size);
    std::memcpy(record.data() + sizeof size, message.data(), size);
    if (jack_ringbuffer_write_space(_queue) < record.size()) {
      _stalled = true;
      throw std::runtime_error("the MIDI output is not draining");
    }
    jack_ringbuffer_write(_queue, record.data(), record.size());
  }

 private:
  static int _process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackMidiOutput*>(arg);
    void* buffer = jack_port_get_buffer(self->_port, frames);
    jack_midi_clear_buffer(buffer);
    // Until the server runs our connection, what goes out here reaches no one: keep it.
    if (!self->_carried) {
      if (jack_port_connected(self->_port) <= 0) return 0;
      self->_carried = true;
    }
    std::uint32_t size = 0;
    while (jack_ringbuffer_peek(self->_queue, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
           jack_ringbuffer_read_space(self->_queue) >= sizeof size + size) {
      jack_ringbuffer_read_advance(self->_queue, sizeof size);
      if (jack_midi_data_t* out = jack_midi_event_reserve(buffer, 0, size)) {
        jack_ringbuffer_read(self->_queue, reinterpret_cast<char*>(out), size);
      } else {
        jack_ringbuffer_read_advance(self->_queue, size);  // the period's buffer is full
      }
    }
    return 0;
  }

  static void _server_shut_down(void* arg) { static_cast<JackMidiOutput*>(arg)->_server_gone = true; }

  void _close() {
    if (_client) {
      const auto until = std::chrono::steady_clock::now() + kDrainLimit;
      while (!_server_gone.load() && !_stalled && _queue && jack_ringbuffer_read_space(_queue) > 0 &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The process callback has stopped once deactivate returns; only then is the queue freed.
      jack_deactivate(_client);
      jack_client_close(_client);
      _client = nullptr;
      _port = nullptr;
    }
    if (_queue) {
      jack_ringbuffer_free(_queue);
      _queue = nullptr;
    }
  }

  jack_client_t* _client = nullptr;
  jack_port_t* _port = nullptr;
  jack_ringbuffer_t* _queue = nullptr;
  std::atomic<bool> _carried{false};
  std::atomic<bool> _server_gone{false};
  bool _stalled = false;  // a send found the queue full: the server takes nothing
};

}  // namespace

std::unique_ptr<MidiOutput> _open_jack_midi_output(const std::string& client_name, const std::string& target) {
  auto out = std::make_unique<JackMidiOutput>();
  out->open(client_name, target);  // on a throw the destructor undoes what was done
  return out;
}

}  // namespace ostrel
