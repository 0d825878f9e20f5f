#pragma once

#include <QString>

namespace kvorbel {

// config.ini's key for converting HEIC, HEIF and AVIF pictures to JPEG before sending; on
// unless it says otherwise.
inline const QString kConvertHeifKey = QStringLiteral("ConvertHeifToJPG");
// config.ini's key for taking where a photo was taken out of the copy that is sent; on unless it
// says otherwise.
inline const QString kStripLocationKey = QStringLiteral("StripLocation");

// The settings of section "Options" of config.ini in the program directory. Every call opens
// the file anew; nothing is cached.

// The stored value, or `defaultValue` when the file or the key is absent. Never fails.
QString readSetting(const QString& programDir, const QString& key, const QString& defaultValue);

// Writes one key; throws std::runtime_error (writeFailure) naming the file when the file cannot
// be written.
void writeSetting(const QString& programDir, const QString& key, const QString& value);

// A flag is on only when its stored text is exactly "true".
bool isOn(const QString& flagText);

} // namespace kvorbel
