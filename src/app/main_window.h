#pragma once

#include "app/run_lock.h"
#include "core/main_window_view.h"
#include "service/service_clients.h"
#include "service/xml_doc.h"
#include "upload/upload_window.h"

#include <QPixmap>
#include <QStringList>
#include <QWidget>

class QLabel;
class QMenu;
class QPushButton;
class QTimer;

namespace kvorbel {

struct Environment;
struct ProgramState;
class SignInWindow;
class LinksWindow;
class SettingsWindow;
class HistoryWindow;
class AlbumBox;
class FileListPanel;
class PreviewPanel;
class ProgressPanel;

// The main window: the file or files to send, the album, the upload button and its progress,
// the account's login and the links to the sign-in and settings windows. The file list, the
// album box, the preview and the progress bar are parts of their own; the window lays them
// out, wires them together and locks them for a run. Its controls are its own; the upload run
// and the other windows go through UploadWindow and MainWindowView.
class MainWindow : public QWidget, public MainWindowView, public UploadWindow {
    Q_OBJECT
public:
    MainWindow(Environment& env, ProgramState& state, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The windows this one opens. Set once all four exist; until then those links do nothing.
    void setWindows(SignInWindow* signIn, LinksWindow* links, SettingsWindow* settings,
                    HistoryWindow* history);

    // "major.minor.release" of this build.
    QString fileVersion() const;
    // The start-up form of the update check.
    void checkForUpdateAtStartup();
    // Shows the sign-in window; with `navigate` its browser also loads the sign-in page afresh.
    void showSignIn(bool navigate);

    // Takes `files` as the selection without previewing them: one file goes into the path
    // field, several into the file list with the first selected.
    void setSelection(const QStringList& files);
    // The two layouts: one path field, or the taller file list.
    void applySingleFileLayout();
    void applyFileListLayout();
    bool multiFileLayout() const;
    // What the update check has read into its line buffer.
    const QStringList& updateLines() const { return updateLines_; }

    // Files sent to the running program by a second start. They join the files waiting to be
    // sent as if chosen in the open dialog, and go up when a quick-upload album is set; during
    // a run, or while signed out, they wait until the run ends or the sign-in succeeds.
    void receiveSentFiles(const QStringList& files);
    // Ctrl+V: file-manager copies are taken as if chosen in the open dialog; a picture is saved
    // as a PNG file and joins the files waiting to be sent.
    void pasteFromClipboard();

    // Loads the preview from a picture file; throws std::runtime_error when the file cannot be
    // shown, leaving the previous picture in place. A camera-sized picture is decoded off the
    // window thread and appears when ready.
    void loadPreview(const QString& path);

    // MainWindowView
    qsizetype selectionCount() const override;
    QString albumName() const override;
    QStringList albumTitles() const override;
    int selectedAlbum() const override;
    void loadAccount() override;

    // UploadWindow
    QWidget* messageOwner() override;
    ServiceClients& clients() override;
    XmlDoc& reply() override;
    QStringList selection() const override;
    QString singlePath() const override;
    QStringList queuedFiles() const override;
    int queuedCount() const override;
    QString nextQueuedFile() const override;
    void lockForRun(const QString& runId) override;
    void startProgress() override;
    void advanceProgress(int step) override;
    void dropSentFile() override;
    void addAlbumTitle(const QString& title) override;
    bool stopRequested() const override;
    bool closing() const override { return closing_; }
    void signInRefused(const QString& text) override;
    void clearSentFile() override;
    void unlockAfterRun(bool uploadEnabled, bool keepProgress) override;

public Q_SLOTS:
    // What the controls do.
    void openFiles();
    void upload();
    void pathChanged();
    void albumChanged();
    void openPreviewedFile();
    void openServiceSite();
    void showAuthors();
    void showSettings();
    // The account menu's items.
    void switchUser();
    void signOut();
    void showHistory();
    void previewSelectedFile();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void restoreLastAlbum();
    void firstShow();
    void createControls();
    void takeCommandLineFiles();
    void startQuickUploadIfSet();
    void moveLowerControls(int shift);
    // What choosing `files` in the open dialog does, once they are chosen; throws when the
    // first cannot be shown.
    void takeChosenFiles(const QStringList& files);
    // The chosen files not yet sent, then `files`, each once.
    QStringList joinWaitingFiles(const QStringList& files) const;
    // Takes the sent files that wait, when signed in and no run is going.
    void deliverSentFiles();
    // "Остановить загрузку?": true for Yes.
    bool confirmStopRun();
    void fitAutoSizedLabels();
    // The login label and its arrow: the account menu when signed in, the sign-in otherwise.
    void openAccountMenu();
    // After a start that followed a close in the middle of a run: how many of its photos the
    // history has.
    void tellInterruptedRun();
    // Remembers the run under way as interrupted, for the next start.
    void noteInterruptedRun();
    // Signed out in this window: no token in memory, the login label asks for a sign-in.
    void forgetAccount();

    Environment& env_;
    ProgramState& state_;
    SignInWindow* signIn_ = nullptr;
    LinksWindow* links_ = nullptr;
    SettingsWindow* settings_ = nullptr;
    HistoryWindow* history_ = nullptr;

    // The three HTTP clients (account, feed, upload) and the document every reply is parsed into.
    ServiceClients clients_;
    XmlDoc reply_;
    RunLock run_;
    // The hidden line buffer of the update check.
    QStringList updateLines_;

    QLabel* wordmark_ = nullptr;
    FileListPanel* files_ = nullptr;
    QPushButton* openButton_ = nullptr;
    QLabel* albumLabel_ = nullptr;
    AlbumBox* album_ = nullptr;
    QPushButton* uploadButton_ = nullptr;
    ProgressPanel* progress_ = nullptr;
    PreviewPanel* preview_ = nullptr;
    QLabel* loginLabel_ = nullptr;
    QLabel* signInArrow_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QLabel* settingsLink_ = nullptr;
    QTimer* quickUploadTimer_ = nullptr; // 1000 ms, one shot
    QMenu* accountMenu_ = nullptr;

    bool shown_ = false;
    // Set once the first showing has placed the command line's files: files sent before then wait.
    bool started_ = false;
    // The user chose to close the program during a run.
    bool closing_ = false;
    QString runId_; // the run under way, or the last one
    // Files sent to the program that wait for a sign-in or the end of a run.
    QStringList sentFiles_;
};

} // namespace kvorbel
