#pragma once
// Quit-time stop of the Home Assistant and Discord background work: the latest-value workers
// and any Discord sign-in still waiting. Call on the GUI thread before the event loop ends;
// calls in flight finish (each is bounded by its own time-out), queued values are dropped.
namespace ostrel {

// True when everything ended within `wait_ms` per group.
bool _stop_service_workers(int wait_ms = 6000);

}  // namespace ostrel
