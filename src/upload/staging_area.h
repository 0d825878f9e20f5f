#pragma once

#include <QString>

namespace kvorbel {

// Removes the staging folders that runs which ended without cleaning up (a crash, a kill) left
// in `programDir`. Only what the program itself made goes: a folder named ".staging-" and six
// letters or digits, owned by the current user, holding the program's marker file and not
// locked by a running copy of the program. No symbolic link is followed: one inside a leftover
// is removed as a link, one in a folder's place stays, and what they lead to is never touched.
// Run at start-up and by every new StagingArea.
void sweepLeftoverStaging(const QString& programDir);

// The private folder in which one upload run writes the files it makes from the user's ones (a
// BMP converted to JPEG): folder + ".staging-XXXXXX/", mode 0700, marked as the program's,
// locked for the life of the object and removed with everything in it when the object goes.
// Every file gets a new numbered subfolder of its own, so it never meets a file of the folder
// it lives in, nor one of an earlier file of the run that could not be removed: nothing but
// what was made from the chosen file is ever sent.
class StagingArea {
public:
    // Creates the folder, then sweeps the folders of earlier runs (sweepLeftoverStaging).
    explicit StagingArea(const QString& programDir);
    ~StagingArea();
    StagingArea(const StagingArea&) = delete;
    StagingArea& operator=(const StagingArea&) = delete;

    // Whether the folder could be made; when not, every reserve() fails.
    bool isReady() const { return lockFd >= 0; }
    // The folder, with a trailing '/'; empty when not ready.
    const QString& folder() const { return root; }

    // Why the latest reserve() failed: an errno value; 0 after a success.
    int error() const { return error_; }

    // A path for `name` in a new subfolder, where a file made from the user's one (a converted
    // copy) can be written. A name too long for the file system is cut down, its extension kept.
    // Empty when no subfolder could be made or the name is no file name; error() tells why.
    QString reserve(const QString& name);

    // Deletes a file inside this staging folder; paths elsewhere are left alone.
    bool remove(const QString& stagedPath);

private:
    bool newSlot();

    QString root;
    QString slot;
    int lockFd = -1;
    int slotCount = 0;
    int error_ = 0;
};

} // namespace kvorbel
