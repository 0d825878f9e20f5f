/*
 * Builds the uploader's fixed-size main window and leads files from the command line, a second
 * start, the open dialog, the clipboard or a drop towards one selection and one upload run.
 * Start-up work waits for the first show event, which reads the account and only then takes the
 * command line's files. UploadRun drives the window through callbacks: lockForRun() first, then
 * progress and dropped files, then unlockAfterRun(). The token and albums URL are shared through
 * state_, the chosen files sit in files_, and run_ decides whether new files may be taken at the
 * moment or have to wait.
 */
#include "app/main_window.h"

#include "app/album_box.h"
#include "app/file_drop.h"
#include "app/file_list_panel.h"
#include "app/pictures.h"
#include "app/preview_panel.h"
#include "app/progress_panel.h"
#include "auth/sign_in_window.h"
#include "core/environment.h"
#include "core/error_guard.h"
#include "core/failure_text.h"
#include "core/program_state.h"
#include "core/settings_store.h"
#include "core/shell.h"
#include "core/token_file.h"
#include "history/history_window.h"
#include "history/upload_history.h"
#include "links/links_window.h"
#include "service/account.h"
#include "service/account_prefetch.h"
#include "service/http_errors.h"
#include "settings/settings_window.h"
#include "settings/update_check.h"
#include "upload/upload_run.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <optional>

namespace kvorbel {

namespace {

// Shown in the login label until an account has been read, and again after forgetAccount().
const QString kSignedOutLabel = QStringLiteral("авторизоваться");
const QString kNotSignedIn = QStringLiteral("Вы не авторизованы!");
// The note of a run the user closed the program in, beside the upload history. It is kept out
// of config.ini, which a close in the middle of a run leaves as it was.
const QString kInterruptedRunFile = QStringLiteral("interrupted-run");

// Labels and patterns alternate between bars. This is not the ";;" syntax of QFileDialog, so the
// string cannot be passed to it as it stands.
const QString kOpenFilter = QStringLiteral(
    "Файлы изображений|*.jpg;*.jpeg;*.png;*.gif;*.bmp;*.webp;*.heic;*.heif;*.avif|Все файлы|*");

// The size in the single-file layout; with the file list the window is 178 + 48 = 226 high.
constexpr int kClientWidth = 694;
constexpr int kClientHeight = 178;
// The file-list layout moves everything below the path field down by this much.
constexpr int kListShift = 48;
// The preview in the taller layout; pictures are decoded at most this large.
const QSize kLargestPreview(145, 128 + kListShift);

// Design widths of the labels that grow with their text; right-aligned ones grow leftwards.
constexpr int kAlbumLabelWidth = 49;
// The right edge that stays put when the login grows; only the left edge moves.
constexpr int kLoginRight = 575 + 93;
constexpr int kLoginWidth = 93;
constexpr int kVersionWidth = 26;
constexpr int kSettingsRight = 628 + 53;
constexpr int kSettingsWidth = 53;

// Sized in pixels, not points, because the controls are placed at fixed pixel positions and the
// text has to fit them. The style hint picks a similar sans-serif face where Tahoma is not
// installed.
QFont tahoma(int pixels) {
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    return font;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// One pixel more than the advance width, so the label is slightly wider than its text.
int textWidth(const QLabel* label) {
    return label->fontMetrics().horizontalAdvance(label->text()) + 1;
}

// The cast is unchecked: call this only once the event's type has shown that it is a mouse event.
bool isLeftButton(QEvent* event) {
    return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
}

} // namespace

// run_ is built from clients_, so clients_ must be declared before it in the class.
// restoreLastAlbum() uses the preview panel and the album box, which createControls() makes.
MainWindow::MainWindow(Environment& env, ProgramState& state, QWidget* parent)
    : QWidget(parent), env_(env), state_(state), clients_(env.settings.apiHost), run_(clients_) {
    createControls();
    restoreLastAlbum();
}

MainWindow::~MainWindow() = default;

// Call this before the first show, because loadAccount() may open the sign-in window from there.
// Each pointer is tested before use, so a null one makes its command do nothing; with links null,
// upload() returns without sending.
void MainWindow::setWindows(SignInWindow* signIn, LinksWindow* links, SettingsWindow* settings,
                            HistoryWindow* history) {
    signIn_ = signIn;
    links_ = links;
    settings_ = settings;
    history_ = history;
}

// Everything is placed by hand at design coordinates, without a layout manager. The signals are
// connected after all the controls exist, and the labels are fitted last, once their fonts and
// texts are set.
void MainWindow::createControls() {
    setWindowTitle(QStringLiteral("Kvorbel"));
    // CustomizeWindowHint drops the default title bar buttons, so just the ones listed appear.
    // There is no maximise button, in keeping with the fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    const QPixmap logo = drawServiceLogo(); // the window icon and the first preview
    setWindowIcon(QIcon(logo));
    setFont(tahoma(11));
    setFixedSize(kClientWidth, kClientHeight);
    setAcceptDrops(true);
    // screen() can be null, and the window then stays where the system puts it. The available
    // geometry leaves out the task bar.
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - QPoint(kClientWidth / 2, kClientHeight / 2));

    // Created in the order of the design, so later controls lie above earlier ones where they
    // overlap (the path field over the wordmark's lower margin).
    wordmark_ = new QLabel(this);
    wordmark_->setObjectName(QStringLiteral("wordmark"));
    wordmark_->setGeometry(6, 8, 175, 71);
    wordmark_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    wordmark_->setPixmap(drawServiceWordmark());

    files_ = new FileListPanel(this);

    openButton_ = new QPushButton(QStringLiteral("Открыть..."), this);
    openButton_->setObjectName(QStringLiteral("openButton"));
    openButton_->setGeometry(449, 48, 75, 25);

    albumLabel_ = new QLabel(QStringLiteral("В альбом:"), this);
    albumLabel_->setObjectName(QStringLiteral("albumLabel"));
    albumLabel_->setGeometry(12, 77, kAlbumLabelWidth, 13);

    album_ = new AlbumBox(this);

    uploadButton_ = new QPushButton(QStringLiteral("Загрузить"), this);
    uploadButton_->setObjectName(QStringLiteral("uploadButton"));
    uploadButton_->setGeometry(356, 87, 168, 38);
    uploadButton_->setEnabled(false);

    progress_ = new ProgressPanel(this);
    preview_ = new PreviewPanel(this, logo, kLargestPreview);

    loginLabel_ = new QLabel(kSignedOutLabel, this);
    loginLabel_->setObjectName(QStringLiteral("loginLabel"));
    loginLabel_->setGeometry(575, 5, kLoginWidth, 15);
    loginLabel_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    QFont arialBold(QStringLiteral("Arial"));
    arialBold.setStyleHint(QFont::SansSerif);
    arialBold.setPixelSize(12);
    arialBold.setBold(true);
    loginLabel_->setFont(arialBold);
    loginLabel_->setCursor(Qt::PointingHandCursor);

    signInArrow_ = new QLabel(this);
    signInArrow_->setObjectName(QStringLiteral("signInArrow"));
    signInArrow_->setGeometry(671, 8, 17, 20);
    signInArrow_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    signInArrow_->setPixmap(drawSignInArrow());
    signInArrow_->setCursor(Qt::PointingHandCursor);

    // A placeholder text, replaced with the version by firstShow().
    versionLabel_ = new QLabel(QStringLiteral("Label3"), this);
    versionLabel_->setObjectName(QStringLiteral("versionLabel"));
    versionLabel_->setGeometry(12, 158, kVersionWidth, 11);
    versionLabel_->setFont(tahoma(9));
    setTextColor(versionLabel_, Qt::gray);

    settingsLink_ = new QLabel(QStringLiteral("настройки"), this);
    settingsLink_->setObjectName(QStringLiteral("settingsLink"));
    settingsLink_->setGeometry(628, 157, kSettingsWidth, 13);
    settingsLink_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    setTextColor(settingsLink_, QColor(0x00, 0x00, 0x80));
    settingsLink_->setCursor(Qt::PointingHandCursor);

    // Single-shot, so one start gives one upload a second later. Starting it again within that
    // second begins the wait anew, so files arriving close together lead to one run.
    quickUploadTimer_ = new QTimer(this);
    quickUploadTimer_->setObjectName(QStringLiteral("quickUploadTimer"));
    quickUploadTimer_->setInterval(1000);
    quickUploadTimer_->setSingleShot(true);

    // QLabel has no click signal, so eventFilter() turns the mouse events of these labels into
    // commands.
    for (QWidget* clickable : {static_cast<QWidget*>(wordmark_), static_cast<QWidget*>(signInArrow_),
                               static_cast<QWidget*>(loginLabel_), static_cast<QWidget*>(versionLabel_),
                               static_cast<QWidget*>(settingsLink_)})
        clickable->installEventFilter(this);
    // Ctrl+V in the path field takes copied files and pictures too; in the album box it pastes
    // text, as in any text field.
    files_->pathField()->installEventFilter(this);

    accountMenu_ = new QMenu(this);
    accountMenu_->setObjectName(QStringLiteral("accountMenu"));
    accountMenu_->addAction(QStringLiteral("Сменить пользователя"), this, &MainWindow::switchUser);
    accountMenu_->addAction(QStringLiteral("Выйти"), this, &MainWindow::signOut);
    accountMenu_->addSeparator();
    accountMenu_->addAction(QStringLiteral("Мои загрузки"), this, &MainWindow::showHistory);

    connect(openButton_, &QPushButton::clicked, this, &MainWindow::openFiles);
    // The unique connection keeps a repeated connect from starting two uploads with one click.
    connect(uploadButton_, &QPushButton::clicked, this, &MainWindow::upload, Qt::UniqueConnection);
    connect(files_, &FileListPanel::pathChanged, this, &MainWindow::pathChanged);
    connect(album_, &AlbumBox::changed, this, &MainWindow::albumChanged);
    connect(files_, &FileListPanel::selectedFileChanged, this, &MainWindow::previewSelectedFile);
    // The panel passes on the files that are left, and setSelection() goes back to the path field
    // when fewer than two remain.
    connect(files_, &FileListPanel::listTooShort, this, &MainWindow::setSelection);
    connect(files_, &FileListPanel::filesRemoved, this, &MainWindow::albumChanged);
    connect(files_, &FileListPanel::folderOpenRequested, this,
            [this](const QString& folder) { guarded(env_, this, [&] { env_.shell->openFile(folder); }); });
    connect(preview_, &PreviewPanel::openRequested, this, &MainWindow::openPreviewedFile);
    connect(quickUploadTimer_, &QTimer::timeout, this, &MainWindow::upload);

    fitAutoSizedLabels();
}

// Must run before any picture is loaded: the preview still holds the logo, which is kept here as
// the picture that clearSentFile() and dropSentFile() go back to.
void MainWindow::restoreLastAlbum() {
    state_.defaultPreview = preview_->picture();
    album_->setNameQuietly(
        readSetting(env_.programDir(), QStringLiteral("LastAlbum"), AlbumBox::kDefaultAlbum));
}

// Runs once, from showEvent(). The scope guard acts on every way out, the early return and an
// exception included, so files sent by a second start are not held back for good.
void MainWindow::firstShow() {
    // Files sent by a second start while the account is read wait until the command line's
    // files are in place, then join them.
    const auto started = qScopeGuard([this] {
        started_ = true;
        // Queued rather than called, so that delivery starts after the show event has been dealt
        // with.
        QTimer::singleShot(0, this, [this] { deliverSentFiles(); });
    });
    versionLabel_->setText(QStringLiteral("Версия ") + fileVersion());
    fitAutoSizedLabels();
    // Comes before loadAccount(), so the user hears of the interrupted run even if the account
    // cannot be read.
    tellInterruptedRun();
    loadAccount();
    if (state_.accessToken.isEmpty()) {
        // Kept for the sign-in: once it succeeds they go up like files sent meanwhile.
        sentFiles_ += env_.arguments;
        return;
    }
    takeCommandLineFiles();
    // The fallback is "false": without the setting there is no check at start-up.
    if (isOn(readSetting(env_.programDir(), QStringLiteral("CheckVersion"), QStringLiteral("false"))))
        checkForUpdateAtStartup();
}

// One file goes to the path field, two or more go to the list, and none changes nothing. A single
// file that cannot be shown is refused, while in a list only the first file is tried and a failure
// brings a notice but leaves uploading enabled.
void MainWindow::takeCommandLineFiles() {
    const QStringList arguments = env_.arguments;
    if (arguments.size() == 1) {
        const QString& path = arguments.first();
        files_->setPath(path);
        try {
            // Comes before the button, the selection and the quick upload because it throws for a
            // file that cannot be shown; none of those three steps then happens.
            loadPreview(path);
            uploadButton_->setEnabled(true);
            files_->setSelection(QStringList{path});
            startQuickUploadIfSet();
        } catch (const std::exception&) {
            env_.dialogs->notice(this, env_.applicationTitle(),
                                 QStringLiteral("Файл ") + files_->path() +
                                     QStringLiteral(" не является файлом изображения."));
            uploadButton_->setEnabled(false);
        }
    } else if (arguments.size() >= 2) {
        applyFileListLayout();
        files_->appendFiles(arguments);
        try {
            loadPreview(arguments.first());
        } catch (const std::exception&) {
            env_.dialogs->notice(this, env_.applicationTitle(),
                                 QStringLiteral("Некоторые из добавленных файлов имеют формат отличный от "
                                                "поддерживаемых. Они будут пропущены при загрузке"));
        }
        uploadButton_->setEnabled(true);
        startQuickUploadIfSet();
    }
}

// An empty FastAlbum means quick upload is off. Otherwise that album replaces the name in the box
// and the timer starts; upload() follows when it fires, unless lockForRun() stops it first.
void MainWindow::startQuickUploadIfSet() {
    const QString album = readSetting(env_.programDir(), QStringLiteral("FastAlbum"), QString());
    if (album.isEmpty())
        return;
    album_->setNameQuietly(album);
    quickUploadTimer_->start();
}

QString MainWindow::fileVersion() const {
    return fileVersionText(env_.settings);
}

// Goes from the token file to the albums URL, from that to the login shown in the label, and then
// to the album titles. A failure at any step skips the rest and is handled by its kind, after
// which the reply is cleared and the cursor restored for all of them.
void MainWindow::loadAccount() {
    const QString lineBreaks = QStringLiteral("\n\r\n\r");
    if (const std::optional<QString> token = readTokenFile(env_.programDir())) {
        state_.accessToken = *token;
        setCursor(Qt::WaitCursor);
        // Read at the start for this same token: the requests were made then, the results and
        // errors are taken here, step by step.
        AccountPrefetch* early = env_.accountPrefetch != nullptr && env_.accountPrefetch->holdsFor(*token)
                                     ? env_.accountPrefetch
                                     : nullptr;
        // The specific error types are caught before std::exception; in the other order the
        // general handler could take them and the user would be told nothing.
        try {
            if (early != nullptr)
                state_.albumsUrl = early->albumsUrl();
            else
                readServiceDocument(clients_.accountClient, env_.settings.apiHost, state_, reply_);
            loginLabel_->setText(loginFromAlbumsUrl(state_.albumsUrl, env_.settings.apiHost));
            fitAutoSizedLabels();
            const QStringList titles = early != nullptr
                                           ? early->albumTitles()
                                           : readAlbumTitles(clients_.feedClient, state_.albumsUrl);
            // Refilling the list keeps the album name the user sees.
            album_->setTitles(titles);
        } catch (const SocketError&) {
            env_.dialogs->notice(this, env_.applicationTitle(), connectionFailedText());
            // This goes through closeEvent(), which queues the end of the program; the rest of
            // this function still runs.
            close();
        } catch (const HttpError& e) {
            // The namespace is needed: inside this class the plain name finds the member
            // signInRefused(const QString&), which hides the free function that tests an error.
            if (kvorbel::signInRefused(e)) {
                // The token was revoked or has expired: the sign-in window opens below.
                forgetAccount();
                env_.dialogs->notice(this, env_.applicationTitle(), failureText(e, env_.settings.apiHost));
            } else {
                env_.dialogs->notice(
                    this, env_.applicationTitle(),
                    QStringLiteral("Ошибка авторизации.") + lineBreaks +
                        QStringLiteral(
                            "Возможно Вы не приняли условия лицензионного соглашения Rivazu.Veror после "
                            "регистрации. Сейчас вы будете перенаправлены на страницу с соглашением. В "
                            "браузере войдите под своим именем и нажмите кнопку \"Я согласен\", тем самым "
                            "принимая условия пользовательского соглашения службы Rivazu.Veror."));
                env_.shell->openUrl(env_.settings.serviceSiteUrl + QLatin1Char('/'));
            }
        } catch (const std::exception&) {
            // A reply that is not the expected XML: nothing to tell the user.
        }
        // Every later step loads its own reply first; the feed of a large account is not kept.
        reply_.clear();
        unsetCursor();
    }
    // Any token that is not 32 characters long leads to the sign-in window, and so does the empty
    // one left by a missing file or by forgetAccount(). During start-up the queued delivery may
    // run before started_ is set and then does nothing; firstShow() queues another.
    if (state_.accessToken.size() != 32)
        showSignIn(false);
    else
        QTimer::singleShot(0, this, [this] { deliverSentFiles(); });
    // Runs whether or not the titles were read, so the default album is on offer even without an
    // account.
    album_->addTitle(AlbumBox::kDefaultAlbum);
}

void MainWindow::checkForUpdateAtStartup() {
    checkForUpdate(UpdateCheckMode::AtStartup, clients_.accountClient, updateLines_, fileVersion(), env_,
                   this);
}

// With navigate false the window is only brought up and its page is left alone, as loadAccount()
// wants. raise() and activateWindow() matter when the window is already open behind others, where
// show() changes nothing.
void MainWindow::showSignIn(bool navigate) {
    if (signIn_ == nullptr)
        return;
    signIn_->show();
    signIn_->raise();
    signIn_->activateWindow();
    // The sign-in label loads the page afresh even when the window was already open.
    if (navigate)
        signIn_->navigateToAuthorizeUrl();
}

// ---- The account ----

void MainWindow::openAccountMenu() {
    // When signed out there is no account to manage, so the same click leads straight to the
    // sign-in page.
    if (state_.accessToken.isEmpty()) {
        showSignIn(true);
        return;
    }
    // Under the login, right-aligned with it like the label itself, so it stays over the window.
    const QPoint corner(loginLabel_->width() - accountMenu_->sizeHint().width(), loginLabel_->height());
    // For a label 93 wide and a menu 180 wide, corner.x() is -87: the menu starts that far to the
    // left of the label and their right edges meet. popup() returns at once, so the menu's
    // commands run later and carry their own guarded().
    accountMenu_->popup(loginLabel_->mapToGlobal(corner));
}

// Clears only what is in memory and on the label. The token file and the album list stay;
// signOut() deals with those itself.
void MainWindow::forgetAccount() {
    state_.accessToken.clear();
    state_.albumsUrl.clear();
    loginLabel_->setText(kSignedOutLabel);
    fitAutoSizedLabels();
}

void MainWindow::switchUser() {
    guarded(env_, this, [this] {
        // The token stays until the new sign-in replaces it: closing the sign-in window keeps
        // the account as it was.
        if (signIn_ != nullptr)
            signIn_->forgetSignIn();
        showSignIn(true);
    });
}

void MainWindow::signOut() {
    guarded(env_, this, [this] {
        if (signIn_ != nullptr)
            signIn_->forgetSignIn();
        removeTokenFile(env_.programDir());
        forgetAccount();
        album_->setTitles(QStringList{AlbumBox::kDefaultAlbum});
        // Done last, because albumChanged() looks at the album name and the files but not at the
        // token, and could enable the button again if it ran after this.
        uploadButton_->setEnabled(false);
    });
}

void MainWindow::showHistory() {
    guarded(env_, this, [this] {
        if (history_ != nullptr)
            history_->open();
    });
}

// The account is dropped before the notice, so the label already shows the signed-out text while
// the notice is open. Then the sign-in page is loaded afresh.
void MainWindow::signInRefused(const QString& text) {
    forgetAccount();
    env_.dialogs->notice(this, env_.applicationTitle(), text);
    showSignIn(true);
}

// Puts the selection, path field, preview and button back to how they are with nothing chosen; the
// album name is kept.
void MainWindow::clearSentFile() {
    files_->setSelection({});
    files_->showPathQuietly(QString());
    preview_->show(state_.defaultPreview);
    uploadButton_->setEnabled(false);
}

// ---- An interrupted run ----

void MainWindow::noteInterruptedRun() {
    // Only a courtesy for the next start, the photos themselves are in the history: a note that
    // cannot be written is not reported.
    QDir().mkpath(env_.dataDir());
    // The name is appended directly, so dataDir() has to end with a separator. The directory is
    // made first because QFile does not create missing ones.
    QFile note(env_.dataDir() + kInterruptedRunFile);
    // Truncating leaves just this run's id in the file, whatever an earlier note held.
    if (note.open(QIODevice::WriteOnly | QIODevice::Truncate))
        note.write(runId_.toUtf8());
}

// Reads the note left by noteInterruptedRun() and looks its run id up in the upload history to
// tell how many photos were accepted. Without a note, or with an empty one, nothing is shown.
void MainWindow::tellInterruptedRun() {
    QFile note(env_.dataDir() + kInterruptedRunFile);
    if (!note.open(QIODevice::ReadOnly))
        return;
    // At most 64 bytes are read; a longer run id would be cut short here and match no entry.
    const QString run = QString::fromUtf8(note.read(64)).trimmed();
    note.close();
    // Removed before the history is read, so a failure further down does not bring the same
    // message back at the next start.
    note.remove();
    if (run.isEmpty())
        return;
    QString text = QStringLiteral("Прошлая загрузка была прервана закрытием программы. ");
    try {
        const QList<HistoryEntry> entries =
            UploadHistory(env_.dataDir() + UploadHistory::fileName()).entries();
        // Counts the entries with this run id: if 3 of 10 belong to it, the text says 3, and with
        // none it says that no photo was accepted.
        const auto kept = std::count_if(entries.begin(), entries.end(),
                                        [&run](const HistoryEntry& entry) { return entry.run == run; });
        text +=
            kept == 0
                ? QStringLiteral("Ни одно фото из неё не было принято сервером.")
                : QStringLiteral("Принятые сервером фото из неё (%1) есть в окне «Мои загрузки».").arg(kept);
    } catch (const std::exception& e) {
        // The history could not be read, so the text gives no count and adds the reason instead.
        text += QStringLiteral("Принятые сервером фото из неё есть в окне «Мои загрузки».\n") +
                QString::fromUtf8(e.what());
    }
    env_.dialogs->notice(this, env_.applicationTitle(), text);
}

// Started by the button and by the quick upload timer. Files that arrived during the run were left
// in sentFiles_, since deliverSentFiles() refuses them while a run is going; the call after the
// run picks them up.
void MainWindow::upload() {
    if (links_ == nullptr)
        return;
    UploadRun(env_, state_, *this, *links_)();
    deliverSentFiles();
}

// ---- Layouts ----

void MainWindow::moveLowerControls(int shift) {
    // Each position is the design's y plus the shift, not the present y, so applying the same
    // layout twice moves nothing twice. A shift of 48 puts the progress bar at 131 + 48 = 179 and
    // the upload button at 87 + 48 = 135.
    QWidget* progressBar = progress_->bar();
    progressBar->move(progressBar->x(), 131 + shift);
    uploadButton_->move(uploadButton_->x(), 87 + shift);
    albumLabel_->move(albumLabel_->x(), 77 + shift);
    album_->box()->move(album_->box()->x(), 96 + shift);
    versionLabel_->move(versionLabel_->x(), 158 + shift);
    settingsLink_->move(settingsLink_->x(), 158 + shift);
    // The preview grows instead of moving: 128 + 48 = 176, which is the height in kLargestPreview,
    // so a picture decoded at that size fits both layouts.
    preview_->box()->resize(preview_->box()->width(), 128 + shift);
    setFixedSize(kClientWidth, kClientHeight + shift);
}

void MainWindow::applySingleFileLayout() {
    files_->showPathField();
    moveLowerControls(0);
}

void MainWindow::applyFileListLayout() {
    files_->showFileList();
    moveLowerControls(kListShift);
}

// The layout is asked of the panel and not kept in a flag here, so the two cannot disagree.
bool MainWindow::multiFileLayout() const {
    return files_->fileListShown();
}

// Stores the files and picks the layout by their number: two or more need the list. The preview
// and the upload button are left to the callers.
void MainWindow::setSelection(const QStringList& files) {
    files_->setSelection(files);
    if (files.size() < 2) {
        applySingleFileLayout();
        // value(0) gives an empty string for an empty list, so clearing the selection also empties
        // the path field.
        files_->showPathQuietly(files.value(0));
    } else {
        applyFileListLayout();
        files_->showFiles(files);
    }
}

// ---- What the other windows read ----

qsizetype MainWindow::selectionCount() const {
    return files_->selection().size();
}

QString MainWindow::albumName() const {
    return album_->name();
}

QStringList MainWindow::albumTitles() const {
    return album_->titles();
}

int MainWindow::selectedAlbum() const {
    return album_->selectedIndex();
}

// ---- What the upload run asks ----

QWidget* MainWindow::messageOwner() {
    return this;
}

ServiceClients& MainWindow::clients() {
    return clients_;
}

// The same document that loadAccount() fills and clears, so its contents are good only until the
// next step that uses it.
XmlDoc& MainWindow::reply() {
    return reply_;
}

QStringList MainWindow::selection() const {
    return files_->selection();
}

QString MainWindow::singlePath() const {
    return files_->path();
}

QStringList MainWindow::queuedFiles() const {
    return files_->queuedFiles();
}

int MainWindow::queuedCount() const {
    return files_->queuedCount();
}

QString MainWindow::nextQueuedFile() const {
    return files_->nextQueuedFile();
}

// Must be paired with unlockAfterRun(). While run_ reports a run, pasting, dropping and delivering
// sent files are refused. The run id is kept for the note written if the program is closed before
// the run ends.
void MainWindow::lockForRun(const QString& runId) {
    runId_ = runId;
    run_.begin();
    openButton_->setEnabled(false);
    // A sign-in in the middle of a run would reload the account under the run's feet.
    loginLabel_->setEnabled(false);
    signInArrow_->setEnabled(false);
    // If the user presses the button before the timer fires, a timer left running would call
    // upload() again during this run.
    quickUploadTimer_->stop();
    setCursor(Qt::WaitCursor);
    album_->setEnabled(false);
    uploadButton_->setEnabled(false);
    files_->setPathEnabled(false);
    progress_->runStarted();
}

void MainWindow::startProgress() {
    progress_->start();
}

void MainWindow::advanceProgress(int step) {
    progress_->advance(step);
}

// Removes the file at the head of the queue and previews the one that has moved up, or the default
// picture once the queue is empty.
void MainWindow::dropSentFile() {
    files_->dropFirst();
    if (files_->queuedCount() == 0) {
        preview_->show(state_.defaultPreview);
        return;
    }
    try {
        loadPreview(files_->nextQueuedFile());
    } catch (const std::exception&) {
        // The preview is only a picture; a file it cannot show is still sent or reported.
    }
}

// Undoes lockForRun(). run_ is ended first, so that the checks for a running run let files in
// again.
void MainWindow::unlockAfterRun(bool uploadEnabled, bool keepProgress) {
    run_.end();
    // The stop request is read after end(), here and in deliverSentFiles(), so both rely on end()
    // leaving it set.
    files_->runEnded(run_.stopRequested());
    unsetCursor();
    // False does not disable the button; it stays as it was, which after lockForRun() means
    // disabled.
    if (uploadEnabled)
        uploadButton_->setEnabled(true);
    album_->setEnabled(true);
    files_->setPathEnabled(true);
    openButton_->setEnabled(true);
    loginLabel_->setEnabled(true);
    signInArrow_->setEnabled(true);
    progress_->runEnded(keepProgress);
}

void MainWindow::fitAutoSizedLabels() {
    // Labels size themselves to their text, as the design's labels do; they never shrink
    // below their design width, so the design geometry holds for the design texts.
    albumLabel_->resize(std::max(kAlbumLabelWidth, textWidth(albumLabel_)), albumLabel_->height());
    // A login 120 pixels wide gives x = 668 - 120 = 548, so the right edge stays at 668. One 60
    // wide keeps the design width of 93 and starts at 575.
    const int login = std::max(kLoginWidth, textWidth(loginLabel_));
    loginLabel_->setGeometry(kLoginRight - login, loginLabel_->y(), login, loginLabel_->height());
    versionLabel_->resize(std::max(kVersionWidth, textWidth(versionLabel_)), versionLabel_->height());
    const int settings = std::max(kSettingsWidth, textWidth(settingsLink_));
    settingsLink_->setGeometry(kSettingsRight - settings, settingsLink_->y(), settings,
                               settingsLink_->height());
}

// ---- Preview ----

void MainWindow::loadPreview(const QString& path) {
    // Throws when the file cannot be shown, and the callers decide what that means: pathChanged()
    // disables uploading, while dropSentFile() ignores it.
    preview_->load(path);
}

// ---- Events ----

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come again, for instance when the window is restored after being minimised;
    // start-up must not be repeated then.
    if (shown_)
        return;
    // Set before the call, since firstShow() can open dialogs, and another show event may arrive
    // while one of them is open.
    shown_ = true;
    guarded(env_, this, [&] { firstShow(); });
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing in the middle of a run asks first; No leaves the run going. On Yes the program
    // ends, which abandons the exchange under way.
    bool stop = true;
    // Only a running run brings up the question; otherwise stop keeps its true and the window
    // closes without asking.
    if (run_.running())
        guarded(env_, this, [&] { stop = confirmStopRun(); });
    if (!stop) {
        event->ignore();
        return;
    }
    event->accept();
    // The run may have finished its exchange while the user was asked: it must still show and
    // store nothing more, and send no further file.
    if (run_.running()) {
        // Reached only if the run is still going after the question. One that ended meanwhile
        // leaves no note, so the next start does not call it interrupted.
        closing_ = true;
        noteInterruptedRun();
        run_.requestStop();
    }
    // Closing the main window ends the program. Queued, so that a close during start-up,
    // before the event loop runs, still ends it as soon as the loop starts.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

// With no layout manager in the window, the LayoutRequest that Qt posts when a child's size hint
// changes is used as the signal to fit the labels again.
bool MainWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // A label's text changed while the window is shown.
    if (event->type() == QEvent::LayoutRequest)
        fitAutoSizedLabels();
    return handled;
}

// Returning true ends the event here; anything not claimed goes on to the widget it was meant for.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && watched == files_->pathField() &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste) && !run_.running()) {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        // Only files or a picture are taken over. Plain text falls through, and the field pastes
        // it as usual.
        if (data != nullptr && (data->hasImage() || !localFilesOf(*data).isEmpty())) {
            pasteFromClipboard();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonDblClick && isLeftButton(event)) {
        if (watched == wordmark_) {
            openServiceSite();
            return true;
        }
        if (watched == versionLabel_) {
            showAuthors();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonRelease && isLeftButton(event)) {
        const auto* widget = static_cast<QWidget*>(watched);
        // The release goes to the label that was pressed, even when the pointer has left it. At x
        // = 100 over a label 93 wide it is outside, so dragging off a label before letting go
        // cancels the click.
        if (!widget->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
            return false;
        if (watched == signInArrow_ || watched == loginLabel_) {
            guarded(env_, this, [this] { openAccountMenu(); });
            return true;
        }
        if (watched == settingsLink_) {
            showSettings();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Handlers ----

void MainWindow::openFiles() {
    guarded(env_, this, [&] {
        if (state_.accessToken.isEmpty()) {
            env_.dialogs->notice(this, env_.applicationTitle(), kNotSignedIn);
            return;
        }
        const std::optional<QStringList> chosen = env_.dialogs->openFiles(this, kOpenFilter);
        // No value means the dialog was cancelled. An empty list has to stop here too, because
        // takeChosenFiles() asks for the first file.
        if (!chosen || chosen->isEmpty())
            return;
        takeChosenFiles(*chosen);
    });
}

// The common end of opening, pasting, dropping and sending files; the list must not be empty. If
// the first file cannot be shown, loadPreview() throws, the steps after it are skipped and the
// caller's guarded() gets the error.
void MainWindow::takeChosenFiles(const QStringList& files) {
    files_->choose(files);
    const QString first = files.first();
    files_->setPath(first);
    loadPreview(first);
    setSelection(files);
    albumChanged();
}

// A typed path enables uploading only if it is a file and its preview loads. When signed out the
// button is left as it is.
void MainWindow::pathChanged() {
    guarded(env_, this, [&] {
        const QString path = files_->path();
        if (state_.accessToken.isEmpty())
            return;
        uploadButton_->setEnabled(files_->pathIsFile());
        try {
            loadPreview(path);
        } catch (const std::exception&) {
            // A typed path that cannot be shown only disables the upload button.
            uploadButton_->setEnabled(false);
        }
    });
}

// Works out the upload button afresh from the album name and the files, so it also serves after
// files are removed or chosen. Clearing the album name disables the button even with files
// waiting.
void MainWindow::albumChanged() {
    guarded(env_, this, [&] {
        const bool albumNamed = !album_->name().isEmpty();
        uploadButton_->setEnabled(albumNamed && files_->readyToSend());
    });
}

void MainWindow::openPreviewedFile() {
    guarded(env_, this, [&] {
        const std::optional<QString> path = files_->pickedFile();
        if (!path)
            return;
        try {
            env_.shell->openFile(*path);
        } catch (...) {
            // Opening the file elsewhere is a convenience; failures are not reported.
        }
    });
}

void MainWindow::openServiceSite() {
    guarded(env_, this, [&] { env_.shell->openUrl(env_.settings.serviceSiteUrl); });
}

void MainWindow::showAuthors() {
    guarded(env_, this, [&] {
        const QString lineBreak = QStringLiteral("\n\r");
        env_.dialogs->notice(this, QStringLiteral("Информация о разработчике"),
                             QStringLiteral("Разработка: команда Kvorbel") + lineBreak +
                                 QStringLiteral("Тестирование: друзья и первые пользователи Kvorbel") +
                                 lineBreak + QStringLiteral("Официальный сайт: ") +
                                 env_.settings.homePageUrl);
    });
}

void MainWindow::showSettings() {
    guarded(env_, this, [&] {
        if (settings_ == nullptr)
            return;
        settings_->show();
        settings_->raise();
        settings_->activateWindow();
    });
}

void MainWindow::previewSelectedFile() {
    guarded(env_, this, [&] {
        if (const std::optional<QString> path = files_->selectedFile())
            loadPreview(*path);
    });
}

// ---- Files from outside the dialog ----

QStringList MainWindow::joinWaitingFiles(const QStringList& files) const {
    // Files already waiting come first and the new ones after them, so pasting or dropping adds to
    // the list. openFiles() does not go through here and passes on just the files chosen.
    return joinedOnce(files_->waitingFiles(), files);
}

// Only adds the files and brings the window forward. If they cannot be taken yet, they stay in
// sentFiles_ until start-up, the sign-in or the run is done.
void MainWindow::receiveSentFiles(const QStringList& files) {
    sentFiles_ += files;
    // raise() and activateWindow() do not restore a minimised window, so that has to come first.
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    deliverSentFiles();
}

// Safe to call at any time: unless start-up is over, no run is going and a token is present, it
// returns and keeps the files for a later call.
void MainWindow::deliverSentFiles() {
    if (!started_ || sentFiles_.isEmpty() || run_.running() || state_.accessToken.isEmpty())
        return;
    const QStringList files = joinWaitingFiles(sentFiles_);
    // Emptied before the files are taken, so files that fail below are not delivered again by the
    // next call.
    sentFiles_.clear();
    guarded(env_, this, [&] {
        takeChosenFiles(files);
        // A run the user stopped stays stopped: what was sent during it waits in the list.
        if (!run_.stopRequested())
            startQuickUploadIfSet();
    });
}

// Copied files win over a picture when the clipboard holds both. The sign-in notice comes after
// the content check, so pasting plain text while signed out shows nothing.
void MainWindow::pasteFromClipboard() {
    guarded(env_, this, [&] {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (data == nullptr)
            return;
        const QStringList files = localFilesOf(*data);
        if (files.isEmpty() && !data->hasImage())
            return;
        if (state_.accessToken.isEmpty()) {
            env_.dialogs->notice(this, env_.applicationTitle(), kNotSignedIn);
            return;
        }
        if (!files.isEmpty()) {
            takeChosenFiles(joinWaitingFiles(files));
            return;
        }
        // The selection is made of paths, so a pasted picture is first saved as a file in the
        // cache directory and then treated like any other file.
        const QImage image = qvariant_cast<QImage>(data->imageData());
        takeChosenFiles(
            joinWaitingFiles({savePastedImage(image, env_.cacheDir() + QStringLiteral("pasted"))}));
    });
}

// A drag that is not accepted here brings no dropEvent(). The token is not looked at yet; the drop
// itself tells a signed-out user.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!run_.running() && event->mimeData() != nullptr && !localFilesOf(*event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QStringList files = event->mimeData() ? localFilesOf(*event->mimeData()) : QStringList();
    // Checked again, because the quick upload timer can start a run while the files are still
    // being dragged.
    if (files.isEmpty() || run_.running())
        return;
    event->acceptProposedAction();
    guarded(env_, this, [&] {
        if (state_.accessToken.isEmpty()) {
            env_.dialogs->notice(this, env_.applicationTitle(), kNotSignedIn);
            return;
        }
        takeChosenFiles(joinWaitingFiles(files));
    });
}

// Escape has a meaning only during a run and otherwise goes to the base class. Ctrl+V arrives here
// when the focused control did not use it; the path field has its own handling in eventFilter().
void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && run_.running()) {
        guarded(env_, this, [this] {
            if (confirmStopRun())
                run_.requestStop();
        });
        return;
    }
    if (event->matches(QKeySequence::Paste) && !run_.running()) {
        pasteFromClipboard();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- Stopping a run ----

bool MainWindow::confirmStopRun() {
    return env_.dialogs->question(this, env_.applicationTitle(), QStringLiteral("Остановить загрузку?"));
}

bool MainWindow::stopRequested() const {
    return run_.stopRequested();
}

void MainWindow::addAlbumTitle(const QString& title) {
    album_->addTitle(title);
}

} // namespace kvorbel
