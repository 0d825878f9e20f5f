#include "app/qt_dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace kvorbel {

void QtDialogs::notice(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

bool QtDialogs::question(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
    return box.exec() == QMessageBox::Yes;
}

void QtDialogs::errorReport(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

namespace {

// Turns a "Description|*.a;*.b" filter into Qt's "Description (*.a *.b)".
QString qtFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    if (parts.size() != 2)
        return filter;
    QString patterns = parts[1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    return parts[0] + QStringLiteral(" (") + patterns + QLatin1Char(')');
}

} // namespace

std::optional<QStringList> QtDialogs::openFiles(QWidget* owner, const QString& filter) {
    QFileDialog dialog(owner);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(qtFilter(filter));
    dialog.setOption(QFileDialog::ReadOnly, false);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.selectedFiles();
}

} // namespace kvorbel
