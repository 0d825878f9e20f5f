#pragma once

#include "core/link_tables.h"

#include <QPixmap>
#include <QString>

namespace kvorbel {

// The program-wide values that several windows share for the life of the process. main()
// owns the one instance; the windows hold a reference. Nothing here is ever saved.
struct ProgramState {
    QString accessToken; // 32 characters when usable; empty means signed out
    QString albumsUrl;   // album collection, rewritten into the photo collection during a run
    QString albumId;     // the target album's id
    LinkTable smallLinks;
    LinkTable mediumLinks;
    LinkTable largeLinks;
    LinkTable originalLinks;
    LinkTable pageLinks;
    int linkIndex = 0; // page links read in the current run
    int linkCount = 0; // BBCode entries written by the links window's latest build
    QPixmap defaultPreview;
};

} // namespace kvorbel
