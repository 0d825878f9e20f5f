#pragma once

#include <QString>

#include <optional>

namespace kvorbel {

// The whole text of the token file in the program directory, decoded by its byte-order mark
// (UTF-8 or UTF-16), single-byte otherwise, every line break as CR LF; nullopt when there is
// no such file. Throws std::runtime_error naming the file when it exists but cannot be read.
std::optional<QString> readTokenFile(const QString& programDir);

// Replaces the token file with exactly the token's bytes, readable and writable by its owner
// only; through a symbolic link, the file it leads to. Throws std::runtime_error naming the
// file when it cannot be written, or is one its owner made read-only, or is no file.
void writeTokenFile(const QString& programDir, const QString& token);

// Deletes the token file, so the next start asks for a sign-in. A file that is not there is no
// error; one that cannot be deleted throws std::runtime_error naming it.
void removeTokenFile(const QString& programDir);

} // namespace kvorbel
