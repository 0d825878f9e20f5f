#pragma once

#include "history/history_model.h"
#include "service/http_client.h"

#include <QList>
#include <QWidget>

#include <memory>

class QAction;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeView;

namespace kvorbel {

struct Environment;
struct ProgramState;
class PreviewLoader;
class UploadHistory;

// "Мои загрузки": the upload history, run by run, newest first, with a search by file or
// album name. The chosen photos' links are copied in a chosen kind and size, their pages
// opened, the photos deleted from the host, or taken out of the history.
class HistoryWindow : public QWidget {
    Q_OBJECT
public:
    HistoryWindow(Environment& env, ProgramState& state, QWidget* parent = nullptr);
    ~HistoryWindow() override;

    // Shows the window in front of the others and reads the history afresh.
    void open();

private:
    // A command's button and its entry in the list's context menu.
    struct Command {
        QPushButton* button = nullptr;
        QAction* action = nullptr;
        void setEnabled(bool on) const;
    };
    Command addCommand(const QString& text, const char* name, void (HistoryWindow::*handler)());
    void reload();
    // The thread that brings previews, started at the first one asked for.
    PreviewLoader& previewLoader();
    QList<HistoryRow> chosenPhotos() const;
    void updateCommands();
    // Takes the photos out of the history file and reads it afresh.
    void forget(const QList<qint64>& ids);

    void copyLinks();
    void openPages();
    void deleteFromHost();
    void removeFromHistory();
    void clearHistory();

    Environment& env_;
    ProgramState& state_;
    HistoryModel model_;
    std::unique_ptr<UploadHistory> history_;
    std::unique_ptr<PreviewLoader> previews_;
    HttpClient deleteClient_;

    QLineEdit* searchField_;
    QTreeView* view_;
    QComboBox* kindBox_;
    QComboBox* sizeBox_;
    QList<Command> photoCommands_; // those that act on the chosen photos
    Command clearCommand_;
};

} // namespace kvorbel
