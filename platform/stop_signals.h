// A polite stop held back over a stretch that must not be cut in two. The stop signals are
// SIGINT, SIGTERM and SIGHUP.
#pragma once

namespace corvane::platform {

// While an object lives, the stop signals that reach the process, on whichever thread, are
// recorded instead of acted on: the first object installs a handler that only records them,
// saving the actions that were in force. When the last object alive ends, those actions are
// put back and every stop signal that came meanwhile is raised again once, so that it meets
// the earlier disposition (terminate, ignore or a handler) as if it had arrived just then. A
// recorded signal that terminates the process does so inside the destructor.
// A signal raised again goes to the thread that ends the last object, or to the process when
// that thread blocks it. One sent to the process as the last object ends may be caught on
// another thread whose handler runs only after the record was read: that handler raises it
// again itself, on its own thread, so that it is neither lost nor delivered twice.
// Objects nest, on one thread or on several, and any thread may create and end them. Nothing
// throws.
class HeldStopSignals {
 public:
  HeldStopSignals();
  ~HeldStopSignals();
  HeldStopSignals(const HeldStopSignals&) = delete;
  HeldStopSignals& operator=(const HeldStopSignals&) = delete;
};

}  // namespace corvane::platform
