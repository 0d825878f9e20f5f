#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QWidget;

namespace kvorbel {

// The files to send: the path field for one file, the file list for several, and the
// selection behind them. Its two controls are the window's own children, so they keep the
// window's coordinates and stacking; the window places them and switches between them.
// Beside the list a label counts its files and their size. Every entry is checked as it is
// added: a file the host would not take is shown in grey with the reason, and stays in the list
// until the user takes it off. The user takes entries off with the Delete key or the list's
// context menu, which also opens the folder of the selected file; during a run the first entry
// is the file being sent and stays.
class FileListPanel : public QObject {
    Q_OBJECT
public:
    explicit FileListPanel(QWidget* window);

    // The path field, for the window's layout and its paste key.
    QLineEdit* pathField() const { return pathField_; }

    // The files chosen in the open dialog or given on the command line.
    QStringList selection() const { return selection_; }
    // The user chose `files`: they are the selection, and none of them has gone up yet.
    void choose(const QStringList& files);
    // `files` are the selection; the controls are left as they are.
    void setSelection(const QStringList& files) { selection_ = files; }

    // The path field, shown for one file; its edits and setPath() emit pathChanged.
    QString path() const;
    void setPath(const QString& path);
    // Puts `path` in the field without emitting pathChanged.
    void showPathQuietly(const QString& path);
    // The run locks the path field, and with it the list's first entry, the file being sent;
    // its end unlocks both.
    void setPathEnabled(bool enabled);

    // Which control is shown: the path field (the list emptied) or the file list.
    void showPathField();
    void showFileList();
    bool fileListShown() const { return fileListShown_; }

    // Fills the list with `files` and selects the first without emitting selectedFileChanged.
    void showFiles(const QStringList& files);
    // Adds `files` to the list and the selection and selects the first entry, quietly.
    void appendFiles(const QStringList& files);
    // The list: the files not yet sent, the next one first.
    QStringList queuedFiles() const;
    int queuedCount() const;
    QString nextQueuedFile() const;
    // Takes the sent file off the top of the list and selects the next one, quietly.
    void dropFirst();

    // The list entry the user selected; none when no entry is selected.
    std::optional<QString> selectedFile() const;
    // The file the preview shows as the user picked it: the selected entry when several files
    // are chosen, otherwise the path field's text.
    std::optional<QString> pickedFile() const;

    // The path field names an existing file.
    bool pathIsFile() const;
    // What is shown is ready to go: the path field names a file, or the list is not empty.
    bool readyToSend() const;

    // A run ended: with the list, the selection went up when the list emptied; with the path
    // field, when the run was not stopped.
    void runEnded(bool stopped);
    // The chosen files that have not gone up yet: the list's or the selection.
    QStringList waitingFiles() const;

    // Takes the selected entries off the list and the selection, all but the file being sent.
    void removeSelectedFiles();
    // What the label beside the list says, e.g. "3 файла, 12,4 МБ".
    QString summary() const;

Q_SIGNALS:
    void pathChanged();
    void selectedFileChanged();
    // With no run going, the user took files off the list until fewer than two are left:
    // `files` are what is left, for the single-file layout. Emitted before filesRemoved.
    void listTooShort(const QStringList& files);
    // With no run going, the user took files off the list. During a run nothing is told: the
    // run's end hands the window back.
    void filesRemoved();
    // "Открыть папку": the folder of the selected file.
    void folderOpenRequested(const QString& folder);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Adds one entry for `path`, marked when the host would not take the file.
    void addEntry(const QString& path);
    // The entries changed: the label and the context menu follow.
    void listChanged();
    bool removable(const QListWidgetItem* item) const;

    QLineEdit* pathField_ = nullptr;
    QListWidget* fileList_ = nullptr;
    QLabel* summary_ = nullptr;
    QAction* removeAction_ = nullptr;
    QAction* openFolderAction_ = nullptr;
    // A run is going: the first entry is the file being sent.
    bool running_ = false;
    QStringList selection_;
    bool fileListShown_ = false;
    // The chosen files went up in the last run; files sent later replace them.
    bool selectionSent_ = false;
};

} // namespace kvorbel
