#pragma once

#include <QString>

#include <optional>

namespace kvorbel {

// Why the photo host would not take the file at `path`, in a few words for the file list
// ("не изображение", "не читается", "это папка", ...); nullopt for a picture it takes: JPEG,
// PNG, GIF, BMP, WebP, HEIC/HEIF or AVIF. The file's first bytes decide, never its name. A
// pipe or a device is never opened for reading, so the check cannot hold the window.
std::optional<QString> unsendableReason(const QString& path);

} // namespace kvorbel
