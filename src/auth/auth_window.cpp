/*
 * Signs the user in through an embedded browser: a showing loads the authorization address, and a
 * timer reads the browser's current address until the token marker turns up in it. The capture
 * then puts the token into the shared state and the token file, hides the window, has the main
 * form reload and closes after a notice. The browser is made at first need and kept for later
 * showings. A flag marks a capture in progress, and the address last used is remembered so that it
 * is not taken twice.
 */
#include "auth/auth_window.h"

#include "app/dialogs.h"
#include "app/environment.h"
#include "app/error_guard.h"
#include "app/forms.h"
#include "app/main_window.h"
#include "app/program_state.h"
#include "app/token_file.h"
#include "auth/browser.h"

#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <stdexcept>

namespace kvorbel {

namespace {

const QString TokenMarker = QStringLiteral("access_token=");
constexpr int TokenLength = 32;
constexpr int PollIntervalMs = 200;

// Until the window manager has framed the window once, its frame is unknown; this is the
// frame of a usual tool window (thin border, narrow caption).
const QMargins TypicalToolFrame(4, 22, 4, 4);

} // namespace

// The poll starts before there is a browser; its ticks do nothing until createBrowser() has run.
TForm2::TForm2(Environment& env, ProgramState& state, Forms& forms, QWidget* parent)
    : QWidget(parent, Qt::Tool), env_(env), state_(state), forms_(forms) {
    forms_.Form2 = this;
    setWindowTitle(QStringLiteral("Авторизация"));
    resize(600, 389);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    Timer1 = new QTimer(this);
    Timer1->setInterval(PollIntervalMs);
    connect(Timer1, &QTimer::timeout, this, &TForm2::Timer1Timer);
    Timer1->start();
}

void TForm2::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Restoring from the minimized state is no new showing.
    if (!event->spontaneous())
        FormShow();
}

void TForm2::FormShow() {
    guarded(env_, this, [this] {
        const bool first = !shownBefore_;
        shownBefore_ = true;
        // A capture leaves the window shrunk, so the full size is set at each showing, not just
        // the first.
        setOuterSize(ShownWidth, ShownHeight);
        if (first) {
            if (const QScreen* s = screen()) {
                const QRect area = s->availableGeometry();
                move(area.center() - QPoint(ShownWidth / 2, ShownHeight / 2));
            }
            // The frame becomes known when the window system first exposes the window; the
            // size is corrected then.
            if (QWindow* w = windowHandle())
                w->installEventFilter(this);
        }
        createBrowser();
        // Opening the window again after a sign-in starts a new one: the poll and the view
        // come back. A showing from inside a capture is closed again by that capture.
        if (!capturing_) {
            WebBrowser1->setVisible(true);
            Timer1->start();
        }
        WebBrowser1->navigate(authorizeUrl(env_.settings));
    });
}

// Unlike a showing, this leaves the poll and the view's visibility as they are.
void TForm2::navigateToAuthorizeUrl() {
    guarded(env_, this, [this] {
        createBrowser();
        WebBrowser1->navigate(authorizeUrl(env_.settings));
    });
}

void TForm2::Timer1Timer() {
    guarded(env_, this, [this] {
        if (!WebBrowser1)
            return;
        const QString url = WebBrowser1->locationUrl();
        // A reopened window can still hold the old address while the new page loads; without this
        // check the first tick would capture the same token again.
        if (!capturedUrl_.isEmpty()) {
            if (url == capturedUrl_)
                return;
            capturedUrl_.clear();
        }
        const qsizetype at = url.indexOf(TokenMarker, 0, Qt::CaseSensitive);
        if (at < 0)
            return;

        // Stopped before the notice below, so that no tick can start a second capture if the
        // notice runs an event loop.
        Timer1->stop();
        WebBrowser1->setVisible(false);
        capturedUrl_ = url;
        // The marker has 13 characters: found at position 30, it gives the 32 characters from
        // position 43, or fewer if the address ends sooner.
        const QString token = url.mid(at + TokenMarker.size(), TokenLength);
        state_.AccessToken = token;

        capturing_ = true;
        // Clears the flag on every way out, also when writing the token file throws.
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{capturing_};

        writeTokenFile(env_.ProgramDir(), token);
        setOuterSize(1, 1);
        hide();
        try {
            if (forms_.Form1)
                forms_.Form1->LoadInfo();
        } catch (...) {
            // The account reload reports its own failures; the sign-in itself succeeded.
        }
        env_.dialogs->notice(this, env_.applicationTitle(), QStringLiteral("Авторизация прошла успешно!"));
        close();
    });
}

void TForm2::WebBrowser1NavigateError() {
    guarded(env_, this, [this] {
        // A name means that a document has already loaded, so a later failed navigation leaves the
        // window open.
        if (!WebBrowser1 || !WebBrowser1->locationName().isEmpty())
            return;
        env_.dialogs->notice(this, env_.applicationTitle(),
                             QStringLiteral("Ошибка подключения.\n\r\n\rПроверьте подключение к Интернету "
                                            "и\\или добавьте приложение в список исключений брандмауера."));
        close();
    });
}

void TForm2::createBrowser() {
    if (WebBrowser1)
        return;
    if (!env_.browserFactory)
        throw std::runtime_error("No embedded web browser is available");
    std::unique_ptr<Browser> browser = env_.browserFactory(this);
    // The parent takes over before release(), so the browser has an owner at each step and is
    // deleted with this window.
    browser->setParent(this);
    WebBrowser1 = browser.release();
    layout_->addWidget(WebBrowser1->view());
    connect(WebBrowser1, &Browser::navigateError, this, &TForm2::WebBrowser1NavigateError);
}

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed()) {
        // Only the first exposure corrects the size; later ones must not undo a resize by the
        // user.
        watched->removeEventFilter(this);
        if (isVisible() && !capturing_)
            setOuterSize(ShownWidth, ShownHeight);
    }
    return QWidget::eventFilter(watched, event);
}

// Once measured, the frame is remembered, so a hidden window still uses the real margins.
QMargins TForm2::frameMargins() {
    if (const QWindow* w = windowHandle(); w && w->isExposed()) {
        frameKnown_ = true;
        frame_ = w->frameMargins();
    }
    return frameKnown_ ? frame_ : TypicalToolFrame;
}

void TForm2::setOuterSize(int width, int height) {
    const QMargins m = frameMargins();
    // With the typical frame, 600 by 600 outside gives 592 by 574 inside; 1 by 1 would turn
    // negative and is held at 1 by 1.
    resize(qMax(1, width - m.left() - m.right()), qMax(1, height - m.top() - m.bottom()));
}

} // namespace kvorbel
