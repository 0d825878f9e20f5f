#pragma once

#include "links/accepted_photos.h"
#include "upload/upload_window.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace kvorbel {

struct Environment;
struct ProgramState;
class MainWindowView;
class HistoryWindow;

// The links window: the single photo's links in five fields, the codes (BBCode, HTML, Markdown
// or the direct links) for one rendition size with each photo's file name beside its code and,
// for several photos, the plain direct links with their count. It keeps its own list of the
// photos the upload runs gave it, from the first run after it was hidden until it is closed.
class LinksWindow : public QWidget, public LinksOutput {
    Q_OBJECT
public:
    // The window's outer heights, frame included: 439 for one photo, 314 for several. The
    // frame is measured once the window system shows the window; until then a usual one of
    // 28 pixels (caption and borders) is assumed.
    static constexpr int kClientWidth = 564;
    static constexpr int kSingleOuterHeight = 439;
    static constexpr int kListOuterHeight = 314;
    static constexpr int kTypicalFrameHeight = 28;

    LinksWindow(Environment& env, ProgramState& state, const MainWindowView& main, QWidget* parent = nullptr);

    // The controls are built at the window's first use: its first showing or the first link
    // the upload run gives it. A program that never uploads never builds them.
    void ensureControls();
    // Hiding the window (closing it) ends its list of photos.
    void setVisible(bool visible) override;

    // Rebuilds the codes, the counter and the direct links for one size, and marks its link.
    void buildLinkLists(LinkSize size);
    // Ticks or unticks the spoiler box; the codes are rebuilt in the size shown.
    void toggleSpoiler();
    // The original's link in its field.
    QString originalLink() const;
    // The photos in the window, the first accepted first.
    const QList<AcceptedPhoto>& photos() const { return photos_; }

    // LinksOutput
    void startRun() override;
    void addPhoto(const QString& fileName, const PhotoLinks& links) override;
    void showLink(LinkField field, const QString& link) override;
    void buildLists() override;
    // Builds the lists for the medium rendition, as its size link does.
    void buildMediumLists();
    // Where the "Мои загрузки" button leads; until it is set the button does nothing.
    void setHistoryWindow(HistoryWindow* history) { history_ = history; }
    void present() override;
    QString clipboardText() const override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Lays the window out for the number of photos in it; runs at every showing and build.
    void layOut();
    QLabel* sizeLink(LinkSize size) const;
    QLineEdit* field(LinkField field) const;
    CodeKind codeKind() const;
    // The album name when the spoiler box is ticked, else an empty text.
    QString spoilerTitle() const;
    void chooseSize(LinkSize size);
    void spoilerToggled(bool on);
    void copyField(QLineEdit* edit);
    void copyArea(QPlainTextEdit* area);
    // Runs a click handler after the control has finished its own mouse handling, so that
    // nothing it does afterwards undoes the selection.
    template <typename Handler> bool clickAfterDefault(QObject* watched, QEvent* event, Handler handler);
    void placePanels();
    // The frame's height above and below the client area, measured when known.
    int frameHeight();

    Environment& env_;
    HistoryWindow* history_ = nullptr;
    ProgramState& state_;
    const MainWindowView& main_;
    bool centred_ = false;
    bool redelivering_ = false;
    bool frameKnown_ = false;
    int frameHeight_ = kTypicalFrameHeight;

    QList<AcceptedPhoto> photos_;
    qsizetype runStart_ = 0; // the first photo of the latest run in photos_
    LinkSize size_ = LinkSize::Medium;

    QFrame* singlePanel_ = nullptr; // one photo
    QLineEdit* pageField_ = nullptr;
    QLineEdit* smallField_ = nullptr;
    QLineEdit* mediumField_ = nullptr;
    QLineEdit* largeField_ = nullptr;
    QLineEdit* originalField_ = nullptr;

    QFrame* bbcodePanel_ = nullptr;
    QComboBox* codeKindBox_ = nullptr;
    QLabel* smallSizeLink_ = nullptr;
    QLabel* mediumSizeLink_ = nullptr;
    QLabel* largeSizeLink_ = nullptr;
    QLabel* originalSizeLink_ = nullptr;
    QPlainTextEdit* bbcodeNames_ = nullptr; // the file names beside the codes, never copied
    QPlainTextEdit* bbcodeArea_ = nullptr;
    QCheckBox* spoilerBox_ = nullptr;

    QFrame* directPanel_ = nullptr; // several photos
    QPlainTextEdit* directNames_ = nullptr;
    QPlainTextEdit* directArea_ = nullptr;
    QLabel* countLabel_ = nullptr;
};

} // namespace kvorbel
