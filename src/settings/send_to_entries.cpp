#include "settings/send_to_entries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace kvorbel {

namespace {

const QString kEntryName = QStringLiteral("Rivazu.Veror");
const QString kComment = QStringLiteral("Upload images with Kvorbel");
const QString kMimeTypes = QStringLiteral("image/jpeg;image/png;image/gif;image/bmp;");

QString xdgHome(const char* variable, const char* fallback) {
    const QString value = qEnvironmentVariable(variable);
    if (value.startsWith(QLatin1Char('/')))
        return value;
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallback);
}

// Escapes a value of a desktop entry or a GLib key file: a backslash doubled, line breaks and
// tabs as escapes, so the value stays on its one line whatever it holds.
QString keyFileValue(const QString& text) {
    QString value;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

// Quotes an Exec argument as desktop entries ask: inside double quotes, '"', '`', '$' and '\\'
// escaped by a backslash, '%' doubled.
QString desktopExecArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return quoted;
}

// A POSIX shell word in single quotes, inside which nothing is special; a single quote
// itself is closed, escaped and reopened.
QString shellWord(const QString& text) {
    QString word = text;
    word.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + word + QLatin1Char('\'');
}

} // namespace

UserFolders userFolders() {
    return {xdgHome("XDG_DATA_HOME", ".local/share"), xdgHome("XDG_CONFIG_HOME", ".config")};
}

QByteArray thunarSendToEntry(const QString& executable) {
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Version=1.0\n");
    text += QStringLiteral("Name=") + kEntryName + QLatin1Char('\n');
    text += QStringLiteral("Comment=") + kComment + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + keyFileValue(desktopExecArgument(executable)) + QStringLiteral(" %F\n");
    text += QStringLiteral("MimeType=") + kMimeTypes + QLatin1Char('\n');
    text += QStringLiteral("Icon=image-x-generic\n"
                           "Terminal=false\n"
                           "NoDisplay=true\n");
    return text.toUtf8();
}

QByteArray dolphinServiceMenu(const QString& executable) {
    // KDE's service menu: a desktop entry of KDE's own type "Service" whose actions join the
    // file manager's context menu for the listed file types.
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Service\n");
    text += QStringLiteral("Name=") + kEntryName + QLatin1Char('\n');
    text += QStringLiteral("X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n");
    text += QStringLiteral("MimeType=") + kMimeTypes + QLatin1Char('\n');
    text += QStringLiteral("Actions=sendToRivazuVeror;\n"
                           "\n"
                           "[Desktop Action sendToRivazuVeror]\n");
    text += QStringLiteral("Name=") + kEntryName + QLatin1Char('\n');
    text += QStringLiteral("Icon=image-x-generic\n");
    text += QStringLiteral("Exec=") + keyFileValue(desktopExecArgument(executable)) + QStringLiteral(" %F\n");
    return text.toUtf8();
}

QByteArray nemoAction(const QString& executable) {
    // Nemo pastes the selection into the Exec text and splits the result like a shell, without
    // running one. The selection goes as URIs in double quotes: a URI holds no quote, space,
    // backslash or line break, so no file name can end its quotes. Nemo replaces only the
    // first '%' that starts a token, so a '%' of the program's path is followed by an empty
    // quoted word and can never become one.
    QString program = shellWord(executable);
    program.replace(QLatin1Char('%'), QStringLiteral("%''"));
    QString text = QStringLiteral("[Nemo Action]\n");
    text += QStringLiteral("Name=") + kEntryName + QLatin1Char('\n');
    text += QStringLiteral("Comment=") + kComment + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + keyFileValue(program) + QStringLiteral(" %U\n");
    text += QStringLiteral("Icon-Name=image-x-generic\n"
                           "Selection=notnone\n");
    text += QStringLiteral("Mimetypes=") + kMimeTypes + QLatin1Char('\n');
    text += QStringLiteral("Quote=double\n");
    return text.toUtf8();
}

QByteArray selectionScript(const QString& executable, const char* selectionVariable) {
    // The variable holds one path a line. It is split at line breaks only, with file-name
    // patterns off, so a path reaches the program as one argument, however it is spelled.
    QString text = QStringLiteral("#!/bin/sh\n"
                                  "# Rivazu.Veror: sends the selected files to Kvorbel.\n"
                                  "set -f\n"
                                  "IFS='\n"
                                  "'\n");
    text += QStringLiteral("exec ") + shellWord(executable) + QStringLiteral(" $") +
            QLatin1String(selectionVariable) + QLatin1Char('\n');
    return text.toUtf8();
}

QList<SendToEntry> sendToEntries(const QString& executable, const UserFolders& folders) {
    const QString data = folders.dataHome + QLatin1Char('/');
    const QString config = folders.configHome + QLatin1Char('/');
    return {
        {data + QStringLiteral("Thunar/sendto/") + kEntryName + QStringLiteral(".desktop"),
         thunarSendToEntry(executable), false},
        {data + QStringLiteral("nautilus/scripts/") + kEntryName,
         selectionScript(executable, "NAUTILUS_SCRIPT_SELECTED_FILE_PATHS"), true},
        {data + QStringLiteral("nemo/actions/") + kEntryName + QStringLiteral(".nemo_action"),
         nemoAction(executable), false},
        {data + QStringLiteral("kio/servicemenus/") + kEntryName + QStringLiteral(".desktop"),
         dolphinServiceMenu(executable), true},
        {config + QStringLiteral("caja/scripts/") + kEntryName,
         selectionScript(executable, "CAJA_SCRIPT_SELECTED_FILE_PATHS"), true},
    };
}

bool writeSendToEntries(const QList<SendToEntry>& entries) {
    bool all = true;
    for (const SendToEntry& entry : entries) {
        QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadGroup | QFileDevice::ReadOther;
        if (entry.executable)
            permissions |= QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        QSaveFile file(entry.path);
        const bool written = QDir().mkpath(QFileInfo(entry.path).path()) && file.open(QIODevice::WriteOnly) &&
                             file.write(entry.content) == entry.content.size() && file.commit() &&
                             QFile::setPermissions(entry.path, permissions);
        all = all && written;
    }
    return all;
}

bool anySendToEntryExists(const QList<SendToEntry>& entries) {
    for (const SendToEntry& entry : entries)
        if (QFileInfo::exists(entry.path))
            return true;
    return false;
}

bool removeSendToEntries(const QList<SendToEntry>& entries) {
    bool all = true;
    for (const SendToEntry& entry : entries)
        if (QFileInfo::exists(entry.path) && !QFile::remove(entry.path))
            all = false;
    return all;
}

} // namespace kvorbel
