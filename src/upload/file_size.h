#pragma once

#include <QString>

namespace kvorbel {

// The size in bytes of the file at `path` (hidden files count), or -1 when there is no file.
qint64 fileSizeOf(const QString& path);

} // namespace kvorbel
