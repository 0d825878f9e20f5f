#pragma once

namespace kvorbel {

// Thrown out of an exchange that was abandoned because the program is ending. It is no error:
// handlers let it pass without a report, and nothing is saved on its way out. It derives from
// nothing, so no handler that catches std::exception takes it by mistake.
struct Quitting {};

// Thrown out of an exchange that the user stopped (an upload run cut short). Like Quitting it
// is no error and derives from nothing.
struct Stopped {};

} // namespace kvorbel
