#pragma once

#include <QObject>
#include <QString>

class QWidget;

namespace kvorbel {

// What the sign-in window needs of an embedded web browser.
class Browser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Browser() override = default;

    // The browser's view, to be placed in a window's layout.
    virtual QWidget* view() = 0;
    // Starts loading an address and returns at once.
    virtual void navigate(const QString& url) = 0;
    // The full address of the current document (after redirects, fragment included);
    // empty before any navigation.
    virtual QString locationUrl() const = 0;
    // The title of the current document; empty while no document has loaded successfully.
    virtual QString locationName() const = 0;
    virtual void setVisible(bool visible) = 0;
    // Forgets every cookie, so the service asks who signs in next time.
    virtual void clearCookies() = 0;

Q_SIGNALS:
    // A navigation failed.
    void navigateError();
};

} // namespace kvorbel
