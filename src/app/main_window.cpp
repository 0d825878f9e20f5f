#include "app/main_window.h"

#include "app/file_drop.h"
#include "app/pictures.h"
#include "app/preview_decoder.h"
#include "app/preview_label.h"
#include "auth/sign_in_window.h"
#include "core/environment.h"
#include "core/error_guard.h"
#include "core/program_state.h"
#include "core/settings_store.h"
#include "core/shell.h"
#include "core/token_file.h"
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
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace kvorbel {

namespace {

const QString kOpenFilter = QStringLiteral("Файлы изображений|*.jpg;*.jpeg;*.png;*.gif;*.bmp");

constexpr int kClientWidth = 694;
constexpr int kClientHeight = 178;
// The file-list layout moves everything below the path field down by this much.
constexpr int kListShift = 48;
// The preview in the taller layout; pictures are decoded at most this large.
const QSize kLargestPreview(145, 128 + kListShift);

// Design widths of the labels that grow with their text; right-aligned ones grow leftwards.
constexpr int kAlbumLabelWidth = 49;
constexpr int kLoginRight = 575 + 93;
constexpr int kLoginWidth = 93;
constexpr int kVersionWidth = 26;
constexpr int kSettingsRight = 628 + 53;
constexpr int kSettingsWidth = 53;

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

int textWidth(const QLabel* label) {
    return label->fontMetrics().horizontalAdvance(label->text()) + 1;
}

bool isLeftButton(QEvent* event) {
    return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
}

} // namespace

MainWindow::MainWindow(Environment& env, ProgramState& state, QWidget* parent)
    : QWidget(parent), env_(env), state_(state), clients_(env.settings.apiHost) {
    createControls();
    restoreLastAlbum();
}

MainWindow::~MainWindow() = default;

void MainWindow::setWindows(SignInWindow* signIn, LinksWindow* links, SettingsWindow* settings) {
    signIn_ = signIn;
    links_ = links;
    settings_ = settings;
}

void MainWindow::createControls() {
    setWindowTitle(QStringLiteral("Kvorbel"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    const QPixmap logo = drawServiceLogo(); // the window icon and the first preview
    setWindowIcon(QIcon(logo));
    setFont(tahoma(11));
    setFixedSize(kClientWidth, kClientHeight);
    setAcceptDrops(true);
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - QPoint(kClientWidth / 2, kClientHeight / 2));

    // Created in the order of the design, so later controls lie above earlier ones where they
    // overlap (the path field over the wordmark's lower margin).
    wordmark_ = new QLabel(this);
    wordmark_->setObjectName(QStringLiteral("wordmark"));
    wordmark_->setGeometry(6, 8, 175, 71);
    wordmark_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    wordmark_->setPixmap(drawServiceWordmark());

    pathField_ = new QLineEdit(this);
    pathField_->setObjectName(QStringLiteral("pathField"));
    pathField_->setGeometry(12, 50, 431, 21);

    fileList_ = new QListWidget(this);
    fileList_->setObjectName(QStringLiteral("fileList"));
    fileList_->setGeometry(12, 48, 431, 69);
    fileList_->hide();

    openButton_ = new QPushButton(QStringLiteral("Открыть..."), this);
    openButton_->setObjectName(QStringLiteral("openButton"));
    openButton_->setGeometry(449, 48, 75, 25);

    albumLabel_ = new QLabel(QStringLiteral("В альбом:"), this);
    albumLabel_->setObjectName(QStringLiteral("albumLabel"));
    albumLabel_->setGeometry(12, 77, kAlbumLabelWidth, 13);

    albumBox_ = new QComboBox(this);
    albumBox_->setObjectName(QStringLiteral("albumBox"));
    albumBox_->setEditable(true);
    albumBox_->setInsertPolicy(QComboBox::NoInsert);
    albumBox_->setGeometry(12, 96, 169, 21);
    albumBox_->setEditText(QStringLiteral("С компа"));

    uploadButton_ = new QPushButton(QStringLiteral("Загрузить"), this);
    uploadButton_->setObjectName(QStringLiteral("uploadButton"));
    uploadButton_->setGeometry(356, 87, 168, 38);
    uploadButton_->setEnabled(false);

    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("progressBar"));
    progressBar_->setGeometry(12, 131, 512, 21);
    progressBar_->setRange(0, 50);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);

    preview_ = new PreviewLabel(this);
    preview_->setObjectName(QStringLiteral("preview"));
    preview_->setGeometry(536, 27, 145, 128);
    preview_->setPixmap(logo);
    previewDecoder_ = new PreviewDecoder(this);
    previewDecoder_->setObjectName(QStringLiteral("previewDecoder"));
    connect(previewDecoder_, &PreviewDecoder::decoded, this,
            [this](const QImage& image) { preview_->setPixmap(QPixmap::fromImage(image)); });

    loginLabel_ = new QLabel(QStringLiteral("авторизировать"), this);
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

    quickUploadTimer_ = new QTimer(this);
    quickUploadTimer_->setObjectName(QStringLiteral("quickUploadTimer"));
    quickUploadTimer_->setInterval(1000);
    quickUploadTimer_->setSingleShot(true);

    for (QWidget* clickable : {static_cast<QWidget*>(preview_), static_cast<QWidget*>(wordmark_),
                               static_cast<QWidget*>(signInArrow_), static_cast<QWidget*>(loginLabel_),
                               static_cast<QWidget*>(versionLabel_), static_cast<QWidget*>(settingsLink_)})
        clickable->installEventFilter(this);
    // Ctrl+V in the text fields takes copied files and pictures too.
    pathField_->installEventFilter(this);
    albumBox_->lineEdit()->installEventFilter(this);

    connect(openButton_, &QPushButton::clicked, this, &MainWindow::openFiles);
    connect(uploadButton_, &QPushButton::clicked, this, &MainWindow::upload, Qt::UniqueConnection);
    connect(pathField_, &QLineEdit::textChanged, this, &MainWindow::pathChanged);
    // A typed or pasted path is the selection, as if the dialog had chosen it.
    connect(pathField_, &QLineEdit::textEdited, this, [this](const QString& path) {
        if (!multiFileLayout_)
            selection_ = path.isEmpty() ? QStringList() : QStringList{path};
    });
    connect(albumBox_, &QComboBox::editTextChanged, this, &MainWindow::albumChanged);
    connect(albumBox_, &QComboBox::activated, this, &MainWindow::albumChanged);
    // A click or the arrow keys: whatever changes the selected file shows it.
    connect(fileList_, &QListWidget::itemSelectionChanged, this, &MainWindow::previewSelectedFile);
    connect(quickUploadTimer_, &QTimer::timeout, this, &MainWindow::upload);

    fitAutoSizedLabels();
}

void MainWindow::restoreLastAlbum() {
    state_.defaultPreview = preview_->pixmap();
    const QSignalBlocker blocker(albumBox_);
    albumBox_->setEditText(
        readSetting(env_.programDir(), QStringLiteral("LastAlbum"), QStringLiteral("С компа")));
}

void MainWindow::firstShow() {
    versionLabel_->setText(QStringLiteral("Версия ") + fileVersion());
    fitAutoSizedLabels();
    loadAccount();
    if (state_.accessToken.isEmpty()) {
        // Kept for the sign-in: once it succeeds they go up like files sent meanwhile.
        sentFiles_ += env_.arguments;
        return;
    }
    takeCommandLineFiles();
    if (isOn(readSetting(env_.programDir(), QStringLiteral("CheckVersion"), QStringLiteral("false"))))
        checkForUpdateAtStartup();
}

void MainWindow::takeCommandLineFiles() {
    const QStringList arguments = env_.arguments;
    if (arguments.size() == 1) {
        const QString& path = arguments.first();
        pathField_->setText(path);
        try {
            loadPreview(path);
            uploadButton_->setEnabled(true);
            selection_ = QStringList{path};
            startQuickUploadIfSet();
        } catch (const std::exception&) {
            env_.dialogs->notice(this, env_.applicationTitle(),
                                 QStringLiteral("Файл ") + pathField_->text() +
                                     QStringLiteral(" не является файлом изображения."));
            uploadButton_->setEnabled(false);
        }
    } else if (arguments.size() >= 2) {
        applyFileListLayout();
        for (const QString& path : arguments) {
            fileList_->addItem(path);
            selection_.append(path);
        }
        {
            const QSignalBlocker blocker(fileList_);
            fileList_->setCurrentRow(0);
        }
        try {
            loadPreview(arguments.first());
        } catch (const std::exception&) {
            env_.dialogs->notice(this, env_.applicationTitle(),
                                 QStringLiteral("Некоторые из добавленых файлов имеют формат отличный от "
                                                "поддерживаемых. Они будут пропущены при загрузке"));
        }
        uploadButton_->setEnabled(true);
        startQuickUploadIfSet();
    }
}

void MainWindow::startQuickUploadIfSet() {
    const QString album = readSetting(env_.programDir(), QStringLiteral("FastAlbum"), QString());
    if (album.isEmpty())
        return;
    {
        const QSignalBlocker blocker(albumBox_);
        albumBox_->setEditText(album);
    }
    quickUploadTimer_->start();
}

QString MainWindow::fileVersion() const {
    return fileVersionText(env_.settings);
}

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
            const QSignalBlocker blocker(albumBox_);
            const QString albumText = albumBox_->currentText();
            albumBox_->clear();
            albumBox_->addItems(titles);
            albumBox_->setEditText(albumText);
        } catch (const SocketError&) {
            env_.dialogs->notice(this, env_.applicationTitle(),
                                 QStringLiteral("Ошибка подключения.") + lineBreaks +
                                     QStringLiteral("Проверьте подключение к Интернету и\\или добавьте "
                                                    "приложение в список исключений брандмауера."));
            close();
        } catch (const HttpError&) {
            env_.dialogs->notice(
                this, env_.applicationTitle(),
                QStringLiteral("Ошибка авторизации.") + lineBreaks +
                    QStringLiteral(
                        "Возможно Вы не приняли условия лицензионного соглашения Rivazu.Veror после "
                        "регистрации. Сейчас вы будете перенаправлены на страницу с соглашением. В "
                        "браузере войдите под своим именем и нажмите кнопку \"Я согласен\", тем самым "
                        "принимая условия пользовательского соглашения службы Rivazu.Veror."));
            env_.shell->openUrl(env_.settings.serviceSiteUrl + QLatin1Char('/'));
        } catch (const std::exception&) {
            // A reply that is not the expected XML: nothing to tell the user.
        }
        // Every later step loads its own reply first; the feed of a large account is not kept.
        reply_.clear();
        unsetCursor();
    }
    if (state_.accessToken.size() != 32)
        showSignIn(false);
    else
        QTimer::singleShot(0, this, [this] { deliverSentFiles(); });
    const QString defaultAlbum = QStringLiteral("С компа");
    if (albumBox_->findText(defaultAlbum, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
        const QSignalBlocker blocker(albumBox_);
        const QString albumText = albumBox_->currentText();
        albumBox_->addItem(defaultAlbum);
        albumBox_->setEditText(albumText);
    }
}

void MainWindow::checkForUpdateAtStartup() {
    checkForUpdate(UpdateCheckMode::AtStartup, clients_.accountClient, updateLines_, fileVersion(), env_,
                   this);
}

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

void MainWindow::upload() {
    if (links_ == nullptr)
        return;
    UploadRun(env_, state_, *this, *links_)();
    deliverSentFiles();
}

// ---- Layouts ----

void MainWindow::moveLowerControls(int shift) {
    progressBar_->move(progressBar_->x(), 131 + shift);
    uploadButton_->move(uploadButton_->x(), 87 + shift);
    albumLabel_->move(albumLabel_->x(), 77 + shift);
    albumBox_->move(albumBox_->x(), 96 + shift);
    versionLabel_->move(versionLabel_->x(), 158 + shift);
    settingsLink_->move(settingsLink_->x(), 158 + shift);
    preview_->resize(preview_->width(), 128 + shift);
    setFixedSize(kClientWidth, kClientHeight + shift);
}

void MainWindow::applySingleFileLayout() {
    fileList_->clear();
    fileList_->hide();
    pathField_->show();
    moveLowerControls(0);
    multiFileLayout_ = false;
}

void MainWindow::applyFileListLayout() {
    pathField_->hide();
    fileList_->show();
    moveLowerControls(kListShift);
    multiFileLayout_ = true;
}

bool MainWindow::multiFileLayout() const {
    return multiFileLayout_;
}

void MainWindow::setSelection(const QStringList& files) {
    selection_ = files;
    if (files.size() < 2) {
        applySingleFileLayout();
        const QSignalBlocker blocker(pathField_);
        pathField_->setText(files.value(0));
    } else {
        applyFileListLayout();
        fileList_->clear();
        fileList_->addItems(files);
        const QSignalBlocker blocker(fileList_);
        fileList_->setCurrentRow(0);
    }
}

// ---- What the other windows read ----

qsizetype MainWindow::selectionCount() const {
    return selection_.size();
}

QString MainWindow::albumName() const {
    return albumBox_->currentText();
}

QStringList MainWindow::albumTitles() const {
    QStringList titles;
    titles.reserve(albumBox_->count());
    for (int i = 0; i < albumBox_->count(); ++i)
        titles << albumBox_->itemText(i);
    return titles;
}

int MainWindow::selectedAlbum() const {
    // An editable box keeps pointing at an item after its text was edited away from it; that
    // counts as no selection.
    const int index = albumBox_->currentIndex();
    if (index < 0 || albumBox_->currentText() != albumBox_->itemText(index))
        return -1;
    return index;
}

// ---- What the upload run asks ----

QWidget* MainWindow::messageOwner() {
    return this;
}

ServiceClients& MainWindow::clients() {
    return clients_;
}

XmlDoc& MainWindow::reply() {
    return reply_;
}

QStringList MainWindow::selection() const {
    return selection_;
}

QString MainWindow::singlePath() const {
    return pathField_->text();
}

QStringList MainWindow::queuedFiles() const {
    QStringList files;
    files.reserve(fileList_->count());
    for (int i = 0; i < fileList_->count(); ++i)
        files << fileList_->item(i)->text();
    return files;
}

int MainWindow::queuedCount() const {
    return fileList_->count();
}

QString MainWindow::nextQueuedFile() const {
    const QListWidgetItem* item = fileList_->item(0);
    return item ? item->text() : QString();
}

void MainWindow::lockForRun() {
    running_ = true;
    stopRequested_ = false;
    for (HttpClient* client : {&clients_.accountClient, &clients_.feedClient, &clients_.uploadClient})
        client->resume();
    openButton_->setEnabled(false);
    // A sign-in in the middle of a run would reload the account under the run's feet.
    loginLabel_->setEnabled(false);
    signInArrow_->setEnabled(false);
    quickUploadTimer_->stop();
    setCursor(Qt::WaitCursor);
    albumBox_->setEnabled(false);
    uploadButton_->setEnabled(false);
    pathField_->setEnabled(false);
    // A bar that an earlier run left in the marquee style has no counting range to go back to.
    if (progressBar_->maximum() > progressBar_->minimum()) {
        normalMinimum_ = progressBar_->minimum();
        normalMaximum_ = progressBar_->maximum();
    }
    progressBar_->setRange(0, 0); // marquee
}

void MainWindow::startProgress() {
    normalMinimum_ = 0;
    normalMaximum_ = 100;
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
}

void MainWindow::advanceProgress(int step) {
    progressBar_->setValue(std::clamp(progressBar_->value() + step, 0, 100));
}

void MainWindow::dropSentFile() {
    {
        // The list's own selection changes here are the run's, not the user's.
        const QSignalBlocker blocker(fileList_);
        delete fileList_->takeItem(0);
        if (fileList_->count() > 0)
            fileList_->setCurrentRow(0);
    }
    if (fileList_->count() == 0) {
        previewDecoder_->cancel();
        preview_->setPixmap(state_.defaultPreview);
        return;
    }
    try {
        loadPreview(fileList_->item(0)->text());
    } catch (const std::exception&) {
        // The preview is only a picture; a file it cannot show is still sent or reported.
    }
}

void MainWindow::unlockAfterRun(bool uploadEnabled, bool keepProgress) {
    running_ = false;
    // What a stopped run did not send still waits to go.
    selectionSent_ = multiFileLayout_ ? fileList_->count() == 0 : !stopRequested_;
    unsetCursor();
    if (uploadEnabled)
        uploadButton_->setEnabled(true);
    albumBox_->setEnabled(true);
    pathField_->setEnabled(true);
    openButton_->setEnabled(true);
    loginLabel_->setEnabled(true);
    signInArrow_->setEnabled(true);
    const int position = progressBar_->value();
    progressBar_->setRange(normalMinimum_, normalMaximum_);
    progressBar_->setValue(keepProgress ? std::clamp(position, 0, 100) : 0);
}

void MainWindow::fitAutoSizedLabels() {
    // Labels size themselves to their text, as the design's labels do; they never shrink
    // below their design width, so the design geometry holds for the design texts.
    albumLabel_->resize(std::max(kAlbumLabelWidth, textWidth(albumLabel_)), albumLabel_->height());
    const int login = std::max(kLoginWidth, textWidth(loginLabel_));
    loginLabel_->setGeometry(kLoginRight - login, loginLabel_->y(), login, loginLabel_->height());
    versionLabel_->resize(std::max(kVersionWidth, textWidth(versionLabel_)), versionLabel_->height());
    const int settings = std::max(kSettingsWidth, textWidth(settingsLink_));
    settingsLink_->setGeometry(kSettingsRight - settings, settingsLink_->y(), settings,
                               settingsLink_->height());
}

// ---- Preview ----

void MainWindow::loadPreview(const QString& path) {
    if (const std::optional<QImage> image = previewDecoder_->request(path, kLargestPreview))
        preview_->setPixmap(QPixmap::fromImage(*image));
}

// ---- Events ----

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    guarded(env_, this, [&] { firstShow(); });
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing in the middle of a run asks first; No leaves the run going. On Yes the program
    // ends, which abandons the exchange under way.
    bool stop = true;
    if (running_)
        guarded(env_, this, [&] { stop = confirmStopRun(); });
    if (!stop) {
        event->ignore();
        return;
    }
    event->accept();
    // Closing the main window ends the program. Queued, so that a close during start-up,
    // before the event loop runs, still ends it as soon as the loop starts.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // A label's text changed while the window is shown.
    if (event->type() == QEvent::LayoutRequest)
        fitAutoSizedLabels();
    return handled;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && (watched == pathField_ || watched == albumBox_->lineEdit()) &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste) && !running_) {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (data != nullptr && (data->hasImage() || !localFilesOf(*data).isEmpty())) {
            pasteFromClipboard();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonDblClick && isLeftButton(event)) {
        if (watched == preview_) {
            openPreviewedFile();
            return true;
        }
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
        if (!widget->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
            return false;
        if (watched == signInArrow_) {
            guarded(env_, this, [this] { showSignIn(false); });
            return true;
        }
        if (watched == loginLabel_) {
            guarded(env_, this, [this] { showSignIn(true); });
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
            env_.dialogs->notice(this, env_.applicationTitle(), QStringLiteral("Вы не авторизированы!"));
            return;
        }
        const std::optional<QStringList> chosen = env_.dialogs->openFiles(this, kOpenFilter);
        if (!chosen || chosen->isEmpty())
            return;
        takeChosenFiles(*chosen);
    });
}

void MainWindow::takeChosenFiles(const QStringList& files) {
    selection_ = files;
    selectionSent_ = false;
    const QString first = selection_.first();
    pathField_->setText(first);
    loadPreview(first);
    setSelection(files);
    albumChanged();
}

void MainWindow::pathChanged() {
    guarded(env_, this, [&] {
        const QString path = pathField_->text();
        if (state_.accessToken.isEmpty())
            return;
        uploadButton_->setEnabled(!path.isEmpty() && QFileInfo(path).isFile());
        try {
            loadPreview(path);
        } catch (const std::exception&) {
            // A typed path that cannot be shown only disables the upload button.
            uploadButton_->setEnabled(false);
        }
    });
}

void MainWindow::albumChanged() {
    guarded(env_, this, [&] {
        const bool albumNamed = !albumBox_->currentText().isEmpty();
        const bool pathReady = pathField_->isHidden() || QFileInfo(pathField_->text()).isFile();
        const bool listReady = fileList_->isHidden() || fileList_->count() > 0;
        uploadButton_->setEnabled(albumNamed && pathReady && listReady);
    });
}

void MainWindow::openPreviewedFile() {
    guarded(env_, this, [&] {
        QString path;
        if (selection_.size() >= 2) {
            const QList<QListWidgetItem*> selected = fileList_->selectedItems();
            if (selected.isEmpty())
                return;
            path = selected.first()->text();
        } else {
            path = pathField_->text();
        }
        try {
            env_.shell->openFile(path);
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
        const QList<QListWidgetItem*> selected = fileList_->selectedItems();
        if (selected.isEmpty())
            return;
        loadPreview(selected.first()->text());
    });
}

// ---- Files from outside the dialog ----

QStringList MainWindow::joinWaitingFiles(const QStringList& files) const {
    QStringList joined;
    if (!selectionSent_)
        joined = multiFileLayout_ ? queuedFiles() : selection_;
    for (const QString& file : files)
        if (!joined.contains(file))
            joined << file;
    return joined;
}

void MainWindow::receiveSentFiles(const QStringList& files) {
    sentFiles_ += files;
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    deliverSentFiles();
}

void MainWindow::deliverSentFiles() {
    if (sentFiles_.isEmpty() || running_ || state_.accessToken.isEmpty())
        return;
    const QStringList files = joinWaitingFiles(sentFiles_);
    sentFiles_.clear();
    guarded(env_, this, [&] {
        takeChosenFiles(files);
        startQuickUploadIfSet();
    });
}

void MainWindow::pasteFromClipboard() {
    guarded(env_, this, [&] {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (data == nullptr)
            return;
        const QStringList files = localFilesOf(*data);
        if (files.isEmpty() && !data->hasImage())
            return;
        if (state_.accessToken.isEmpty()) {
            env_.dialogs->notice(this, env_.applicationTitle(), QStringLiteral("Вы не авторизированы!"));
            return;
        }
        if (!files.isEmpty()) {
            takeChosenFiles(files);
            return;
        }
        const QImage image = qvariant_cast<QImage>(data->imageData());
        takeChosenFiles(
            joinWaitingFiles({savePastedImage(image, env_.cacheDir() + QStringLiteral("pasted"))}));
    });
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!running_ && event->mimeData() != nullptr && !localFilesOf(*event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QStringList files = event->mimeData() ? localFilesOf(*event->mimeData()) : QStringList();
    if (files.isEmpty() || running_)
        return;
    event->acceptProposedAction();
    guarded(env_, this, [&] {
        if (state_.accessToken.isEmpty()) {
            env_.dialogs->notice(this, env_.applicationTitle(), QStringLiteral("Вы не авторизированы!"));
            return;
        }
        takeChosenFiles(files);
    });
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && running_) {
        guarded(env_, this, [this] {
            if (confirmStopRun())
                stopRun();
        });
        return;
    }
    if (event->matches(QKeySequence::Paste) && !running_) {
        pasteFromClipboard();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- Stopping a run ----

bool MainWindow::confirmStopRun() {
    return env_.dialogs->question(this, env_.applicationTitle(), QStringLiteral("Остановить загрузку?"));
}

void MainWindow::stopRun() {
    // The run may have ended while the question waited.
    if (!running_)
        return;
    stopRequested_ = true;
    for (HttpClient* client : {&clients_.accountClient, &clients_.feedClient, &clients_.uploadClient})
        client->stop();
}

bool MainWindow::stopRequested() const {
    return stopRequested_;
}

void MainWindow::addAlbumTitle(const QString& title) {
    if (albumBox_->findText(title, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0)
        return;
    const QSignalBlocker blocker(albumBox_);
    const QString albumText = albumBox_->currentText();
    albumBox_->addItem(title);
    albumBox_->setEditText(albumText);
}

} // namespace kvorbel
