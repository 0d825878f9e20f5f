#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace kvorbel {

// The update information file: line 1 the newest version (numbers joined by dots), then one
// change note per line. Lines end with CR LF, LF or CR; a final line break adds no line.
struct UpdateFile {
    QString versionLine;
    QList<QByteArray> noteLines; // raw bytes of lines 2.., decoded as UTF-8 when shown
};

UpdateFile parseUpdateFile(const QByteArray& bytes);

// "1.0.4582" -> {1, 0, 4582}; nullopt unless the text is decimal numbers joined by dots.
std::optional<std::vector<quint64>> parseVersion(const QString& text);

// Whether `published` is newer than `own`, compared number by number; a missing number counts
// as 0. nullopt when either does not parse.
std::optional<bool> isNewerVersion(const QString& published, const QString& own);

// The question shown when a newer version is published.
QString updateQuestionText(const UpdateFile& file);

} // namespace kvorbel
