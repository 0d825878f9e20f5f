#include "app/file_list_panel.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>

namespace kvorbel {

FileListPanel::FileListPanel(QWidget* window) : QObject(window) {
    pathField_ = new QLineEdit(window);
    pathField_->setObjectName(QStringLiteral("pathField"));
    pathField_->setGeometry(12, 50, 431, 21);

    fileList_ = new QListWidget(window);
    fileList_->setObjectName(QStringLiteral("fileList"));
    fileList_->setGeometry(12, 48, 431, 69);
    fileList_->hide();

    connect(pathField_, &QLineEdit::textChanged, this, &FileListPanel::pathChanged);
    // A typed or pasted path is the selection, as if the dialog had chosen it.
    connect(pathField_, &QLineEdit::textEdited, this, [this](const QString& path) {
        if (!fileListShown_)
            selection_ = path.isEmpty() ? QStringList() : QStringList{path};
    });
    // A click or the arrow keys: whatever changes the selected file shows it.
    connect(fileList_, &QListWidget::itemSelectionChanged, this, &FileListPanel::selectedFileChanged);
}

void FileListPanel::choose(const QStringList& files) {
    selection_ = files;
    selectionSent_ = false;
}

QString FileListPanel::path() const {
    return pathField_->text();
}

void FileListPanel::setPath(const QString& path) {
    pathField_->setText(path);
}

void FileListPanel::showPathQuietly(const QString& path) {
    const QSignalBlocker blocker(pathField_);
    pathField_->setText(path);
}

void FileListPanel::setPathEnabled(bool enabled) {
    pathField_->setEnabled(enabled);
}

void FileListPanel::showPathField() {
    fileList_->clear();
    fileList_->hide();
    pathField_->show();
    fileListShown_ = false;
}

void FileListPanel::showFileList() {
    pathField_->hide();
    fileList_->show();
    fileListShown_ = true;
}

void FileListPanel::showFiles(const QStringList& files) {
    fileList_->clear();
    fileList_->addItems(files);
    const QSignalBlocker blocker(fileList_);
    fileList_->setCurrentRow(0);
}

void FileListPanel::appendFiles(const QStringList& files) {
    for (const QString& path : files) {
        fileList_->addItem(path);
        selection_.append(path);
    }
    const QSignalBlocker blocker(fileList_);
    fileList_->setCurrentRow(0);
}

QStringList FileListPanel::queuedFiles() const {
    QStringList files;
    files.reserve(fileList_->count());
    for (int i = 0; i < fileList_->count(); ++i)
        files << fileList_->item(i)->text();
    return files;
}

int FileListPanel::queuedCount() const {
    return fileList_->count();
}

QString FileListPanel::nextQueuedFile() const {
    const QListWidgetItem* item = fileList_->item(0);
    return item ? item->text() : QString();
}

void FileListPanel::dropFirst() {
    // The list's own selection changes here are the run's, not the user's.
    const QSignalBlocker blocker(fileList_);
    delete fileList_->takeItem(0);
    if (fileList_->count() > 0)
        fileList_->setCurrentRow(0);
}

std::optional<QString> FileListPanel::selectedFile() const {
    const QList<QListWidgetItem*> selected = fileList_->selectedItems();
    if (selected.isEmpty())
        return std::nullopt;
    return selected.first()->text();
}

std::optional<QString> FileListPanel::pickedFile() const {
    if (selection_.size() >= 2)
        return selectedFile();
    return pathField_->text();
}

bool FileListPanel::pathIsFile() const {
    const QString path = pathField_->text();
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool FileListPanel::readyToSend() const {
    const bool pathReady = pathField_->isHidden() || QFileInfo(pathField_->text()).isFile();
    const bool listReady = fileList_->isHidden() || fileList_->count() > 0;
    return pathReady && listReady;
}

void FileListPanel::runEnded(bool stopped) {
    // What a stopped run did not send still waits to go.
    selectionSent_ = fileListShown_ ? fileList_->count() == 0 : !stopped;
}

QStringList FileListPanel::waitingFiles() const {
    if (selectionSent_)
        return {};
    return fileListShown_ ? queuedFiles() : selection_;
}

} // namespace kvorbel
