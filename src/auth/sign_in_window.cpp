#include "auth/sign_in_window.h"

#include "auth/browser.h"
#include "core/dialogs.h"
#include "core/environment.h"
#include "core/error_guard.h"
#include "core/failure_text.h"
#include "core/main_window_view.h"
#include "core/program_state.h"
#include "core/quitting.h"
#include "core/token_file.h"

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

SignInWindow::SignInWindow(Environment& env, ProgramState& state, MainWindowView& main, QWidget* parent)
    : QWidget(parent, Qt::Tool), env_(env), state_(state), main_(main) {
    setWindowTitle(QStringLiteral("Авторизация"));
    resize(600, 389);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    pollTimer_ = new QTimer(this);
    pollTimer_->setObjectName(QStringLiteral("pollTimer"));
    pollTimer_->setInterval(PollIntervalMs);
    connect(pollTimer_, &QTimer::timeout, this, &SignInWindow::pollAddress);
    pollTimer_->start();
}

void SignInWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Restoring from the minimized state is no new showing.
    if (!event->spontaneous())
        onShow();
}

void SignInWindow::onShow() {
    guarded(env_, this, [this] {
        const bool first = !shownBefore_;
        shownBefore_ = true;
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
            browser_->setVisible(true);
            pollTimer_->start();
        }
        browser_->navigate(authorizeUrl(env_.settings));
    });
}

Browser* SignInWindow::browser() const {
    return browser_;
}

void SignInWindow::navigateToAuthorizeUrl() {
    guarded(env_, this, [this] {
        createBrowser();
        browser_->navigate(authorizeUrl(env_.settings));
    });
}

void SignInWindow::pollAddress() {
    guarded(env_, this, [this] {
        if (!browser_)
            return;
        const QString url = browser_->locationUrl();
        if (!capturedUrl_.isEmpty()) {
            if (url == capturedUrl_)
                return;
            capturedUrl_.clear();
        }
        const qsizetype at = url.indexOf(TokenMarker, 0, Qt::CaseSensitive);
        if (at < 0)
            return;

        pollTimer_->stop();
        browser_->setVisible(false);
        capturedUrl_ = url;
        const QString token = url.mid(at + TokenMarker.size(), TokenLength);
        state_.accessToken = token;

        capturing_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{capturing_};

        writeTokenFile(env_.programDir(), token);
        setOuterSize(1, 1);
        hide();
        try {
            main_.loadAccount();
        } catch (const Quitting&) {
            throw;
        } catch (...) {
            // The account reload reports its own failures; the sign-in itself succeeded.
        }
        env_.dialogs->notice(this, env_.applicationTitle(), QStringLiteral("Авторизация прошла успешно!"));
        close();
    });
}

void SignInWindow::forgetSignIn() {
    // A browser not yet created has no cookies: its profile lives only in memory.
    if (browser_)
        browser_->clearCookies();
}

void SignInWindow::navigationFailed() {
    guarded(env_, this, [this] {
        if (!browser_ || !browser_->locationName().isEmpty())
            return;
        env_.dialogs->notice(this, env_.applicationTitle(), connectionFailedText());
        close();
    });
}

void SignInWindow::createBrowser() {
    if (browser_)
        return;
    if (!env_.browserFactory)
        throw std::runtime_error("Встроенный браузер недоступен, поэтому войти через окно программы нельзя");
    std::unique_ptr<Browser> browser = env_.browserFactory(this);
    browser->setParent(this);
    browser_ = browser.release();
    layout_->addWidget(browser_->view());
    connect(browser_, &Browser::navigateError, this, &SignInWindow::navigationFailed);
}

bool SignInWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        if (isVisible() && !capturing_)
            setOuterSize(ShownWidth, ShownHeight);
    }
    return QWidget::eventFilter(watched, event);
}

QMargins SignInWindow::frameMargins() {
    if (const QWindow* w = windowHandle(); w && w->isExposed()) {
        frameKnown_ = true;
        frame_ = w->frameMargins();
    }
    return frameKnown_ ? frame_ : TypicalToolFrame;
}

void SignInWindow::setOuterSize(int width, int height) {
    const QMargins m = frameMargins();
    resize(qMax(1, width - m.left() - m.right()), qMax(1, height - m.top() - m.bottom()));
}

} // namespace kvorbel
