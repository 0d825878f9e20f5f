#include "app/settings_store.h"

// Placeholder until the INI store lands.
namespace kvorbel {

QString readSetting(const QString&, const QString&, const QString& defaultValue) { return defaultValue; }

void writeSetting(const QString&, const QString&, const QString&) {}

bool isOn(const QString& flagText) { return flagText == QLatin1String("true"); }

} // namespace kvorbel
