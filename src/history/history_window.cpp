/*
 * Shows the upload history as a tree and carries out commands on it. Rows travel from the history
 * file through reload() into the model, whose reset expands the tree and refreshes which commands
 * are enabled. Commands that remove photos change the file first and then read it again, so the
 * list is not edited in place. history_ is null until open() and after a failed read, so the
 * writing paths check it. Previews take a separate route: the model asks by link, the loader
 * answers with a signal, and the image goes back into the model.
 */
#include "history/history_window.h"

#include "core/dialogs.h"
#include "core/environment.h"
#include "core/error_guard.h"
#include "core/program_state.h"
#include "core/shell.h"
#include "history/history_list.h"
#include "history/host_removal.h"
#include "history/preview_loader.h"
#include "history/upload_history.h"
#include "service/service_clients.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTreeView>
#include <QVBoxLayout>

namespace kvorbel {

namespace {

const QString kTitle = QStringLiteral("Мои загрузки");

// The list of photos in a message, one a line.
QString namesOf(const QList<HistoryRow>& photos) {
    QStringList names;
    for (const HistoryRow& photo : photos)
        names << photo.entry.fileName;
    return names.join(QLatin1Char('\n'));
}

QList<qint64> idsOf(const QList<HistoryRow>& photos) {
    QList<qint64> ids;
    for (const HistoryRow& photo : photos)
        ids << photo.id;
    return ids;
}

} // namespace

HistoryWindow::HistoryWindow(Environment& env, ProgramState& state, QWidget* parent)
    : QWidget(parent, Qt::Window), env_(env), state_(state), deleteClient_(env.settings.apiHost),
      searchField_(new QLineEdit(this)), view_(new QTreeView(this)), kindBox_(new QComboBox(this)),
      sizeBox_(new QComboBox(this)) {
    setWindowTitle(kTitle);
    resize(760, 520);
    deleteClient_.setUserAgent(ServiceClients::kLibraryUserAgent);

    searchField_->setObjectName(QStringLiteral("searchField"));
    searchField_->setPlaceholderText(QStringLiteral("Поиск по имени файла или альбома"));
    searchField_->setClearButtonEnabled(true);
    // The text is trimmed before it reaches the model, so a field holding only spaces searches as
    // an empty one does.
    connect(searchField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { guarded(env_, this, [&] { model_.setSearch(text.trimmed()); }); });

    view_->setObjectName(QStringLiteral("historyView"));
    // Must come before the connection to selectionModel() below: setModel() gives the view a new
    // selection model, and an earlier connection would not follow it.
    view_->setModel(&model_);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setUniformRowHeights(true); // lays out ten thousand rows without measuring each
    view_->setIconSize(QSize(HistoryModel::kPreviewSide, HistoryModel::kPreviewSide));
    // The context menu is built from the view's own actions, in the order addCommand() adds them.
    view_->setContextMenuPolicy(Qt::ActionsContextMenu);
    view_->header()->setStretchLastSection(false);
    view_->header()->setSectionResizeMode(HistoryModel::NameColumn, QHeaderView::Stretch);
    view_->setColumnWidth(HistoryModel::AlbumColumn, 180);
    view_->setColumnWidth(HistoryModel::TimeColumn, 130);
    // A run's header stays in the wide first column rather than spanning the row: the view
    // would look every one of ten thousand rows up among the spanning ones at each layout.
    connect(&model_, &QAbstractItemModel::modelReset, this, [this] {
        // QTreeView forgets its expanded rows on a reset, so the runs have to be opened again each
        // time.
        view_->expandAll();
        // A reset clears the selection without emitting selectionChanged, so that connection alone
        // would leave the commands enabled with nothing chosen.
        updateCommands();
    });
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateCommands(); });

    model_.setPreviewWanted([this](const QString& link) { previewLoader().request(link); });

    kindBox_->setObjectName(QStringLiteral("kindBox"));
    // copyLinks() casts the box's index straight to CodeKind, so these entries must stay in the
    // order of that enum.
    kindBox_->addItems({QStringLiteral("Прямые ссылки"), QStringLiteral("BBCode"), QStringLiteral("HTML"),
                        QStringLiteral("Markdown")});
    sizeBox_->setObjectName(QStringLiteral("sizeBox"));
    // The same holds here for LinkSize, and the default set below relies on it as well.
    sizeBox_->addItems({QStringLiteral("Маленький"), QStringLiteral("Средний"), QStringLiteral("Большой"),
                        QStringLiteral("Оригинал")});
    sizeBox_->setCurrentIndex(int(LinkSize::Medium));

    auto* codes = new QHBoxLayout;
    codes->addWidget(kindBox_);
    codes->addWidget(sizeBox_);
    // The order matters: the two loops below pick buttons by index, 0 and 1 for the row with the
    // boxes, 2 and 3 for the removal row. A command inserted in the middle moves the others
    // between rows.
    photoCommands_ = {
        addCommand(QStringLiteral("Копировать ссылки"), "copy", &HistoryWindow::copyLinks),
        addCommand(QStringLiteral("Открыть страницу"), "open", &HistoryWindow::openPages),
        addCommand(QStringLiteral("Удалить с сервера…"), "delete", &HistoryWindow::deleteFromHost),
        addCommand(QStringLiteral("Убрать из истории…"), "forget", &HistoryWindow::removeFromHistory),
    };
    // Kept out of photoCommands_ because it depends on the whole history, not on the selection.
    clearCommand_ = addCommand(QStringLiteral("Очистить историю…"), "clear", &HistoryWindow::clearHistory);
    for (int i = 0; i < 2; ++i)
        codes->addWidget(photoCommands_[i].button);
    codes->addStretch();
    auto* removal = new QHBoxLayout;
    for (int i = 2; i < 4; ++i)
        removal->addWidget(photoCommands_[i].button);
    removal->addStretch();
    removal->addWidget(clearCommand_.button);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(searchField_);
    layout->addWidget(view_, 1);
    layout->addLayout(codes);
    layout->addLayout(removal);
    // Nothing is selected and history_ is still null, so this starts the window with every command
    // disabled.
    updateCommands();
}

HistoryWindow::~HistoryWindow() {
    // The view is a child and outlives the members; it lets go of the model before it goes.
    view_->setModel(nullptr);
}

void HistoryWindow::Command::setEnabled(bool on) const {
    button->setEnabled(on);
    action->setEnabled(on);
}

// Makes a button and a context menu action that share one handler. `name` is the stem of both
// object names: "copy" gives "copyButton" and "copyAction". The handler runs inside guarded(), so
// handlers may let exceptions out.
HistoryWindow::Command HistoryWindow::addCommand(const QString& text, const char* name,
                                                 void (HistoryWindow::*handler)()) {
    Command command{new QPushButton(text, this), new QAction(text, view_)};
    command.button->setObjectName(QLatin1String(name) + QStringLiteral("Button"));
    command.action->setObjectName(QLatin1String(name) + QStringLiteral("Action"));
    view_->addAction(command.action);
    const auto run = [this, handler] { guarded(env_, this, [&] { (this->*handler)(); }); };
    connect(command.button, &QPushButton::clicked, this, run);
    connect(command.action, &QAction::triggered, this, run);
    return command;
}

PreviewLoader& HistoryWindow::previewLoader() {
    // Made at the first preview asked for: a program whose history is never opened runs no
    // thread for it.
    if (!previews_) {
        previews_ = std::make_unique<PreviewLoader>(env_.cacheDir(), env_.settings.apiHost);
        connect(previews_.get(), &PreviewLoader::loaded, this,
                [this](const QString& link, const QImage& image) { model_.setPreview(link, image); });
    }
    return *previews_;
}

void HistoryWindow::open() {
    show();
    raise();
    activateWindow();
    model_.forgetFailedPreviews();
    // Dropping the connection makes reload() open the file anew, with all the checks of opening,
    // instead of reading through the old one.
    history_.reset();
    reload();
}

// Fills the model from the file, opening it only when history_ is null; after forget() or
// clearHistory() the open connection is reused. Only HistoryError is handled here, and anything
// else goes on to the caller.
void HistoryWindow::reload() {
    try {
        if (!history_) {
            // SQLite creates a missing file but not a missing folder. The file name is appended
            // below without a separator, so dataDir() has to end with '/'.
            QDir().mkpath(env_.dataDir());
            history_ = std::make_unique<UploadHistory>(env_.dataDir() + UploadHistory::fileName());
        }
        model_.setRows(history_->rows());
    } catch (const HistoryError& e) {
        // Reset before the model is emptied, so that updateCommands(), run by the model's reset,
        // already sees no history. The next reload() then tries to open the file again.
        history_.reset();
        model_.setRows({});
        env_.dialogs->notice(this, env_.applicationTitle(), QString::fromUtf8(e.what()));
    }
}

QList<HistoryRow> HistoryWindow::chosenPhotos() const {
    // Asking for one column gives one index per selected row; otherwise a row would be counted
    // once for each of its columns.
    return model_.photosOf(view_->selectionModel()->selectedRows(HistoryModel::NameColumn));
}

void HistoryWindow::updateCommands() {
    const bool chosen = view_->selectionModel()->hasSelection();
    for (const Command& command : std::as_const(photoCommands_))
        command.setEnabled(chosen);
    clearCommand_.setEnabled(history_ && model_.rowCountAll() > 0);
}

void HistoryWindow::forget(const QList<qint64>& ids) {
    // deleteFromHost() may call this twice: if the reload after the first call fails, history_ is
    // null by the second.
    if (!history_)
        return;
    // If this throws, the transaction has been rolled back and reload() is skipped, so the list
    // still matches the file.
    history_->remove(ids);
    reload();
}

void HistoryWindow::copyLinks() {
    QList<HistoryEntry> entries;
    for (const HistoryRow& photo : chosenPhotos())
        entries << photo.entry;
    const QString codes =
        codesFor(entries, CodeKind(kindBox_->currentIndex()), LinkSize(sizeBox_->currentIndex()));
    // Returns before the clipboard is touched, so what the user copied earlier stays there.
    if (codes.isEmpty()) {
        env_.dialogs->notice(this, env_.applicationTitle(),
                             QStringLiteral("У выбранных фото нет ссылок этого размера."));
        return;
    }
    QGuiApplication::clipboard()->setText(codes);
}

void HistoryWindow::openPages() {
    for (const HistoryRow& photo : chosenPhotos()) {
        if (!photo.entry.links.page.isEmpty())
            env_.shell->openUrl(photo.entry.links.page);
    }
}

// Deletes the chosen photos one request at a time and sorts them by outcome; one failure does not
// stop the rest. With five photos, three deleted, one gone and one failed, the three leave the
// history at once, a question names the gone one, and a notice gives the reason for the failed
// one, which stays listed.
void HistoryWindow::deleteFromHost() {
    const QList<HistoryRow> photos = chosenPhotos();
    if (photos.isEmpty() || !history_)
        return;
    if (state_.accessToken.isEmpty()) {
        env_.dialogs->notice(this, env_.applicationTitle(),
                             QStringLiteral("Чтобы удалять фото с сервера, войдите в свою учётную запись."));
        return;
    }
    if (!env_.dialogs->question(
            this, kTitle,
            QStringLiteral("Удалить %1 фото с сервера? Ссылки на них перестанут работать.")
                .arg(photos.size())))
        return;

    // The window waits for the host; events keep flowing meanwhile, so no second command may
    // start on the same photos.
    setEnabled(false);
    // A guard rather than a plain call at the end, because removeFromHost() and forget() can both
    // throw and the window would stay disabled.
    const auto enable = qScopeGuard([this] { setEnabled(true); });
    QList<qint64> deleted;
    QList<HistoryRow> gone;
    QStringList failures;
    for (const HistoryRow& photo : photos) {
        const HostRemoval outcome = removeFromHost(deleteClient_, state_.accessToken, photo.entry.links.edit);
        switch (outcome.result) {
        case HostRemoval::Result::Deleted:
            deleted << photo.id;
            break;
        case HostRemoval::Result::Gone:
            gone << photo;
            break;
        case HostRemoval::Result::Failed:
            // Both values go into one arg() call, which replaces them in a single pass, so a file
            // name containing "%2" is shown as it is.
            failures << QStringLiteral("%1: %2").arg(photo.entry.fileName, outcome.reason);
            break;
        }
    }
    if (!deleted.isEmpty())
        forget(deleted);
    if (!gone.isEmpty() &&
        env_.dialogs->question(
            this, kTitle,
            QStringLiteral("Этих фото уже нет на сервере:\n%1\n\nУбрать их из истории?").arg(namesOf(gone))))
        forget(idsOf(gone));
    if (!failures.isEmpty())
        env_.dialogs->notice(this, env_.applicationTitle(),
                             QStringLiteral("Не удалось удалить с сервера:\n") +
                                 failures.join(QLatin1Char('\n')));
}

void HistoryWindow::removeFromHistory() {
    const QList<HistoryRow> photos = chosenPhotos();
    if (photos.isEmpty() ||
        !env_.dialogs->question(this, kTitle,
                                QStringLiteral("Убрать %1 фото из истории? Фото останутся на сервере, но "
                                               "найти ссылки на них в программе будет уже нельзя.")
                                    .arg(photos.size())))
        return;
    // No check of history_ is needed here, since forget() makes it.
    forget(idsOf(photos));
}

void HistoryWindow::clearHistory() {
    if (!history_ ||
        !env_.dialogs->question(this, kTitle,
                                QStringLiteral("Очистить историю (%1 фото)? Фото останутся на сервере, но "
                                               "найти ссылки на них в программе будет уже нельзя.")
                                    .arg(model_.rowCountAll())))
        return;
    // Empties the whole file, whatever the search shows, which is why the question counts with
    // rowCountAll() and not the selection.
    history_->clear();
    reload();
}

} // namespace kvorbel
