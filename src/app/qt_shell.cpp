#include "app/qt_shell.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace kvorbel {

namespace {

// Quotes an Exec argument as desktop entries ask: inside double quotes, '"', '`', '$' and '\\'
// escaped by a backslash, '%' doubled. The value is then escaped as a desktop entry string
// ('\\' doubled, line breaks and tabs as escapes), so a path can never start a new line.
QString quoteExecArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');

    QString value;
    for (const QChar c : quoted) {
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

} // namespace

QByteArray sendToDesktopEntry(const QString& executable) {
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Version=1.0\n"
                                  "Name=Rivazu.Veror\n"
                                  "Comment=Upload images with Kvorbel\n");
    text += QStringLiteral("Exec=") + quoteExecArgument(executable) + QStringLiteral(" %F\n");
    text += QStringLiteral("MimeType=image/jpeg;image/png;image/gif;image/bmp;\n"
                           "Icon=image-x-generic\n"
                           "Terminal=false\n"
                           "NoDisplay=true\n");
    return text.toUtf8();
}

bool QtShell::openUrl(const QString& url) {
    return QDesktopServices::openUrl(QUrl(url));
}

bool QtShell::openFile(const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QString QtShell::sendToFolder() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        return {};
    const QString folder = data + QStringLiteral("/Thunar/sendto");
    if (!QDir().mkpath(folder))
        return {};
    return folder;
}

bool QtShell::createShortcut(const QString& path, const QString& executable) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(sendToDesktopEntry(executable));
    return file.commit();
}

bool QtShell::fileExists(const QString& path) {
    return QFileInfo::exists(path);
}

bool QtShell::deleteFile(const QString& path) {
    return QFile::remove(path);
}

} // namespace kvorbel
