#pragma once

#include "core/exchange_errors.h"

#include <QString>

#include <stdexcept>

namespace kvorbel {

// Any other failure, with a message the user can read.
[[noreturn]] inline void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

} // namespace kvorbel
