#pragma once

#include "upload/upload_window.h"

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
class MainWindowView;
class LinkTable;

// The links window: the single photo's links in five fields, forum BBCode for one rendition
// size and, for several photos, the plain direct links with their count. The upload run fills
// it through LinksOutput.
class LinksWindow : public QWidget, public LinksOutput {
    Q_OBJECT
public:
    enum class LinkSize { Small, Medium, Large, Original };

    // The window's outer heights, frame included: 415 for one photo, 290 for several. The
    // frame is measured once the window system shows the window; until then a usual one of
    // 28 pixels (caption and borders) is assumed.
    static constexpr int kClientWidth = 564;
    static constexpr int kSingleOuterHeight = 415;
    static constexpr int kListOuterHeight = 290;
    static constexpr int kTypicalFrameHeight = 28;

    LinksWindow(Environment& env, ProgramState& state, const MainWindowView& main, QWidget* parent = nullptr);

    // The controls are built at the window's first use: its first showing or the first link
    // the upload run gives it. A program that never uploads never builds them.
    void ensureControls();
    void setVisible(bool visible) override;

    // Rebuilds the BBCode, the counter and the direct links for one size, and marks its link.
    void buildLinkLists(LinkSize size);
    // Adds or removes the spoiler tag around the BBCode, which is then rebuilt for the medium size.
    void toggleSpoiler();

    // LinksOutput
    void clearLists() override;
    void showLink(LinkField field, const QString& link) override;
    void buildMediumLists() override;
    void present() override;
    QString originalLink() const override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Lays the window out for the current selection; runs at every showing.
    void layOut();
    const LinkTable& sizeTable(LinkSize size) const;
    QLabel* sizeLink(LinkSize size) const;
    QLineEdit* field(LinkField field) const;
    void chooseSize(LinkSize size);
    void copyField(QLineEdit* edit);
    void copyBbcode();
    // Runs a click handler after the control has finished its own mouse handling, so that
    // nothing it does afterwards undoes the selection.
    template <typename Handler> bool clickAfterDefault(QObject* watched, QEvent* event, Handler handler);
    void placePanels();
    // The frame's height above and below the client area, measured when known.
    int frameHeight();

    Environment& env_;
    ProgramState& state_;
    const MainWindowView& main_;
    bool centred_ = false;
    bool redelivering_ = false;
    bool frameKnown_ = false;
    int frameHeight_ = kTypicalFrameHeight;

    QFrame* singlePanel_ = nullptr; // one photo
    QLineEdit* pageField_ = nullptr;
    QLineEdit* smallField_ = nullptr;
    QLineEdit* mediumField_ = nullptr;
    QLineEdit* largeField_ = nullptr;
    QLineEdit* originalField_ = nullptr;

    QFrame* bbcodePanel_ = nullptr;
    QLabel* bbcodeCaption_ = nullptr;
    QMenu* bbcodeMenu_ = nullptr;
    QAction* spoilerAction_ = nullptr;
    QLabel* smallSizeLink_ = nullptr;
    QLabel* mediumSizeLink_ = nullptr;
    QLabel* largeSizeLink_ = nullptr;
    QLabel* originalSizeLink_ = nullptr;
    QPlainTextEdit* bbcodeArea_ = nullptr;

    QFrame* directPanel_ = nullptr; // several photos
    QPlainTextEdit* directArea_ = nullptr;
    QLabel* countLabel_ = nullptr;
};

} // namespace kvorbel
