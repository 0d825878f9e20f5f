#include "links/links_window.h"

#include "core/environment.h"
#include "core/error_guard.h"
#include "core/main_window_view.h"
#include "core/program_state.h"
#include "core/settings_store.h"
#include "history/history_window.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QWindow>

#include <algorithm>
#include <tuple>
#include <utility>

namespace kvorbel {

namespace {

constexpr int kMargin = 13;
constexpr int kFieldWidth = 537;
constexpr int kAreaHeight = 89;
constexpr int kSinglePanelHeight = 245;
constexpr int kListPanelHeight = 138;
// The file-name column left of a text area, and the gap between them.
constexpr int kNamesWidth = 130;
constexpr int kNamesGap = 4;
// config.ini: whether the codes are wrapped in a spoiler, and what a run leaves on the clipboard.
const QLatin1StringView kSpoilerKey("Spoiler");
const QLatin1StringView kClipboardKey("Clipboard");
// Lines per paragraph of a text area; see areaText.
constexpr int kLinesPerParagraph = 100;

QFrame* newPanel(QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setFrameShape(QFrame::NoFrame);
    return panel;
}

QPlainTextEdit* newArea(QWidget* parent) {
    auto* area = new QPlainTextEdit(parent);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Lines are not wrapped, so that each stays beside its file name; both the area and its
    // name column always show a horizontal scroll bar, so their lines stay level.
    area->setLineWrapMode(QPlainTextEdit::NoWrap);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setTabChangesFocus(true);
    return area;
}

// A text area at `y` with its read-only file-name column to the left. The two scroll
// together; the column takes no focus, so the keyboard goes to the links.
std::pair<QPlainTextEdit*, QPlainTextEdit*> newAreaWithNames(QWidget* parent, int y) {
    QPlainTextEdit* names = newArea(parent);
    names->setReadOnly(true);
    names->setFocusPolicy(Qt::NoFocus);
    names->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    names->setGeometry(kMargin, y, kNamesWidth, kAreaHeight);
    QPlainTextEdit* area = newArea(parent);
    area->setGeometry(kMargin + kNamesWidth + kNamesGap, y, kFieldWidth - kNamesWidth - kNamesGap,
                      kAreaHeight);
    QScrollBar* areaBar = area->verticalScrollBar();
    QScrollBar* namesBar = names->verticalScrollBar();
    QObject::connect(areaBar, &QScrollBar::valueChanged, namesBar, &QScrollBar::setValue);
    QObject::connect(namesBar, &QScrollBar::valueChanged, areaBar, &QScrollBar::setValue);
    return {names, area};
}

// The text for a text area. The area keeps one paragraph per line it is given, and creating
// 30,000 paragraphs for 9,999 photos took about a tenth of a second, most of the build. So the
// lines are grouped into paragraphs of kLinesPerParagraph, joined inside each by line
// separators: the area shows those as line breaks, lays out only the paragraphs in view, and
// gives them back as LF in its plain text and in what it copies. CR LF, LF and a lone CR each
// end a line, as they do for setPlainText.
QString areaText(const QString& text) {
    QString out;
    out.reserve(text.size());
    int lines = 0;
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'\n' && c != u'\r')
            continue;
        out.append(text.constData() + start, i - start);
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
            ++i;
        ++lines;
        out.append(lines % kLinesPerParagraph == 0 ? QChar(u'\n') : QChar(QChar::LineSeparator));
        start = i + 1;
    }
    out.append(text.constData() + start, n - start);
    return out;
}

void setBold(QLabel* label, bool bold) {
    QFont font = label->font();
    font.setBold(bold);
    label->setFont(font);
}

bool isLeftClick(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const auto* widget = qobject_cast<QWidget*>(watched);
    return mouse->button() == Qt::LeftButton && widget &&
           widget->rect().contains(mouse->position().toPoint());
}

} // namespace

LinksWindow::LinksWindow(Environment& env, ProgramState& state, const MainWindowView& main, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      env_(env), state_(state), main_(main) {
    setWindowTitle(QStringLiteral("Полученные ссылки"));
    // A hidden links window must not keep the program alive once the main window is closed.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFixedSize(kClientWidth, kSingleOuterHeight - kTypicalFrameHeight);
}

void LinksWindow::setVisible(bool visible) {
    if (visible)
        ensureControls();
    else
        photos_.clear();
    QWidget::setVisible(visible);
}

void LinksWindow::ensureControls() {
    if (singlePanel_ != nullptr)
        return;

    // Single-photo panel: five labelled fields, the original first in the tab order.
    singlePanel_ = newPanel(this);
    const struct {
        QLineEdit** field;
        const char* caption;
    } fields[] = {{&pageField_, "Ссылка на изображение:"},
                  {&smallField_, "Маленький:"},
                  {&mediumField_, "Средний:"},
                  {&largeField_, "Большой:"},
                  {&originalField_, "Оригинал:"}};
    int y = 6;
    for (const auto& f : fields) {
        auto* label = new QLabel(QString::fromUtf8(f.caption), singlePanel_);
        label->setGeometry(kMargin, y, kFieldWidth, label->sizeHint().height());
        auto* edit = new QLineEdit(singlePanel_);
        edit->setGeometry(kMargin, y + 17, kFieldWidth, edit->sizeHint().height());
        *f.field = edit;
        y += 47;
    }

    // Codes panel: the kind chooser, the size labels, the codes beside their file names, and
    // the spoiler box.
    bbcodePanel_ = newPanel(this);
    codeKindBox_ = new QComboBox(bbcodePanel_);
    // In the order of CodeKind's values after Direct, which comes last here.
    codeKindBox_->addItems({QStringLiteral("BBCode"), QStringLiteral("HTML"), QStringLiteral("Markdown"),
                            QStringLiteral("Прямые ссылки")});
    codeKindBox_->setGeometry(kMargin, 3, 130, codeKindBox_->sizeHint().height());

    smallSizeLink_ = new QLabel(QStringLiteral("Маленький"), bbcodePanel_);
    mediumSizeLink_ = new QLabel(QStringLiteral("Средний"), bbcodePanel_);
    largeSizeLink_ = new QLabel(QStringLiteral("Большой"), bbcodePanel_);
    originalSizeLink_ = new QLabel(QStringLiteral("Оригинал"), bbcodePanel_);
    // Room for the bold weight, so the row does not shift when the marker moves.
    QFont boldFont = smallSizeLink_->font();
    boldFont.setBold(true);
    const QFontMetrics bold(boldFont);
    int x = codeKindBox_->x() + codeKindBox_->width() + 24;
    for (QLabel* label : {smallSizeLink_, mediumSizeLink_, largeSizeLink_, originalSizeLink_}) {
        const int w = bold.horizontalAdvance(label->text()) + 2;
        label->setGeometry(x, 7, w, label->sizeHint().height());
        label->setCursor(Qt::PointingHandCursor);
        x += w + 14;
    }
    setBold(mediumSizeLink_, true);

    std::tie(bbcodeNames_, bbcodeArea_) = newAreaWithNames(bbcodePanel_, 28);
    spoilerBox_ = new QCheckBox(QStringLiteral("Спойлер с названием альбома"), bbcodePanel_);
    auto* historyButton = new QPushButton(QStringLiteral("Мои загрузки"), bbcodePanel_);
    historyButton->setObjectName(QStringLiteral("historyButton"));
    const int historyWidth = historyButton->sizeHint().width();
    historyButton->setGeometry(kMargin + kFieldWidth - historyWidth, 28 + kAreaHeight + 2, historyWidth,
                               historyButton->sizeHint().height());
    connect(historyButton, &QPushButton::clicked, this, [this] {
        if (history_ != nullptr)
            guarded(env_, this, [this] { history_->open(); });
    });
    spoilerBox_->setGeometry(kMargin, 28 + kAreaHeight + 4, kFieldWidth - historyWidth - 8,
                             spoilerBox_->sizeHint().height());
    spoilerBox_->setChecked(isOn(readSetting(env_.programDir(), kSpoilerKey, QStringLiteral("false"))));
    connect(spoilerBox_, &QCheckBox::toggled, this, &LinksWindow::spoilerToggled);
    connect(codeKindBox_, &QComboBox::currentIndexChanged, this, [this] { chooseSize(size_); });

    // Direct-links panel.
    directPanel_ = newPanel(this);
    auto* directCaption = new QLabel(QStringLiteral("Прямые ссылки:"), directPanel_);
    directCaption->move(kMargin, 3);
    directCaption->resize(directCaption->sizeHint());
    std::tie(directNames_, directArea_) = newAreaWithNames(directPanel_, 21);
    countLabel_ = new QLabel(directPanel_);
    countLabel_->setGeometry(kMargin, 21 + kAreaHeight + 5, kFieldWidth, countLabel_->sizeHint().height());

    setTabOrder(originalField_, pageField_);
    setTabOrder(pageField_, smallField_);
    setTabOrder(smallField_, mediumField_);
    setTabOrder(mediumField_, largeField_);
    setTabOrder(largeField_, directArea_);
    setTabOrder(directArea_, codeKindBox_);
    setTabOrder(codeKindBox_, bbcodeArea_);
    setTabOrder(bbcodeArea_, spoilerBox_);
    setTabOrder(spoilerBox_, bbcodePanel_->findChild<QPushButton*>(QStringLiteral("historyButton")));

    directPanel_->hide();
    placePanels();

    // Names by role, for accessibility tools and tests.
    const std::pair<QObject*, const char*> named[] = {
        {singlePanel_, "singlePanel"},
        {pageField_, "pageField"},
        {smallField_, "smallField"},
        {mediumField_, "mediumField"},
        {largeField_, "largeField"},
        {originalField_, "originalField"},
        {bbcodePanel_, "bbcodePanel"},
        {codeKindBox_, "codeKindBox"},
        {bbcodeNames_, "bbcodeNames"},
        {spoilerBox_, "spoilerBox"},
        {directNames_, "directNames"},
        {smallSizeLink_, "smallSizeLink"},
        {mediumSizeLink_, "mediumSizeLink"},
        {largeSizeLink_, "largeSizeLink"},
        {originalSizeLink_, "originalSizeLink"},
        {bbcodeArea_, "bbcodeArea"},
        {directPanel_, "directPanel"},
        {directArea_, "directArea"},
        {countLabel_, "countLabel"},
    };
    for (const auto& [object, name] : named)
        object->setObjectName(QLatin1String(name));

    // Clicks and focus arrive through the filter, installed once every control exists.
    for (QWidget* w : std::initializer_list<QWidget*>{
             smallField_, mediumField_, largeField_, originalField_, pageField_, bbcodeArea_->viewport(),
             directArea_->viewport(), smallSizeLink_, mediumSizeLink_, largeSizeLink_, originalSizeLink_})
        w->installEventFilter(this);
}

void LinksWindow::layOut() {
    const bool single = photos_.size() < 2;
    singlePanel_->setVisible(single);
    directPanel_->setVisible(!single);
    setFixedSize(kClientWidth, (single ? kSingleOuterHeight : kListOuterHeight) - frameHeight());
    placePanels();
}

int LinksWindow::frameHeight() {
    if (const QWindow* w = windowHandle(); w && w->isExposed()) {
        frameKnown_ = true;
        frameHeight_ = w->frameMargins().top() + w->frameMargins().bottom();
    }
    return frameKnown_ ? frameHeight_ : kTypicalFrameHeight;
}

void LinksWindow::placePanels() {
    const int top = singlePanel_->isVisibleTo(this) ? kSinglePanelHeight : 0;
    const int bottom = directPanel_->isVisibleTo(this) ? kListPanelHeight : 0;
    singlePanel_->setGeometry(0, 0, kClientWidth, kSinglePanelHeight);
    directPanel_->setGeometry(0, height() - kListPanelHeight, kClientWidth, kListPanelHeight);
    bbcodePanel_->setGeometry(0, top, kClientWidth, height() - top - bottom);
}

void LinksWindow::showEvent(QShowEvent* event) {
    // A spontaneous show is the window coming back from minimized; only a real showing lays out.
    if (!event->spontaneous()) {
        guarded(env_, this, [this] {
            layOut();
            // The frame becomes known when the window system first exposes the window; the
            // size is corrected then.
            if (!frameKnown_)
                if (QWindow* w = windowHandle())
                    w->installEventFilter(this);
            if (!centred_) {
                centred_ = true;
                if (QScreen* s = screen())
                    move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));
            }
        });
    }
    QWidget::showEvent(event);
}

QLabel* LinksWindow::sizeLink(LinkSize size) const {
    switch (size) {
    case LinkSize::Small:
        return smallSizeLink_;
    case LinkSize::Large:
        return largeSizeLink_;
    case LinkSize::Original:
        return originalSizeLink_;
    case LinkSize::Medium:
        break;
    }
    return mediumSizeLink_;
}

CodeKind LinksWindow::codeKind() const {
    switch (codeKindBox_->currentIndex()) {
    case 1:
        return CodeKind::Html;
    case 2:
        return CodeKind::Markdown;
    case 3:
        return CodeKind::Direct;
    default:
        return CodeKind::BBCode;
    }
}

QString LinksWindow::spoilerTitle() const {
    return spoilerBox_->isChecked() ? main_.albumName() : QString();
}

void LinksWindow::buildLinkLists(LinkSize size) {
    ensureControls();
    size_ = size;
    for (LinkSize s : {LinkSize::Small, LinkSize::Medium, LinkSize::Large, LinkSize::Original})
        setBold(sizeLink(s), s == size);

    const QList<CodedPhoto> coded = codedPhotos(photos_, size);
    const CodeKind kind = codeKind();
    const QString title = spoilerTitle();
    bbcodeArea_->setPlainText(areaText(makeCodes(kind, coded, title)));
    bbcodeNames_->setPlainText(areaText(fileNameColumn(kind, coded, title)));
    directArea_->setPlainText(areaText(makeCodes(CodeKind::Direct, coded)));
    directNames_->setPlainText(areaText(fileNameColumn(CodeKind::Direct, coded, {})));

    const auto count =
        std::count_if(coded.cbegin(), coded.cend(), [](const CodedPhoto& p) { return !p.image.isEmpty(); });
    state_.linkCount = static_cast<int>(count);
    if (count > 0)
        countLabel_->setText(QStringLiteral("Количество: ") + QString::number(count));
    // Photos added while the window is open change its layout.
    if (isVisible())
        layOut();
}

void LinksWindow::chooseSize(LinkSize size) {
    guarded(env_, this, [this, size] { buildLinkLists(size); });
}

void LinksWindow::toggleSpoiler() {
    guarded(env_, this, [this] {
        ensureControls();
        spoilerBox_->toggle();
    });
}

void LinksWindow::spoilerToggled(bool on) {
    guarded(env_, this, [this, on] {
        // Rebuilt first: a settings file that cannot be written costs the user nothing shown.
        buildLinkLists(size_);
        writeSetting(env_.programDir(), kSpoilerKey, on ? QStringLiteral("true") : QStringLiteral("false"));
    });
}

void LinksWindow::copyField(QLineEdit* edit) {
    guarded(env_, this, [edit] {
        edit->selectAll();
        QGuiApplication::clipboard()->setText(edit->selectedText());
    });
}

void LinksWindow::copyArea(QPlainTextEdit* area) {
    guarded(env_, this, [area] {
        area->selectAll();
        // The area keeps paragraphs; the copied text has the CR LF line breaks it was built with.
        QString text = area->toPlainText();
        text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
        QGuiApplication::clipboard()->setText(text);
    });
}

// ---- What the upload run asks ----

void LinksWindow::startRun() {
    ensureControls();
    // A closed window's texts belong to the list that ended; an open one keeps showing them.
    if (!isVisible()) {
        photos_.clear();
        bbcodeArea_->clear();
        bbcodeNames_->clear();
        directArea_->clear();
        directNames_->clear();
    }
    runStart_ = photos_.size();
}

void LinksWindow::addPhoto(const QString& fileName, const PhotoLinks& links) {
    photos_.append({fileName, links});
}

QLineEdit* LinksWindow::field(LinkField f) const {
    switch (f) {
    case LinkField::Page:
        return pageField_;
    case LinkField::Small:
        return smallField_;
    case LinkField::Medium:
        return mediumField_;
    case LinkField::Large:
        return largeField_;
    case LinkField::Original:
        break;
    }
    return originalField_;
}

void LinksWindow::showLink(LinkField f, const QString& link) {
    ensureControls();
    field(f)->setText(link);
}

void LinksWindow::buildMediumLists() {
    chooseSize(LinkSize::Medium);
}

void LinksWindow::buildLists() {
    ensureControls();
    chooseSize(size_);
}

void LinksWindow::present() {
    show();
    raise();
    activateWindow();
}

QString LinksWindow::clipboardText() const {
    if (spoilerBox_ == nullptr)
        return {};
    const ClipboardChoice choice =
        clipboardChoiceOf(readSetting(env_.programDir(), kClipboardKey, QStringLiteral("original")));
    return clipboardTextOf(choice, photos_.mid(runStart_), codeKind(), size_, spoilerTitle());
}

QString LinksWindow::originalLink() const {
    // Until the controls exist, no link has been shown.
    return originalField_ != nullptr ? originalField_->text() : QString();
}

template <typename Handler>
bool LinksWindow::clickAfterDefault(QObject* watched, QEvent* event, Handler handler) {
    if (redelivering_ || !isLeftClick(watched, event))
        return false;
    // Let the control finish its own release handling (which may drop a selection) first.
    redelivering_ = true;
    QCoreApplication::sendEvent(watched, event);
    redelivering_ = false;
    handler();
    return true;
}

bool LinksWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        guarded(env_, this, [this] { layOut(); });
        return false;
    }
    if (event->type() == QEvent::FocusIn) {
        if (auto* edit = qobject_cast<QLineEdit*>(watched)) {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                reason == Qt::ActiveWindowFocusReason)
                edit->selectAll();
        }
        return false;
    }
    for (QLineEdit* edit : {smallField_, mediumField_, largeField_, originalField_, pageField_}) {
        if (watched == edit)
            return clickAfterDefault(watched, event, [this, edit] { copyField(edit); });
    }
    for (QPlainTextEdit* area : {bbcodeArea_, directArea_}) {
        if (watched == area->viewport())
            return clickAfterDefault(watched, event, [this, area] { copyArea(area); });
    }
    if (isLeftClick(watched, event)) {
        if (watched == smallSizeLink_)
            chooseSize(LinkSize::Small);
        else if (watched == mediumSizeLink_)
            chooseSize(LinkSize::Medium);
        else if (watched == largeSizeLink_)
            chooseSize(LinkSize::Large);
        else if (watched == originalSizeLink_)
            chooseSize(LinkSize::Original);
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace kvorbel
