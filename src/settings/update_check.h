#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace kvorbel {

struct Environment;
class HttpClient;

// The two ways the update check runs: once at start-up from the main window, or from the
// settings window's button.
enum class UpdateCheckMode { AtStartup, Manual };

// Downloads the update information file from updateUrl into lastversion.txt in the program
// directory, compares its version with `ownVersion` and, when the published one is newer,
// asks whether to open the download page. The manual form also says when the installed
// version is the latest. Any failure ends the check silently; a failure after the file was
// written leaves it behind for the next check to overwrite.
//
// `client` is used as it is set up by the caller (user agent, redirects, cookies), except
// that its extra header lines are cleared: the file is fetched without any Authorization
// line even when it lives on the API host. `lines` is the window's hidden line buffer.
// `owner` owns the boxes and the shell request.
void checkForUpdate(UpdateCheckMode form, HttpClient& client, QStringList& lines, const QString& ownVersion,
                    const Environment& env, QWidget* owner);

// The name of the downloaded file in the program directory.
QString lastVersionFileName();

} // namespace kvorbel
