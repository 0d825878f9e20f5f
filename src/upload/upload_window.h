#pragma once

#include "service/photo_upload.h"

#include <QString>
#include <QStringList>

class QWidget;

namespace kvorbel {

struct ServiceClients;
class XmlDoc;

// What the upload run asks of the main window. The window keeps its controls to itself; the
// run says what it wants done.
class UploadWindow {
public:
    virtual ~UploadWindow() = default;

    // The window that owns the run's message boxes.
    virtual QWidget* messageOwner() = 0;
    // The window's HTTP clients and the document every reply is loaded into.
    virtual ServiceClients& clients() = 0;
    virtual XmlDoc& reply() = 0;

    // The files the user chose, the single file's path field, and the album box's text.
    virtual QStringList selection() const = 0;
    virtual QString singlePath() const = 0;
    virtual QString albumName() const = 0;
    // The file list: the files not yet sent, the next one first.
    virtual QStringList queuedFiles() const = 0;
    virtual int queuedCount() const = 0;
    virtual QString nextQueuedFile() const = 0;

    // Disables the buttons, the path field and the album box, stops the quick-upload timer,
    // shows the wait cursor and sets the progress bar moving with no end. `runId` names the run
    // in the upload history.
    virtual void lockForRun(const QString& runId) = 0;
    // The progress bar counts from 0 to 100, starting at 0.
    virtual void startProgress() = 0;
    // Moves the bar on by `step`, kept within 0..100.
    virtual void advanceProgress(int step) = 0;
    // Takes the file just sent off the list and previews the next one, or the design picture
    // when the list is empty. A next file that cannot be shown leaves the preview as it is.
    virtual void dropSentFile() = 0;
    // A new album of this title was created; it joins the album box's items.
    virtual void addAlbumTitle(const QString& title) = 0;
    // Whether the user asked to stop the run; the run then sends no further file.
    virtual bool stopRequested() const = 0;
    // Whether the user chose to close the program during the run: it then shows, copies and
    // stores nothing more.
    virtual bool closing() const = 0;
    // The service refused the sign-in the run used: tells the user `text` and opens the sign-in.
    virtual void signInRefused(const QString& text) = 0;
    // Empties the single file's path field and preview once its photo has been accepted, so a
    // second click cannot send it again.
    virtual void clearSentFile() = 0;
    // Hands the window back: controls enabled (the upload button only with `uploadEnabled`),
    // arrow cursor, the bar in its counting style at 0 or, with `keepProgress`, where it was.
    virtual void unlockAfterRun(bool uploadEnabled, bool keepProgress) = 0;
};

// What the upload run asks of the links window.
class LinksOutput {
public:
    virtual ~LinksOutput() = default;

    // A run starts. A hidden window starts a new list; one left open keeps its photos and
    // adds this run's, until the user closes it.
    virtual void startRun() = 0;
    // One photo the service has just accepted: its file's own name and its links.
    virtual void addPhoto(const QString& fileName, const PhotoLinks& links) = 0;
    // Shows one link of the photo just sent in its field.
    virtual void showLink(LinkField field, const QString& link) = 0;
    // Builds the lists for the size the window shows: medium until the user picks another.
    virtual void buildLists() = 0;
    // Shows the window in front.
    virtual void present() = 0;
    // What the end of the run puts on the clipboard, as config.ini's Clipboard asks: the last
    // photo's original link or page, or the codes shown, for this run's photos only. Empty
    // when the run accepted no photo: the clipboard is then left alone.
    virtual QString clipboardText() const = 0;
};

} // namespace kvorbel
