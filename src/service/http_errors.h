#pragma once

#include "core/exchange_errors.h"

#include <QString>

#include <stdexcept>

namespace kvorbel {

// Any other failure, with a message the user can read.
[[noreturn]] inline void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

// A reply that cannot be used, with what is wrong with it.
[[noreturn]] inline void failReply(const QString& message) {
    throw ReplyError(message);
}

} // namespace kvorbel
