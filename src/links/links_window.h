#pragma once

#include <QWidget>

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;

namespace kvorbel {

struct Environment;
struct ProgramState;
struct Forms;
class LinkTable;

// The links window: the single photo's links in five fields, forum BBCode for one rendition
// size and, for several photos, the plain direct links with their count. Controls are public
// because the upload run writes the fields and clears the text areas.
class TForm3 : public QWidget {
    Q_OBJECT
public:
    enum class LinkSize { Small, Medium, Large, Original };

    // Outer heights on Windows are 415 (one photo) and 290 (several); the window frame there
    // (caption and borders) takes 28 pixels, so the client heights are 387 and 262.
    static constexpr int kClientWidth = 564;
    static constexpr int kSingleClientHeight = 387;
    static constexpr int kListClientHeight = 262;

    TForm3(Environment& env, ProgramState& state, Forms& forms, QWidget* parent = nullptr);

    QFrame* Panel1 = nullptr;   // single photo
    QLineEdit* Edit5 = nullptr; // page
    QLineEdit* Edit1 = nullptr; // small
    QLineEdit* Edit2 = nullptr; // medium
    QLineEdit* Edit3 = nullptr; // large
    QLineEdit* Edit4 = nullptr; // original

    QFrame* Panel3 = nullptr; // BBCode
    QLabel* Label4 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* spoiler1 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label10 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;

    QFrame* Panel2 = nullptr; // direct links
    QPlainTextEdit* Memo2 = nullptr;
    QLabel* Label12 = nullptr;

    // Lays the window out for the current selection; runs at every showing.
    void FormShow();
    // Rebuilds the BBCode, the counter and the direct links for one size.
    void BuildLinkLists(LinkSize size);

public Q_SLOTS:
    void Label5Click();
    void Label6Click();
    void Label7Click();
    void Label10Click();
    void spoiler1Click();
    void Edit1Click();
    void Edit2Click();
    void Edit3Click();
    void Edit4Click();
    void Edit5Click();
    void Memo1Click();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const LinkTable& sizeTable(LinkSize size) const;
    QLabel* sizeLabel(LinkSize size) const;
    void copyWhole(QLineEdit* edit);
    // Runs a click handler after the control has finished its own mouse handling, so that
    // nothing it does afterwards undoes the selection.
    bool clickAfterDefault(QObject* watched, QEvent* event, void (TForm3::*handler)());
    void placePanels();

    Environment& env_;
    ProgramState& state_;
    Forms& forms_;
    bool centred_ = false;
    bool redelivering_ = false;
};

} // namespace kvorbel
