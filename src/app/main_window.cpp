#include "app/main_window.h"

#include "app/environment.h"
#include "app/error_guard.h"
#include "app/forms.h"
#include "app/pictures.h"
#include "app/preview_label.h"
#include "app/program_state.h"
#include "app/settings_store.h"
#include "app/shell.h"
#include "app/token_file.h"
#include "auth/auth_window.h"
#include "service/account.h"
#include "service/http_errors.h"
#include "settings/settings_window.h"
#include "settings/update_check.h"
#include "upload/upload_run.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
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

const QString kOpenFilter = QStringLiteral("Файлы изображений|*.jpg;*.png;*.gif;*.bmp");

constexpr int kClientWidth = 694;
constexpr int kClientHeight = 178;
// The file-list layout moves everything below the path field down by this much.
constexpr int kListShift = 48;
// The preview in the taller layout; pictures are decoded at most this large.
const QSize kLargestPreview(145, 128 + kListShift);

// Design widths of the labels that grow with their text; right-aligned ones grow leftwards.
constexpr int kLabel1Width = 49;
constexpr int kLabel2Right = 575 + 93;
constexpr int kLabel2Width = 93;
constexpr int kLabel3Width = 26;
constexpr int kLabel4Right = 628 + 53;
constexpr int kLabel4Width = 53;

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

TForm1::TForm1(Environment& env, ProgramState& state, Forms& forms, QWidget* parent)
    : QWidget(parent), Clients(env.settings.ApiHost), env_(env), state_(state), forms_(forms) {
    forms_.Form1 = this;
    createControls();
    FormCreate();
}

void TForm1::createControls() {
    setWindowTitle(QStringLiteral("Kvorbel"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    const QPixmap logo = drawServiceLogo(); // the window icon and the first preview
    setWindowIcon(QIcon(logo));
    setFont(tahoma(11));
    setFixedSize(kClientWidth, kClientHeight);
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - QPoint(kClientWidth / 2, kClientHeight / 2));

    // Created in the order of the design, so later controls lie above earlier ones where they
    // overlap (the path field over the wordmark's lower margin).
    Image2 = new QLabel(this);
    Image2->setGeometry(6, 8, 175, 71);
    Image2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image2->setPixmap(drawServiceWordmark());

    Edit1 = new QLineEdit(this);
    Edit1->setGeometry(12, 50, 431, 21);

    ListBox1 = new QListWidget(this);
    ListBox1->setGeometry(12, 48, 431, 69);
    ListBox1->hide();

    Button1 = new QPushButton(QStringLiteral("Открыть..."), this);
    Button1->setGeometry(449, 48, 75, 25);

    Label1 = new QLabel(QStringLiteral("В альбом:"), this);
    Label1->setGeometry(12, 77, kLabel1Width, 13);

    Edit2 = new QComboBox(this);
    Edit2->setEditable(true);
    Edit2->setInsertPolicy(QComboBox::NoInsert);
    Edit2->setGeometry(12, 96, 169, 21);
    Edit2->setEditText(QStringLiteral("С компа"));

    Button2 = new QPushButton(QStringLiteral("Загрузить"), this);
    Button2->setGeometry(356, 87, 168, 38);
    Button2->setEnabled(false);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setGeometry(12, 131, 512, 21);
    ProgressBar1->setRange(0, 50);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    Image1 = new PreviewLabel(this);
    Image1->setGeometry(536, 27, 145, 128);
    Image1->setPixmap(logo);

    Label2 = new QLabel(QStringLiteral("авторизировать"), this);
    Label2->setGeometry(575, 5, kLabel2Width, 15);
    Label2->setAlignment(Qt::AlignRight | Qt::AlignTop);
    QFont arialBold(QStringLiteral("Arial"));
    arialBold.setStyleHint(QFont::SansSerif);
    arialBold.setPixelSize(12);
    arialBold.setBold(true);
    Label2->setFont(arialBold);
    Label2->setCursor(Qt::PointingHandCursor);

    Image3 = new QLabel(this);
    Image3->setGeometry(671, 8, 17, 20);
    Image3->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image3->setPixmap(drawSignInArrow());
    Image3->setCursor(Qt::PointingHandCursor);

    Label3 = new QLabel(QStringLiteral("Label3"), this);
    Label3->setGeometry(12, 158, kLabel3Width, 11);
    Label3->setFont(tahoma(9));
    setTextColor(Label3, Qt::gray);

    Label4 = new QLabel(QStringLiteral("настройки"), this);
    Label4->setGeometry(628, 157, kLabel4Width, 13);
    Label4->setAlignment(Qt::AlignRight | Qt::AlignTop);
    setTextColor(Label4, QColor(0x00, 0x00, 0x80));
    Label4->setCursor(Qt::PointingHandCursor);

    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    Timer1->setSingleShot(true);

    for (QWidget* clickable :
         {static_cast<QWidget*>(Image1), static_cast<QWidget*>(Image2), static_cast<QWidget*>(Image3),
          static_cast<QWidget*>(Label2), static_cast<QWidget*>(Label3), static_cast<QWidget*>(Label4)})
        clickable->installEventFilter(this);

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click, Qt::UniqueConnection);
    connect(Edit1, &QLineEdit::textChanged, this, &TForm1::Edit1Change);
    connect(Edit2, &QComboBox::editTextChanged, this, &TForm1::Edit2Change);
    connect(Edit2, &QComboBox::activated, this, &TForm1::Edit2Change);
    connect(ListBox1, &QListWidget::itemClicked, this, &TForm1::ListBox1Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

    fitAutoSizedLabels();
}

void TForm1::FormCreate() {
    state_.DefaultPreview = Image1->pixmap().copy();
    const QSignalBlocker blocker(Edit2);
    Edit2->setEditText(
        readSetting(env_.ProgramDir(), QStringLiteral("LastAlbum"), QStringLiteral("С компа")));
}

void TForm1::FormShow() {
    Label3->setText(QStringLiteral("Версия ") + Get1FileVersion());
    fitAutoSizedLabels();
    LoadInfo();
    if (state_.AccessToken.isEmpty())
        return;
    takeCommandLineFiles();
    if (isOn(readSetting(env_.ProgramDir(), QStringLiteral("CheckVersion"), QStringLiteral("false"))))
        CheckForUpdateAtStartup();
}

void TForm1::takeCommandLineFiles() {
    const QStringList arguments = env_.arguments;
    if (arguments.size() == 1) {
        const QString& path = arguments.first();
        Edit1->setText(path);
        try {
            loadPreview(path);
            Button2->setEnabled(true);
            Files.append(path);
            startQuickUploadIfSet();
        } catch (const std::exception&) {
            env_.dialogs->notice(this, env_.applicationTitle(),
                                 QStringLiteral("Файл ") + Edit1->text() +
                                     QStringLiteral(" не является файлом изображения."));
            Button2->setEnabled(false);
        }
    } else if (arguments.size() >= 2) {
        applyFileListLayout();
        for (const QString& path : arguments) {
            ListBox1->addItem(path);
            Files.append(path);
        }
        {
            const QSignalBlocker blocker(ListBox1);
            ListBox1->setCurrentRow(0);
        }
        try {
            loadPreview(arguments.first());
        } catch (const std::exception&) {
            env_.dialogs->notice(this, env_.applicationTitle(),
                                 QStringLiteral("Некоторые из добавленых файлов имеют формат отличный от "
                                                "поддерживаемых. Они будут пропущены при загрузке"));
        }
        Button2->setEnabled(true);
        startQuickUploadIfSet();
    }
}

void TForm1::startQuickUploadIfSet() {
    const QString album = readSetting(env_.ProgramDir(), QStringLiteral("FastAlbum"), QString());
    if (album.isEmpty())
        return;
    {
        const QSignalBlocker blocker(Edit2);
        Edit2->setEditText(album);
    }
    Timer1->start();
}

QString TForm1::Get1FileVersion() const {
    return fileVersionText(env_.settings);
}

void TForm1::LoadInfo() {
    const QString lineBreaks = QStringLiteral("\n\r\n\r");
    if (const std::optional<QString> token = readTokenFile(env_.ProgramDir())) {
        state_.AccessToken = *token;
        setCursor(Qt::WaitCursor);
        try {
            readServiceDocument(Clients.IdHTTP1, env_.settings.ApiHost, state_, XMLDocument1);
            Label2->setText(loginFromAlbumsUrl(state_.AlbumsUrl, env_.settings.ApiHost));
            fitAutoSizedLabels();
            readAlbumFeed(Clients.IdHTTP2, state_, XMLDocument1);
            const QStringList titles = albumTitles(XMLDocument1);
            // Refilling the list keeps the album name the user sees.
            const QSignalBlocker blocker(Edit2);
            const QString albumText = Edit2->currentText();
            Edit2->clear();
            Edit2->addItems(titles);
            Edit2->setEditText(albumText);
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
            env_.shell->openUrl(env_.settings.ServiceSiteUrl + QLatin1Char('/'));
        } catch (const std::exception&) {
            // A reply that is not the expected XML: nothing to tell the user.
        }
        // Every later step loads its own reply first; the feed of a large account is not kept.
        XMLDocument1.clear();
        unsetCursor();
    }
    if (state_.AccessToken.size() != 32)
        showSignIn(false);
    const QString defaultAlbum = QStringLiteral("С компа");
    if (Edit2->findText(defaultAlbum, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
        const QSignalBlocker blocker(Edit2);
        const QString albumText = Edit2->currentText();
        Edit2->addItem(defaultAlbum);
        Edit2->setEditText(albumText);
    }
}

void TForm1::CheckForUpdateAtStartup() {
    CheckForUpdate(UpdateCheckForm::AtStartup, Clients.IdHTTP1, Memo1, Get1FileVersion(), env_, this);
}

void TForm1::showSignIn(bool navigate) {
    if (forms_.Form2 == nullptr)
        return;
    TForm2* signIn = forms_.Form2;
    signIn->show();
    signIn->raise();
    signIn->activateWindow();
    // The sign-in label loads the page afresh even when the window was already open.
    if (navigate)
        signIn->navigateToAuthorizeUrl();
}

void TForm1::Button2Click() {
    UploadRun(env_, state_, forms_)();
}

// ---- Layouts ----

void TForm1::moveLowerControls(int shift) {
    ProgressBar1->move(ProgressBar1->x(), 131 + shift);
    Button2->move(Button2->x(), 87 + shift);
    Label1->move(Label1->x(), 77 + shift);
    Edit2->move(Edit2->x(), 96 + shift);
    Label3->move(Label3->x(), 158 + shift);
    Label4->move(Label4->x(), 158 + shift);
    Image1->resize(Image1->width(), 128 + shift);
    setFixedSize(kClientWidth, kClientHeight + shift);
}

void TForm1::applySingleFileLayout() {
    ListBox1->clear();
    ListBox1->hide();
    Edit1->show();
    moveLowerControls(0);
    multiFileLayout_ = false;
}

void TForm1::applyFileListLayout() {
    Edit1->hide();
    ListBox1->show();
    moveLowerControls(kListShift);
    multiFileLayout_ = true;
}

bool TForm1::multiFileLayout() const {
    return multiFileLayout_;
}

void TForm1::fitAutoSizedLabels() {
    // Labels size themselves to their text, as the design's labels do; they never shrink
    // below their design width, so the design geometry holds for the design texts.
    Label1->resize(std::max(kLabel1Width, textWidth(Label1)), Label1->height());
    const int login = std::max(kLabel2Width, textWidth(Label2));
    Label2->setGeometry(kLabel2Right - login, Label2->y(), login, Label2->height());
    Label3->resize(std::max(kLabel3Width, textWidth(Label3)), Label3->height());
    const int settings = std::max(kLabel4Width, textWidth(Label4));
    Label4->setGeometry(kLabel4Right - settings, Label4->y(), settings, Label4->height());
}

// ---- Preview ----

void TForm1::loadPreview(const QString& path) {
    Image1->setPixmap(QPixmap::fromImage(loadPictureFile(path, kLargestPreview)));
}

// ---- Events ----

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    guarded(env_, this, [&] { FormShow(); });
}

void TForm1::closeEvent(QCloseEvent* event) {
    event->accept();
    // Closing the main window ends the program. Queued, so that a close during start-up,
    // before the event loop runs, still ends it as soon as the loop starts.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

bool TForm1::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // A label's text changed while the window is shown.
    if (event->type() == QEvent::LayoutRequest)
        fitAutoSizedLabels();
    return handled;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonDblClick && isLeftButton(event)) {
        if (watched == Image1) {
            Image1DblClick();
            return true;
        }
        if (watched == Image2) {
            Image2DblClick();
            return true;
        }
        if (watched == Label3) {
            Label3DblClick();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonRelease && isLeftButton(event)) {
        const auto* widget = static_cast<QWidget*>(watched);
        if (!widget->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
            return false;
        if (watched == Image3) {
            Image3Click();
            return true;
        }
        if (watched == Label2) {
            Label2Click();
            return true;
        }
        if (watched == Label4) {
            Label4Click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Handlers ----

void TForm1::Button1Click() {
    guarded(env_, this, [&] {
        if (state_.AccessToken.isEmpty()) {
            env_.dialogs->notice(this, env_.applicationTitle(), QStringLiteral("Вы не авторизированы!"));
            return;
        }
        const std::optional<QStringList> chosen = env_.dialogs->openFiles(this, kOpenFilter);
        if (!chosen || chosen->isEmpty())
            return;
        Files = *chosen;
        const QString first = Files.first();
        Edit1->setText(first);
        loadPreview(first);
        if (Files.size() < 2) {
            applySingleFileLayout();
        } else {
            applyFileListLayout();
            ListBox1->clear();
            ListBox1->addItems(Files);
            const QSignalBlocker blocker(ListBox1);
            ListBox1->setCurrentRow(0);
        }
        Edit2Change();
    });
}

void TForm1::Edit1Change() {
    guarded(env_, this, [&] {
        if (state_.AccessToken.isEmpty())
            return;
        const QString path = Edit1->text();
        Button2->setEnabled(!path.isEmpty() && QFileInfo(path).isFile());
        try {
            loadPreview(path);
        } catch (const std::exception&) {
            // A typed path that cannot be shown only disables the upload button.
            Button2->setEnabled(false);
        }
    });
}

void TForm1::Edit2Change() {
    guarded(env_, this, [&] {
        const bool albumNamed = !Edit2->currentText().isEmpty();
        const bool pathReady = Edit1->isHidden() || QFileInfo(Edit1->text()).isFile();
        const bool listReady = ListBox1->isHidden() || ListBox1->count() > 0;
        Button2->setEnabled(albumNamed && pathReady && listReady);
    });
}

void TForm1::Image1DblClick() {
    guarded(env_, this, [&] {
        QString path;
        if (Files.size() >= 2) {
            const QList<QListWidgetItem*> selected = ListBox1->selectedItems();
            if (selected.isEmpty())
                return;
            path = selected.first()->text();
        } else {
            path = Edit1->text();
        }
        try {
            env_.shell->openFile(path);
        } catch (...) {
            // Opening the file elsewhere is a convenience; failures are not reported.
        }
    });
}

void TForm1::Image2DblClick() {
    guarded(env_, this, [&] { env_.shell->openUrl(env_.settings.ServiceSiteUrl); });
}

void TForm1::Image3Click() {
    guarded(env_, this, [&] { showSignIn(false); });
}

void TForm1::Label2Click() {
    guarded(env_, this, [&] { showSignIn(true); });
}

void TForm1::Label3DblClick() {
    guarded(env_, this, [&] {
        const QString lineBreak = QStringLiteral("\n\r");
        env_.dialogs->notice(this, QStringLiteral("Информация о разработчике"),
                             QStringLiteral("Разработка: команда Kvorbel") + lineBreak +
                                 QStringLiteral("Тестирование: друзья и первые пользователи Kvorbel") +
                                 lineBreak + QStringLiteral("Официальный сайт: ") +
                                 env_.settings.HomePageUrl);
    });
}

void TForm1::Label4Click() {
    guarded(env_, this, [&] {
        if (forms_.Form4 == nullptr)
            return;
        QWidget* settings = forms_.Form4;
        settings->show();
        settings->raise();
        settings->activateWindow();
    });
}

void TForm1::ListBox1Click() {
    guarded(env_, this, [&] {
        const QList<QListWidgetItem*> selected = ListBox1->selectedItems();
        if (selected.isEmpty())
            return;
        loadPreview(selected.first()->text());
    });
}

void TForm1::Timer1Timer() {
    guarded(env_, this, [&] { Button2Click(); });
}

} // namespace kvorbel
