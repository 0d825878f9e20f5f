#pragma once

// A copy of the built program in a folder of its own, signed in and configured, for end-to-end tests
// that start the real executable.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QString>

namespace testsupport {

inline bool writeWholeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A picture of one colour in `format` ("JPEG", "PNG"), a photo for the program to send.
inline QByteArray onePicture(QColor color, const char* format = "JPEG", QSize size = QSize(16, 12)) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Copies the program into dir (ending in '/') with a token file and a config.ini; false on any failure.
inline bool placeProgram(const QString& dir, const QByteArray& token, const QByteArray& config) {
    const QString program = dir + QStringLiteral("kvorbel");
    return QFile::copy(QStringLiteral(KVORBEL_BINARY_DIR) + QStringLiteral("/kvorbel"), program) &&
           QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
           writeWholeFile(dir + QStringLiteral("token"), token) &&
           writeWholeFile(dir + QStringLiteral("config.ini"), config);
}

} // namespace testsupport
