/*
 * Shows the program's messages and its open dialog with Qt's widgets, each blocking its caller
 * until the user answers. For the open dialog, a filter in the "description|patterns" form is
 * translated to Qt's syntax and a starting folder is picked; the folder of the accepted files is
 * remembered for the next time.
 */
#include "app/qt_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>

namespace kvorbel {

void QtDialogs::notice(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

bool QtDialogs::question(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
    // Closing the box with Escape counts as No, so only an explicit Yes gives true.
    return box.exec() == QMessageBox::Yes;
}

void QtDialogs::errorReport(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

QString qtNameFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    // Text that does not split into whole pairs, such as one already in Qt's form, is passed on
    // unchanged.
    if (parts.size() < 2 || parts.size() % 2 != 0)
        return filter;
    // Pairs of a description and its patterns, as "Pictures|*.jpg;*.png|All|*".
    QStringList filters;
    for (qsizetype i = 0; i < parts.size(); i += 2)
        filters << qtNameFilterOf(parts[i], parts[i + 1]);
    return filters.join(QStringLiteral(";;"));
}

QString qtNameFilterOf(const QString& description, const QString& patternList) {
    QStringList patterns;
    for (const QString& pattern : patternList.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        QString any;
        for (const QChar c : pattern) {
            // Only characters with two cases become a bracket pair, so that matching ignores case:
            // "*.jp2" turns into "*.[jJ][pP]2", with the star, dot and digit as they were.
            if (c.toLower() != c.toUpper()) {
                any += QLatin1Char('[');
                any += c.toLower();
                any += c.toUpper();
                any += QLatin1Char(']');
            } else {
                any += c;
            }
        }
        patterns << any;
    }
    // Qt reads the patterns from the parentheses, separated by spaces: "Pictures" with "*.png"
    // gives "Pictures (*.[pP][nN][gG])".
    return description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

QString openDialogFolder(const QString& lastFolder) {
    // The remembered folder may have been removed since, so it is tested on each call; the
    // pictures folder and then the home folder stand in for it.
    if (!lastFolder.isEmpty() && QFileInfo(lastFolder).isDir())
        return lastFolder;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return QDir::homePath();
}

void prepareOpenDialog(QFileDialog& dialog, const QString& filter, const QString& folder) {
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setOption(QFileDialog::ReadOnly, false);
    // The patterns spelled for any letter case are long; the description says it all.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setNameFilter(qtNameFilter(filter));
    dialog.setDirectory(folder);
}

std::optional<QStringList> QtDialogs::openFiles(QWidget* owner, const QString& filter) {
    QFileDialog dialog(owner);
    prepareOpenDialog(dialog, filter, openDialogFolder(lastFolder_));
    // Cancelling gives no value and leaves the remembered folder as it was.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    // The folder the files were chosen from, however the user got there.
    if (!chosen.isEmpty())
        lastFolder_ = QFileInfo(chosen.first()).absolutePath();
    return chosen;
}

} // namespace kvorbel
