#pragma once

#include "service/link_tables.h"

#include <QPixmap>
#include <QString>

namespace kvorbel {

// The program-wide values that several windows share for the life of the process. main()
// owns the one instance; the windows hold a reference. Nothing here is ever saved.
struct ProgramState {
    QString AccessToken; // 32 characters when usable; empty means signed out
    QString AlbumsUrl;   // album collection, rewritten into the photo collection during a run
    QString AlbumId;     // the target album's id
    LinkTable SmallLinks;
    LinkTable MediumLinks;
    LinkTable LargeLinks;
    LinkTable OriginalLinks;
    LinkTable PageLinks;
    int LinkIndex = 0; // page links read in the current run
    int LinkCount = 0; // BBCode entries written by the links window's latest build
    QPixmap DefaultPreview;
};

} // namespace kvorbel
