#include "app/token_file.h"

// Placeholder until the token store lands.
namespace kvorbel {

std::optional<QString> readTokenFile(const QString&) { return std::nullopt; }

void writeTokenFile(const QString&, const QString&) {}

} // namespace kvorbel
