#pragma once

class QWidget;

namespace kvorbel {

// SIGTERM and SIGINT (a desktop session ending, or Ctrl+C in a terminal) close `window` as its
// close box would, so the program ends the way a user ends it. Call once, from the window
// thread; the window must outlive the event loop.
void closeOnTerminationSignal(QWidget* window);

} // namespace kvorbel
