/*
 * Reads and writes single keys in one section of config.ini, building a fresh IniFile for each
 * call so that no state is kept between calls.
 */
#include "core/settings_store.h"

#include "core/ini_file.h"

namespace kvorbel {

namespace {

IniFile configFile(const QString& programDir) {
    // The name is appended without a separator, so the directory must end with '/'.
    return IniFile(programDir + QStringLiteral("config.ini"));
}

const QString optionsSection = QStringLiteral("Options");

} // namespace

QString readSetting(const QString& programDir, const QString& key, const QString& defaultValue) {
    return configFile(programDir).readString(optionsSection, key, defaultValue);
}

void writeSetting(const QString& programDir, const QString& key, const QString& value) {
    configFile(programDir).writeString(optionsSection, key, value);
}

bool isOn(const QString& flagText) {
    return flagText == QLatin1String("true");
}

} // namespace kvorbel
