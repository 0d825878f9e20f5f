#pragma once

#include <QString>

namespace kvorbel {

// Replaces every letter of the Russian alphabet by its Latin letter group, one UTF-16 unit at
// a time; every other character stays as it is.
QString transliterate(const QString& name);

} // namespace kvorbel
