#pragma once
// Quit-time stop of the service integrations' background work. Call on the GUI thread before
// the event loop ends (and so before the application object goes away).
namespace ostrel {

// The Home Assistant and Discord latest-value workers and any Discord or Spotify sign-in still
// waiting: calls in flight finish (each is bounded by its own time-out), queued values are
// dropped, every thread is joined. True when everything ended within `wait_ms` per group.
bool _stop_service_workers(int wait_ms = 6000);

// All of the above, then the cached service clients, which take their threads with them
// (OBS's socket thread, a Bambu printer's MQTT loop, Spotify's liked-set loader); the next
// accessor call would build them anew. Safe to call more than once.
bool _shutdown_service_clients(int wait_ms = 6000);

}  // namespace ostrel
