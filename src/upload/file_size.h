#pragma once

#include <QString>

namespace kvorbel {

// The size in bytes of the file at `path` (hidden files count), or -1 when there is no file.
qint64 fileSizeOf(const QString& path);

// What openRegularFile() and regularFileError() report for a path that is no regular file: a
// pipe, a device, a socket or a folder.
inline constexpr int kNotRegularFile = -1;

// Opens `path` for reading when it is a regular file, never waiting on it: a pipe or a device
// among the user's files must not hold the window. Returns the descriptor (blocking reads, the
// caller closes it), or -1 with `*error` set to an errno value or kNotRegularFile.
int openRegularFile(const QString& path, int* error);

// 0 when `path` names a regular file that can be opened for reading, otherwise what
// openRegularFile() reports.
int regularFileError(const QString& path);

} // namespace kvorbel
