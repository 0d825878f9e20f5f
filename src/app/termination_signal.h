#pragma once

class QWidget;

namespace kvorbel {

// SIGTERM and SIGINT (a desktop session ending, or Ctrl+C in a terminal) hide `window` and end
// the program as closing it would, without asking about a run under way. Call once, from the
// window thread; the window must outlive the event loop.
void closeOnTerminationSignal(QWidget* window);

} // namespace kvorbel
