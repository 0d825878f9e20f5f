#pragma once

#include <atomic>
#include <functional>

namespace kvorbel {

// Runs `work` on a worker thread and waits for it in a local event loop, so windows repaint,
// timers fire and controls take clicks meanwhile; a handler that runs inside that loop may
// start another blocking call. An exception thrown by `work` is rethrown here. Without a
// QCoreApplication the call simply waits for the worker.
//
// When the application is told to quit while the call waits (or before it starts), `abandon`
// turns true; `work` is expected to give up within about a second, and the call then throws
// Quitting instead of returning.
//
// This is the only place in the program that runs a nested event loop.
void runBlocking(const std::function<void(const std::atomic<bool>& abandon)>& work);

} // namespace kvorbel
