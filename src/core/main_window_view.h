#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace kvorbel {

// The main window as the other windows see it: what they read of its selection and album box,
// and the account reload that a sign-in asks for. The main window implements it; the other
// windows get it when they are created.
class MainWindowView {
public:
    virtual ~MainWindowView() = default;

    // How many files the user has chosen.
    virtual qsizetype selectionCount() const = 0;
    // The album box's text: the album the next run uploads into.
    virtual QString albumName() const = 0;
    // The album box's items, and the selected one (-1 when the text is not one of them).
    virtual QStringList albumTitles() const = 0;
    virtual int selectedAlbum() const = 0;
    // Connects to the account again: token, service document, album feed, login, album box.
    virtual void loadAccount() = 0;
};

} // namespace kvorbel
