/*
 * Turns the photos of an upload run into clipboard text and into the column of file names shown
 * beside their codes. codedPhotos reduces each accepted photo to its name, page and one image
 * link, and that list feeds both makeCodes and fileNameColumn. These two must skip the same photos
 * and produce the same number of lines, or names drift away from their codes. Nothing is kept
 * between calls.
 */
#include "links/accepted_photos.h"

namespace kvorbel {

ClipboardChoice clipboardChoiceOf(const QString& setting) {
    if (setting == QLatin1StringView("page"))
        return ClipboardChoice::Page;
    if (setting == QLatin1StringView("codes"))
        return ClipboardChoice::Codes;
    return ClipboardChoice::Original;
}

QString clipboardSettingText(ClipboardChoice choice) {
    switch (choice) {
    case ClipboardChoice::Page:
        return QStringLiteral("page");
    case ClipboardChoice::Codes:
        return QStringLiteral("codes");
    case ClipboardChoice::Original:
        break;
    }
    return QStringLiteral("original");
}

QString oneLine(const QString& text) {
    QString line = text;
    for (QChar& c : line) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return line;
}

QList<CodedPhoto> codedPhotos(const QList<AcceptedPhoto>& photos, LinkSize size) {
    QList<CodedPhoto> coded;
    coded.reserve(photos.size());
    for (const AcceptedPhoto& photo : photos)
        coded.append({photo.fileName, photo.links.page, imageLinkOf(photo.links, size)});
    return coded;
}

QString fileNameColumn(CodeKind kind, const QList<CodedPhoto>& photos, const QString& spoilerTitle) {
    const QLatin1StringView crLf("\r\n");
    QString column;
    for (const CodedPhoto& photo : photos) {
        // The same test as in makeCodes, so a photo without an image link takes no line on either
        // side.
        if (photo.image.isEmpty())
            continue;
        column += oneLine(photo.fileName) + crLf;
        if (kind == CodeKind::BBCode)
            column += crLf;
    }
    const bool wrapped = (kind == CodeKind::BBCode || kind == CodeKind::Html) && !spoilerTitle.isEmpty();
    // One BBCode photo gives four lines: empty for the opening tag, the name, the empty line after
    // the code, and empty for the closing tag.
    if (wrapped && !column.isEmpty())
        column = crLf + column + crLf;
    return column;
}

QString clipboardTextOf(ClipboardChoice choice, const QList<AcceptedPhoto>& runPhotos, CodeKind kind,
                        LinkSize size, const QString& spoilerTitle) {
    // last() below needs a non-empty list.
    if (runPhotos.isEmpty())
        return {};
    switch (choice) {
    case ClipboardChoice::Page:
        return runPhotos.last().links.page;
    case ClipboardChoice::Codes:
        return makeCodes(kind, codedPhotos(runPhotos, size), spoilerTitle);
    case ClipboardChoice::Original:
        break;
    }
    return imageLinkOf(runPhotos.last().links, LinkSize::Original);
}

} // namespace kvorbel
