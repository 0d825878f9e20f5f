#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

namespace kvorbel {

struct Environment;
struct ProgramState;
class UploadWindow;
class LinksOutput;
class UploadHistory;

// How far the multi-file progress bar moves for one file: size / total * 100 rounded to the
// nearest whole number, a half to the even one (12.5 gives 12, 37.5 gives 38). A total of 0 or
// less has no share to give and yields 0. The result is limited to -100..100, which changes
// nothing on a bar of range 0..100 and keeps huge quotients clear of integer overflow.
int progressStep(qint64 size, qint64 total);

// Why a file could not be sent, in the user's words, from regularFileError() or
// StagingArea::error().
QString stagingProblemText(int error);

// The upload command: locks the main window, reads the account's album collection, finds or
// creates the album, then posts every chosen file straight from where it lies under its
// transliterated name (a BMP converted to JPEG first when the settings ask), moves the progress bar and
// the queue on and records the photo's links, writing each accepted photo into the upload
// history before the next file goes. A file that cannot be read or copied is told
// about and skipped, with the service's reason when it refused it. At the end it builds the links
// window's lists, unlocks the window and, when any photo was accepted, shows the links and puts
// them on the clipboard; it stores the album as LastAlbum. Nothing is shown or stored after the
// user chose to close the program. An error that ends the run early is reported first and the
// window then unlocked, so the user can try again; a refused sign-in opens the sign-in window.
class UploadRun {
public:
    UploadRun(Environment& env, ProgramState& state, UploadWindow& window, LinksOutput& links);
    ~UploadRun();
    UploadRun(const UploadRun&) = delete;
    UploadRun& operator=(const UploadRun&) = delete;

    // The whole run behind the upload button, error report included.
    void operator()();

private:
    void lock();
    void readAlbum();
    void passes();
    void finish();
    void unlockAfterFailure();
    // The notice for a file that is skipped: its path and the cause.
    void tellSkipped(const QString& source, const QString& cause);
    // Writes the photo the service has just accepted into the history, opened with the run's
    // first one. A history that cannot be written costs the run nothing: the user is told once,
    // and the next photo tries again.
    void record(const QString& source);

    Environment& env_;
    ProgramState& state_;
    UploadWindow& window_;
    LinksOutput& links_;
    bool multiFile_ = false;
    qint64 totalUploadSize_ = 0;
    bool locked_ = false;
    QString runId_;
    std::unique_ptr<UploadHistory> history_;
    bool historyTold_ = false;
    int accepted_ = 0; // photos the service accepted in this run
};

} // namespace kvorbel
