#pragma once

#include "auth/browser.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

namespace kvorbel::test {

// A browser whose address and title the test sets. It records navigations and the view's
// visibility; `failNavigation()` raises the navigation-error signal.
class FakeBrowser final : public Browser {
    Q_OBJECT
public:
    explicit FakeBrowser(QWidget* parent = nullptr) : view_(new QWidget(parent)) {}
    ~FakeBrowser() override { delete view_.data(); }

    QWidget* view() override { return view_; }
    void navigate(const QString& address) override { navigations << address; }
    QString locationUrl() const override { return url; }
    QString locationName() const override { return title; }
    void setVisible(bool visible) override {
        visibility << visible;
        if (view_)
            view_->setVisible(visible);
    }
    void clearCookies() override { ++cookieClears; }
    void failNavigation() { Q_EMIT navigateError(); }

    // The last visibility set; true until anything is set.
    bool shown() const { return visibility.isEmpty() || visibility.last(); }

    QString url;   // what locationUrl() returns
    QString title; // what locationName() returns
    QStringList navigations;
    QList<bool> visibility;
    int cookieClears = 0;

private:
    QPointer<QWidget> view_;
};

// A browser factory for Environment::browserFactory that counts what it creates and keeps
// the latest browser at hand (the window owns it).
struct FakeBrowserFactory {
    int created = 0;
    QPointer<FakeBrowser> last;

    std::function<std::unique_ptr<Browser>(QWidget*)> function() {
        return [this](QWidget* parent) -> std::unique_ptr<Browser> {
            auto browser = std::make_unique<FakeBrowser>(parent);
            ++created;
            last = browser.get();
            return browser;
        };
    }
};

} // namespace kvorbel::test
