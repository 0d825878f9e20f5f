#pragma once

#include "core/dialogs.h"

class QFileDialog;

namespace kvorbel {

// The boxes and the open-file dialog of Qt. The dialog starts in the user's Pictures folder
// the first time and in the folder of the last choice after that.
class QtDialogs final : public Dialogs {
public:
    void notice(QWidget* owner, const QString& caption, const QString& text) override;
    bool question(QWidget* owner, const QString& caption, const QString& text) override;
    void errorReport(QWidget* owner, const QString& caption, const QString& text) override;
    std::optional<QStringList> openFiles(QWidget* owner, const QString& filter) override;

private:
    QString lastFolder_;
};

// Turns a "Description|*.a;*.b" filter, or several such pairs joined by '|', into Qt's
// "Description (...)" entries joined by ";;", with every pattern matching in any letter case
// ("*.jpg" becomes "*.[jJ][pP][gG]"), as file dialogs that compare names case by case need.
QString qtNameFilter(const QString& filter);
// One entry of it: the description and its ';'-separated patterns.
QString qtNameFilterOf(const QString& description, const QString& patternList);

// Where the open dialog starts: `lastFolder` when it is still a folder, else the user's
// Pictures folder (XDG) when there is one, else the home folder.
QString openDialogFolder(const QString& lastFolder);

// Sets up `dialog` to choose several existing files through `filter`, starting in `folder`.
void prepareOpenDialog(QFileDialog& dialog, const QString& filter, const QString& folder);

} // namespace kvorbel
