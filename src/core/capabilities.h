#pragma once
// Facilities the platform may lack. Decided once, before main() runs anything else, and
// never changed afterwards; a false flag turns the features needing it into quiet no-ops.
// Plain reads from any thread are safe: they are written before any thread starts.

namespace ostrel {

extern bool HAS_SERIAL;
extern bool HAS_HTTP;
extern bool HAS_WEBSOCKET;
extern bool HAS_MIDI;
extern bool HAS_INPUT_HOOKS;
extern bool HAS_CORE_AUDIO;
extern bool HAS_ICON_FONT;
extern bool HAS_SYSTEM_STATS;
extern bool HAS_GPU_STATS;

// Probes of the facilities core can see itself; areas above core register their own probes
// (MIDI, input hooks, icon font) through _register_capability_probe before preparation.
using CapabilityProbe = void (*)();
void _register_capability_probe(CapabilityProbe probe);
void _probe_capabilities();

}  // namespace ostrel
