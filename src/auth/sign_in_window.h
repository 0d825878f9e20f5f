#pragma once

#include <QMargins>
#include <QString>
#include <QWidget>

class QShowEvent;
class QTimer;
class QVBoxLayout;

namespace kvorbel {

struct Environment;
struct ProgramState;
class MainWindowView;
class Browser;

// The sign-in window. It shows the service's authorization page in an embedded browser and
// polls the browser's address for the access token that the service hands back.
class SignInWindow : public QWidget {
    Q_OBJECT
public:
    SignInWindow(Environment& env, ProgramState& state, MainWindowView& main, QWidget* parent = nullptr);

    // Loads the authorization page again (the main window's sign-in label shows the window,
    // then calls this).
    void navigateToAuthorizeUrl();

    // Forgets the embedded browser's sign-in (its cookies), so the service asks for a login
    // at the next sign-in.
    void forgetSignIn();

    // Outer size (frame included) set at every showing.
    static constexpr int ShownWidth = 550;
    static constexpr int ShownHeight = 600;

    // The embedded browser, once the window has been shown.
    Browser* browser() const;

public Q_SLOTS:
    // Checks the browser's address for the access token.
    void pollAddress();
    void navigationFailed();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onShow();
    void createBrowser();
    void setOuterSize(int width, int height);
    // The window system's frame around the client area, or a usual one while unknown.
    QMargins frameMargins();

    Environment& env_;
    ProgramState& state_;
    MainWindowView& main_;
    // The embedded browser; created at the first showing, owned by this window.
    Browser* browser_ = nullptr;
    // The address poll, 200 ms, running from construction.
    QTimer* pollTimer_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    bool shownBefore_ = false;
    bool frameKnown_ = false;
    QMargins frame_;
    bool capturing_ = false;
    // The address of the last capture; not taken again until the browser has left it.
    QString capturedUrl_;
};

} // namespace kvorbel
