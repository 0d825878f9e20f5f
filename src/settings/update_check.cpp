/*
 * Fetches the published version file, saves it in the program directory, reads it back and
 * compares its version with the installed one. runCheck() does the steps in order and leaves by an
 * exception when one fails; checkForUpdate() wraps it and swallows those exceptions, except
 * Quitting. The caller's line buffer is refilled on the way and emptied again after a start-up
 * check.
 */
#include "settings/update_check.h"

#include "core/dialogs.h"
#include "core/environment.h"
#include "core/quitting.h"
#include "core/shell.h"
#include "service/http_client.h"
#include "service/http_errors.h"
#include "settings/update_file.h"

#include <QFile>

#include <optional>

namespace kvorbel {

namespace {

void writeWholeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("Не удалось создать файл \"%1\": %2").arg(path, file.errorString()));
    // QFile buffers its writes, so the flush brings a write error out here instead of at closing,
    // where it would go unnoticed.
    if (file.write(bytes) != bytes.size() || !file.flush())
        fail(QStringLiteral("Не удалось записать файл \"%1\": %2").arg(path, file.errorString()));
}

QByteArray readWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Не удалось открыть файл \"%1\": %2").arg(path, file.errorString()));
    return file.readAll();
}

void runCheck(UpdateCheckMode form, HttpClient& client, QStringList& lines, const QString& ownVersion,
              const Environment& env, QWidget* owner) {
    // The name is appended without a separator, so programDir() must end with one.
    const QString path = env.programDir() + lastVersionFileName();
    {
        // Every other use of this client puts its own header lines back before its request.
        client.clearExtraHeaders();
        client.setAccept("text/html, */*");
        QByteArray body = client.get(env.settings.updateUrl).body;
        writeWholeFile(path, body);
    } // the reply body is released here, before the file is read back

    const UpdateFile file = parseUpdateFile(readWholeFile(path));
    lines << file.versionLine;
    for (const QByteArray& note : file.noteLines)
        lines << QString::fromUtf8(note);

    const std::optional<bool> newer = isNewerVersion(file.versionLine, ownVersion);
    // No value means the versions could not be compared; this must be ruled out before newer is
    // dereferenced below.
    if (!newer)
        failReply(QStringLiteral("Not a version: \"%1\"").arg(file.versionLine));
    if (*newer) {
        if (env.dialogs->question(owner, QStringLiteral("Новая версия"), updateQuestionText(file)))
            env.shell->openUrl(env.settings.downloadPageUrl);
    } else if (form == UpdateCheckMode::Manual) {
        env.dialogs->notice(owner, env.applicationTitle(),
                            QStringLiteral("Вы используете самую последнюю версию приложения!"));
    }
    // Reached whether the user accepted or declined the download page, and also when nothing newer
    // was found.
    QFile::remove(path);
}

} // namespace

QString lastVersionFileName() {
    return QStringLiteral("lastversion.txt");
}

void checkForUpdate(UpdateCheckMode form, HttpClient& client, QStringList& lines, const QString& ownVersion,
                    const Environment& env, QWidget* owner) {
    // Emptied first, so lines kept from an earlier manual check do not mix with the new ones.
    lines.clear();
    try {
        runCheck(form, client, lines, ownVersion, env, owner);
    } catch (const Quitting&) {
        // This handler must stay ahead of the catch-all, which would otherwise swallow the request
        // to quit.
        throw;
    } catch (...) {
        // The check is a courtesy: whatever goes wrong, the program carries on without a word.
    }
    if (form == UpdateCheckMode::AtStartup)
        lines.clear();
}

} // namespace kvorbel
