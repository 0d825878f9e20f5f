#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace kvorbel {

// Every modal box and the open-file dialog go through this interface, so tests can script
// the answers and never block on a real box.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A notice with an OK button and no icon.
    virtual void notice(QWidget* owner, const QString& caption, const QString& text) = 0;
    // A question with Yes and No and no icon; true for Yes.
    virtual bool question(QWidget* owner, const QString& caption, const QString& text) = 0;
    // The general error report: error icon, OK button.
    virtual void errorReport(QWidget* owner, const QString& caption, const QString& text) = 0;
    // The open-file dialog with several files selectable; nullopt when cancelled.
    virtual std::optional<QStringList> openFiles(QWidget* owner, const QString& filter) = 0;
};

} // namespace kvorbel
