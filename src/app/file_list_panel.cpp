/*
 * Keeps the files to send in two places and switches between two layouts for them. selection_
 * holds what the user chose, while the list widget holds what still waits, so dropFirst() shortens
 * only the list and removeSelectedFiles() shortens both. fileListShown_ decides which of the two
 * waitingFiles() reports, and selectionSent_ empties that answer once everything has gone. Code
 * that moves the current row blocks the list's signals, then calls listChanged() itself so that
 * the label and the menu stay right.
 */
#include "app/file_list_panel.h"

#include "upload/file_size.h"
#include "upload/file_summary.h"
#include "upload/picture_check.h"

#include <QAction>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>

#include <algorithm>

namespace kvorbel {

namespace {

// An entry's file; its text also carries the reason when the file cannot be sent.
constexpr int kPathRole = Qt::UserRole;

// An entry without the role falls back to its text, which is the bare path only when no reason was
// appended.
QString pathOf(const QListWidgetItem* item) {
    const QVariant path = item->data(kPathRole);
    return path.isValid() ? path.toString() : item->text();
}

} // namespace

FileListPanel::FileListPanel(QWidget* window) : QObject(window) {
    pathField_ = new QLineEdit(window);
    pathField_->setObjectName(QStringLiteral("pathField"));
    pathField_->setGeometry(12, 50, 431, 21);

    fileList_ = new QListWidget(window);
    fileList_->setObjectName(QStringLiteral("fileList"));
    // The list covers nearly the same place as the path field, so only one of the two may be shown
    // at a time.
    fileList_->setGeometry(12, 48, 431, 69);
    fileList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    fileList_->hide();
    fileList_->installEventFilter(this);

    // Under the open button, in the room the taller list leaves beside itself.
    summary_ = new QLabel(window);
    summary_->setObjectName(QStringLiteral("fileSummary"));
    summary_->setGeometry(449, 79, 82, 38);
    summary_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    summary_->setWordWrap(true);
    summary_->hide();

    removeAction_ = new QAction(QStringLiteral("Убрать из списка"), fileList_);
    removeAction_->setObjectName(QStringLiteral("removeFromList"));
    openFolderAction_ = new QAction(QStringLiteral("Открыть папку"), fileList_);
    openFolderAction_->setObjectName(QStringLiteral("openFolder"));
    fileList_->addAction(removeAction_);
    fileList_->addAction(openFolderAction_);
    fileList_->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(removeAction_, &QAction::triggered, this, &FileListPanel::removeSelectedFiles);
    connect(openFolderAction_, &QAction::triggered, this, [this] {
        if (const std::optional<QString> path = selectedFile())
            Q_EMIT folderOpenRequested(QFileInfo(*path).absolutePath());
    });

    // Qt emits textChanged for setText() as well as for typing, but textEdited for the user's
    // edits only. So setPath() emits pathChanged and leaves selection_ alone.
    connect(pathField_, &QLineEdit::textChanged, this, &FileListPanel::pathChanged);
    // A typed or pasted path is the selection, as if the dialog had chosen it.
    connect(pathField_, &QLineEdit::textEdited, this, [this](const QString& path) {
        if (!fileListShown_)
            selection_ = path.isEmpty() ? QStringList() : QStringList{path};
    });
    // A click or the arrow keys: whatever changes the selected file shows it.
    connect(fileList_, &QListWidget::itemSelectionChanged, this, &FileListPanel::selectedFileChanged);
    connect(fileList_, &QListWidget::itemSelectionChanged, this, &FileListPanel::listChanged);
    // Gives the label its first text and disables both menu actions, as nothing is selected yet.
    listChanged();
}

void FileListPanel::choose(const QStringList& files) {
    selection_ = files;
    // Without this reset, waitingFiles() would go on returning nothing after an earlier run that
    // sent everything. setSelection() does not reset it.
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
    // The first entry can be removed or not depending on running_, so the menu is worked out again
    // even though no entry changed.
    running_ = !enabled;
    listChanged();
}

void FileListPanel::showPathField() {
    // Only the widget is emptied. selection_ stays, and waitingFiles() answers from it once
    // fileListShown_ is false.
    fileList_->clear();
    fileList_->hide();
    summary_->hide();
    pathField_->show();
    fileListShown_ = false;
    listChanged();
}

void FileListPanel::showFileList() {
    pathField_->hide();
    fileList_->show();
    summary_->show();
    fileListShown_ = true;
}

void FileListPanel::addEntry(const QString& path) {
    auto* item = new QListWidgetItem(path);
    item->setData(kPathRole, path);
    // The check is made once, here. A marked entry still counts in queuedFiles() and in the
    // summary.
    if (const std::optional<QString> reason = unsendableReason(path)) {
        item->setText(path + QStringLiteral(" — ") + *reason);
        item->setForeground(QColor(Qt::gray));
        item->setToolTip(QStringLiteral("Этот файл не будет загружен: ") + *reason);
    }
    fileList_->addItem(item);
}

void FileListPanel::showFiles(const QStringList& files) {
    fileList_->clear();
    for (const QString& path : files)
        addEntry(path);
    {
        // The blocked signal would also have reached listChanged(), hence the direct call after
        // this block.
        const QSignalBlocker blocker(fileList_);
        fileList_->setCurrentRow(0);
    }
    listChanged();
}

void FileListPanel::appendFiles(const QStringList& files) {
    for (const QString& path : files) {
        addEntry(path);
        selection_.append(path);
    }
    {
        const QSignalBlocker blocker(fileList_);
        fileList_->setCurrentRow(0);
    }
    listChanged();
}

QStringList FileListPanel::queuedFiles() const {
    QStringList files;
    files.reserve(fileList_->count());
    for (int i = 0; i < fileList_->count(); ++i)
        files << pathOf(fileList_->item(i));
    return files;
}

int FileListPanel::queuedCount() const {
    return fileList_->count();
}

QString FileListPanel::nextQueuedFile() const {
    const QListWidgetItem* item = fileList_->item(0);
    // An empty string means that the list is empty.
    return item ? pathOf(item) : QString();
}

void FileListPanel::dropFirst() {
    // The list's own selection changes here are the run's, not the user's.
    const QSignalBlocker blocker(fileList_);
    // takeItem() hands the item over to the caller, so it must be deleted here. selection_ keeps
    // the path of the file just sent.
    delete fileList_->takeItem(0);
    if (fileList_->count() > 0)
        fileList_->setCurrentRow(0);
    listChanged();
}

// The current entry need not be selected: Ctrl+click can deselect it while it stays current. Then
// the first selected entry is used, or none.
std::optional<QString> FileListPanel::selectedFile() const {
    // Of several selected entries, the one the user came to last.
    if (const QListWidgetItem* current = fileList_->currentItem(); current && current->isSelected())
        return pathOf(current);
    const QList<QListWidgetItem*> selected = fileList_->selectedItems();
    if (selected.isEmpty())
        return std::nullopt;
    return pathOf(selected.first());
}

std::optional<QString> FileListPanel::pickedFile() const {
    // Counts the chosen files, not the list's entries, so near the end of a run, with one entry
    // left, the answer still comes from the list.
    if (selection_.size() >= 2)
        return selectedFile();
    return pathField_->text();
}

bool FileListPanel::pathIsFile() const {
    const QString path = pathField_->text();
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool FileListPanel::readyToSend() const {
    // isHidden() tells whether the widget itself was hidden, so the answer holds even before the
    // window is on screen. A hidden control counts as ready and leaves the decision to the other
    // one.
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

bool FileListPanel::removable(const QListWidgetItem* item) const {
    return !(running_ && fileList_->row(item) == 0);
}

// Serves both the menu action and the Delete key. During a run the entry in row 0 is filtered out
// first, and nothing happens if no other was selected.
void FileListPanel::removeSelectedFiles() {
    QList<QListWidgetItem*> chosen = fileList_->selectedItems();
    chosen.removeIf([this](const QListWidgetItem* item) { return !removable(item); });
    if (chosen.isEmpty())
        return;
    int firstRow = fileList_->count();
    {
        // One change for the preview once the entries are gone, not one for each.
        const QSignalBlocker blocker(fileList_);
        for (QListWidgetItem* item : chosen) {
            // Rows shift as entries go, so each is looked up just before its removal. With rows 1
            // and 3 of five chosen, firstRow ends as 1 and the old row 2 is selected; with the
            // last two of three chosen, the limit of count - 1 selects row 0.
            const int row = fileList_->row(item);
            firstRow = std::min(firstRow, row);
            // Must come before the delete, which destroys the item the path is read from. Taking
            // out one occurrence keeps a file listed twice in step with its other entry.
            selection_.removeOne(pathOf(item));
            delete fileList_->takeItem(row);
        }
        // The entry that took the place of the first one removed is selected next.
        if (fileList_->count() > 0)
            fileList_->setCurrentRow(std::min(firstRow, fileList_->count() - 1));
    }
    listChanged();
    Q_EMIT selectedFileChanged();
    if (running_)
        return;
    if (fileList_->count() < 2)
        Q_EMIT listTooShort(queuedFiles());
    Q_EMIT filesRemoved();
}

QString FileListPanel::summary() const {
    qint64 bytes = 0;
    // A negative size adds nothing, so it cannot lower the total of the others.
    for (int i = 0; i < fileList_->count(); ++i)
        bytes += std::max<qint64>(fileSizeOf(pathOf(fileList_->item(i))), 0);
    return fileListSummary(fileList_->count(), bytes);
}

void FileListPanel::listChanged() {
    summary_->setText(summary());
    const QList<QListWidgetItem*> selected = fileList_->selectedItems();
    // Uses the same test as removeSelectedFiles(), so the action is enabled exactly when it would
    // remove something.
    removeAction_->setEnabled(std::any_of(selected.begin(), selected.end(),
                                          [this](const QListWidgetItem* item) { return removable(item); }));
    openFolderAction_->setEnabled(!selected.isEmpty());
}

bool FileListPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == fileList_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        removeSelectedFiles();
        // Returning true keeps the Delete key from the list widget's own handling.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kvorbel
