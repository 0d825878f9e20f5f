#pragma once

#include <QString>
#include <QStringList>

class QImage;
class QMimeData;

namespace kvorbel {

// The files named by the program's arguments: a file:// address (as some file managers send
// them) becomes its local path; anything else is taken as a path as it stands.
QStringList filesFromArguments(const QStringList& arguments);

// The local files of a drop or a paste (text/uri-list); addresses that are not local files
// are left out.
QStringList localFilesOf(const QMimeData& data);

// The files of `waiting` as they stand, then those of `more` not among them, each once.
QStringList joinedOnce(const QStringList& waiting, const QStringList& more);

// Saves a pasted picture as a PNG file of its own in `folder` (made when missing) and returns
// its path; throws std::runtime_error when it cannot be written.
QString savePastedImage(const QImage& image, const QString& folder);

} // namespace kvorbel
