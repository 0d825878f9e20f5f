#include "auth/web_engine_browser.h"

#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace kvorbel {

WebEngineBrowser::WebEngineBrowser(QWidget* parent) : Browser(parent) {
    // A profile without a storage name is off the record.
    profile_ = new QWebEngineProfile(this);
    view_ = new QWebEngineView(parent);
    // The page belongs to the view; the profile must outlive it (see the destructor).
    auto* page = new QWebEnginePage(profile_, view_);
    view_->setPage(page);
    connect(page, &QWebEnginePage::loadingChanged, this, &WebEngineBrowser::onLoadingChanged);
}

WebEngineBrowser::~WebEngineBrowser() {
    // The page has to go before its profile, which is deleted with this object.
    delete view_.data();
}

QWidget* WebEngineBrowser::view() {
    return view_;
}

void WebEngineBrowser::navigate(const QString& url) {
    if (view_)
        view_->load(QUrl(url));
}

QString WebEngineBrowser::locationUrl() const {
    if (!view_)
        return {};
    // Encoded form, fragment included: the token arrives in the fragment.
    return view_->url().toString(QUrl::FullyEncoded);
}

QString WebEngineBrowser::locationName() const {
    if (!view_ || !documentShown_)
        return {};
    const QString title = view_->title();
    return title.isEmpty() ? locationUrl() : title;
}

void WebEngineBrowser::setVisible(bool visible) {
    if (view_)
        view_->setVisible(visible);
}

QWebEnginePage* WebEngineBrowser::page() const {
    return view_ ? view_->page() : nullptr;
}

void WebEngineBrowser::onLoadingChanged(const QWebEngineLoadingInfo& info) {
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        documentShown_ = true;
        break;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        Q_EMIT navigateError();
        break;
    case QWebEngineLoadingInfo::LoadStartedStatus:
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        // A load cut short by a newer navigation is no failure.
        break;
    }
}

void WebEngineBrowser::clearCookies() {
    profile_->cookieStore()->deleteAllCookies();
}

} // namespace kvorbel
