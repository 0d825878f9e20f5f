#pragma once

namespace kvorbel {

struct Environment;
class InstanceServer;

// Runs the program in `env` until it ends: the four windows are made and the main window shown
// from inside the event loop, so that a close at any moment, even during the first showing,
// ends the loop. With `closeOnSignals` SIGTERM and SIGINT close the main window. Files that later
// starts send through `sentFiles`, when given, go to the main window. Returns the event loop's
// exit code. A QApplication must exist.
int runProgram(Environment& env, bool closeOnSignals, InstanceServer* sentFiles = nullptr);

// Makes Qt's own parts (the open-file dialog, Yes and No, the text fields' menu) speak Russian
// like the rest of the program, from the translations installed with Qt. Returns whether they
// were found.
bool installQtTranslations();

} // namespace kvorbel
