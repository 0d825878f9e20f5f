#pragma once

#include "core/dialogs.h"

namespace kvorbel {

class QtDialogs final : public Dialogs {
public:
    void notice(QWidget* owner, const QString& caption, const QString& text) override;
    bool question(QWidget* owner, const QString& caption, const QString& text) override;
    void errorReport(QWidget* owner, const QString& caption, const QString& text) override;
    std::optional<QStringList> openFiles(QWidget* owner, const QString& filter) override;
};

} // namespace kvorbel
