#pragma once

#include "core/dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

namespace kvorbel::test {

// Records every box instead of showing it, and answers questions and the open-file dialog
// from scripted answers (No and Cancel when nothing is scripted).
class RecordingDialogs final : public Dialogs {
public:
    enum class Kind { Notice, Question, ErrorReport, OpenFiles };
    struct Box {
        Kind kind;
        QString caption;
        QString text;
    };

    void notice(QWidget*, const QString& caption, const QString& text) override {
        record({Kind::Notice, caption, text});
    }
    bool question(QWidget*, const QString& caption, const QString& text) override {
        record({Kind::Question, caption, text});
        if (answers.empty())
            return false;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    void errorReport(QWidget*, const QString& caption, const QString& text) override {
        record({Kind::ErrorReport, caption, text});
    }
    std::optional<QStringList> openFiles(QWidget*, const QString& filter) override {
        record({Kind::OpenFiles, QString(), filter});
        if (fileChoices.empty())
            return std::nullopt;
        const QStringList choice = fileChoices.front();
        fileChoices.pop_front();
        if (choice.isEmpty())
            return std::nullopt;
        return choice;
    }

    // The texts of the boxes of one kind, in order.
    QStringList texts(Kind kind) const {
        QStringList out;
        for (const Box& b : boxes)
            if (b.kind == kind)
                out << b.text;
        return out;
    }
    QStringList notices() const { return texts(Kind::Notice); }
    QStringList errors() const { return texts(Kind::ErrorReport); }
    QStringList questions() const { return texts(Kind::Question); }

    QList<Box> boxes;
    std::deque<bool> answers;              // next answers to questions
    std::deque<QStringList> fileChoices;   // next open-file results; empty = Cancel
    std::function<void(const Box&)> onBox; // runs while a box is "open"

private:
    void record(const Box& box) {
        boxes << box;
        if (onBox)
            onBox(box);
    }
};

} // namespace kvorbel::test
