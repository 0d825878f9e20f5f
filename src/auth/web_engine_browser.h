#pragma once

#include "auth/browser.h"

#include <QPointer>

class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace kvorbel {

// The embedded browser over QtWebEngine. Its profile is off the record: cookies and the
// sign-in state live in memory for the life of the browser.
class WebEngineBrowser final : public Browser {
    Q_OBJECT
public:
    explicit WebEngineBrowser(QWidget* parent = nullptr);
    ~WebEngineBrowser() override;

    QWidget* view() override;
    void navigate(const QString& url) override;
    QString locationUrl() const override;
    QString locationName() const override;
    void setVisible(bool visible) override;
    void clearCookies() override;

    // The page shown, for scripting it from tests.
    QWebEnginePage* page() const;

private:
    void onLoadingChanged(const QWebEngineLoadingInfo& info);

    QWebEngineProfile* profile_ = nullptr; // child of this browser
    QPointer<QWebEngineView> view_;        // child of the parent widget
    bool documentShown_ = false;
};

} // namespace kvorbel
