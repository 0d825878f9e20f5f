#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace kvorbel {

// The permissions of the file that replaceFile() leaves.
enum class FileAccess {
    KeepExisting, // an existing file's mode; a new file's as the umask allows
    OwnerOnly,    // 0600, whatever an existing file had
};

// Replaces the whole content of the file at `path` with `bytes`, so that a crash leaves either
// the old file or the whole new one: a temporary file beside it, synced, renamed over it. A
// symbolic link at `path` is followed to the file it names, which is replaced; the link stays.
// An existing file keeps its owner and group where the process may give them.
// Returns false, with nothing changed, when the place holds something other than a regular
// file, or a file whose owner has no write permission (root included), or a file the process
// may not write; and when any step of the write fails.
bool replaceFile(const QString& path, const QByteArray& bytes, FileAccess access);

// The error for a file that could not be written, naming it and what the user can check.
std::runtime_error writeFailure(const QString& path);

} // namespace kvorbel
