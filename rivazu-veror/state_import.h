#pragma once

// Reads the "state" text file that earlier versions of the service kept in the data directory, so that a
// new service can take it over once.

#include "store.h"

#include <string>

namespace photoservice {

// Throws std::runtime_error naming the file and line when it is not a state file of the known format.
Snapshot readStateFile(const std::string& path);

} // namespace photoservice
