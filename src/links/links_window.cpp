#include "links/links_window.h"

#include "app/environment.h"
#include "app/error_guard.h"
#include "app/forms.h"
#include "app/main_window.h"
#include "app/program_state.h"
#include "links/link_lists.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShowEvent>

namespace kvorbel {

namespace {

constexpr int kMargin = 13;
constexpr int kFieldWidth = 537;
constexpr int kAreaHeight = 89;
constexpr int kSinglePanelHeight = 245;
constexpr int kListPanelHeight = 138;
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
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setTabChangesFocus(true);
    return area;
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

TForm3::TForm3(Environment& env, ProgramState& state, Forms& forms, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      env_(env), state_(state), forms_(forms) {
    forms_.Form3 = this;
    setWindowTitle(QStringLiteral("Полученные ссылки"));
    // A hidden links window must not keep the program alive once the main window is closed.
    setAttribute(Qt::WA_QuitOnClose, false);

    // Single-photo panel: five labelled fields, the original first in the tab order.
    Panel1 = newPanel(this);
    const struct {
        QLineEdit** field;
        const char* caption;
    } fields[] = {{&Edit5, "Ссылка на изображение:"},
                  {&Edit1, "Маленький:"},
                  {&Edit2, "Средний:"},
                  {&Edit3, "Большой:"},
                  {&Edit4, "Оригинал:"}};
    int y = 6;
    for (const auto& f : fields) {
        auto* label = new QLabel(QString::fromUtf8(f.caption), Panel1);
        label->setGeometry(kMargin, y, kFieldWidth, label->sizeHint().height());
        auto* edit = new QLineEdit(Panel1);
        edit->setGeometry(kMargin, y + 17, kFieldWidth, edit->sizeHint().height());
        *f.field = edit;
        y += 47;
    }

    // BBCode panel: caption with the spoiler menu, size labels, the BBCode area.
    Panel3 = newPanel(this);
    Label4 = new QLabel(QStringLiteral("Для форума (BBCode):"), Panel3);
    Label4->move(kMargin, 7);
    Label4->resize(Label4->sizeHint());
    PopupMenu1 = new QMenu(this);
    spoiler1 = PopupMenu1->addAction(QStringLiteral("Добавить тэг [spoiler]"));
    spoiler1->setCheckable(true);
    spoiler1->setChecked(false);
    Label4->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Label4, &QLabel::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(Label4->mapToGlobal(pos)); });
    // A checkable action has already flipped its tick when it reports the trigger; the click
    // handler flips it itself, so undo the automatic flip first.
    connect(spoiler1, &QAction::triggered, this, [this] {
        spoiler1->setChecked(!spoiler1->isChecked());
        spoiler1Click();
    });

    Label5 = new QLabel(QStringLiteral("Маленький"), Panel3);
    Label6 = new QLabel(QStringLiteral("Средний"), Panel3);
    Label7 = new QLabel(QStringLiteral("Большой"), Panel3);
    Label10 = new QLabel(QStringLiteral("Оригинал"), Panel3);
    // Room for the bold weight, so the row does not shift when the marker moves.
    QFont boldFont = Label5->font();
    boldFont.setBold(true);
    const QFontMetrics bold(boldFont);
    int x = Label4->x() + Label4->width() + 24;
    for (QLabel* label : {Label5, Label6, Label7, Label10}) {
        const int w = bold.horizontalAdvance(label->text()) + 2;
        label->setGeometry(x, Label4->y(), w, Label4->height());
        label->setCursor(Qt::PointingHandCursor);
        x += w + 14;
    }
    setBold(Label6, true);

    Memo1 = newArea(Panel3);
    Memo1->setGeometry(kMargin, 28, kFieldWidth, kAreaHeight);

    // Direct-links panel.
    Panel2 = newPanel(this);
    auto* directCaption = new QLabel(QStringLiteral("Прямые ссылки:"), Panel2);
    directCaption->move(kMargin, 3);
    directCaption->resize(directCaption->sizeHint());
    Memo2 = newArea(Panel2);
    Memo2->setGeometry(kMargin, 21, kFieldWidth, kAreaHeight);
    Label12 = new QLabel(Panel2);
    Label12->setGeometry(kMargin, 21 + kAreaHeight + 5, kFieldWidth, Label12->sizeHint().height());

    setTabOrder(Edit4, Edit5);
    setTabOrder(Edit5, Edit1);
    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Edit3);
    setTabOrder(Edit3, Memo2);
    setTabOrder(Memo2, Memo1);

    setFixedSize(kClientWidth, kSingleClientHeight);
    Panel2->hide();
    placePanels();

    // Clicks and focus arrive through the filter, installed once every control exists.
    for (QWidget* w : std::initializer_list<QWidget*>{Edit1, Edit2, Edit3, Edit4, Edit5, Memo1->viewport(),
                                                      Label5, Label6, Label7, Label10})
        w->installEventFilter(this);
}

void TForm3::FormShow() {
    const qsizetype n = forms_.Form1 ? forms_.Form1->Files.size() : 0;
    const bool single = n < 2;
    Panel1->setVisible(single);
    Panel2->setVisible(!single);
    setFixedSize(kClientWidth, single ? kSingleClientHeight : kListClientHeight);
    placePanels();
}

void TForm3::placePanels() {
    const int top = Panel1->isVisibleTo(this) ? kSinglePanelHeight : 0;
    const int bottom = Panel2->isVisibleTo(this) ? kListPanelHeight : 0;
    Panel1->setGeometry(0, 0, kClientWidth, kSinglePanelHeight);
    Panel2->setGeometry(0, height() - kListPanelHeight, kClientWidth, kListPanelHeight);
    Panel3->setGeometry(0, top, kClientWidth, height() - top - bottom);
}

void TForm3::showEvent(QShowEvent* event) {
    // A spontaneous show is the window coming back from minimized; only a real showing lays out.
    if (!event->spontaneous()) {
        guarded(env_, this, [this] {
            FormShow();
            if (!centred_) {
                centred_ = true;
                if (QScreen* s = screen())
                    move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));
            }
        });
    }
    QWidget::showEvent(event);
}

const LinkTable& TForm3::sizeTable(LinkSize size) const {
    switch (size) {
    case LinkSize::Small:
        return state_.SmallLinks;
    case LinkSize::Large:
        return state_.LargeLinks;
    case LinkSize::Original:
        return state_.OriginalLinks;
    case LinkSize::Medium:
        break;
    }
    return state_.MediumLinks;
}

QLabel* TForm3::sizeLabel(LinkSize size) const {
    switch (size) {
    case LinkSize::Small:
        return Label5;
    case LinkSize::Large:
        return Label7;
    case LinkSize::Original:
        return Label10;
    case LinkSize::Medium:
        break;
    }
    return Label6;
}

void TForm3::BuildLinkLists(LinkSize size) {
    for (LinkSize s : {LinkSize::Small, LinkSize::Medium, LinkSize::Large, LinkSize::Original})
        setBold(sizeLabel(s), s == size);

    const TForm1* main = forms_.Form1;
    const qsizetype n = main ? main->Files.size() : 0;
    const QString album = main ? main->Edit2->currentText() : QString();
    // The run's cursor LinkIndex stays untouched: the builder walks the tables on its own.
    const LinkLists lists = makeLinkLists(sizeTable(size), state_.PageLinks,
                                          static_cast<int>(std::min<qsizetype>(n, LinkTable::kCapacity)),
                                          album, spoiler1->isChecked());
    Memo1->setPlainText(areaText(lists.bbcode));
    state_.LinkCount = lists.count;
    if (lists.count > 0)
        Label12->setText(QStringLiteral("Количество: ") + QString::number(lists.count));
    Memo2->setPlainText(areaText(lists.direct));
}

void TForm3::Label5Click() {
    guarded(env_, this, [this] { BuildLinkLists(LinkSize::Small); });
}

void TForm3::Label6Click() {
    guarded(env_, this, [this] { BuildLinkLists(LinkSize::Medium); });
}

void TForm3::Label7Click() {
    guarded(env_, this, [this] { BuildLinkLists(LinkSize::Large); });
}

void TForm3::Label10Click() {
    guarded(env_, this, [this] { BuildLinkLists(LinkSize::Original); });
}

void TForm3::spoiler1Click() {
    guarded(env_, this, [this] {
        spoiler1->setChecked(!spoiler1->isChecked());
        Label6Click();
    });
}

void TForm3::copyWhole(QLineEdit* edit) {
    edit->selectAll();
    QGuiApplication::clipboard()->setText(edit->selectedText());
}

void TForm3::Edit1Click() {
    guarded(env_, this, [this] { copyWhole(Edit1); });
}

void TForm3::Edit2Click() {
    guarded(env_, this, [this] { copyWhole(Edit2); });
}

void TForm3::Edit3Click() {
    guarded(env_, this, [this] { copyWhole(Edit3); });
}

void TForm3::Edit4Click() {
    guarded(env_, this, [this] { copyWhole(Edit4); });
}

void TForm3::Edit5Click() {
    guarded(env_, this, [this] { copyWhole(Edit5); });
}

void TForm3::Memo1Click() {
    guarded(env_, this, [this] {
        Memo1->selectAll();
        // The area keeps paragraphs; the copied text has the CR LF line breaks it was built with.
        QString text = Memo1->toPlainText();
        text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
        QGuiApplication::clipboard()->setText(text);
    });
}

bool TForm3::clickAfterDefault(QObject* watched, QEvent* event, void (TForm3::*handler)()) {
    if (redelivering_ || !isLeftClick(watched, event))
        return false;
    // Let the control finish its own release handling (which may drop a selection) first.
    redelivering_ = true;
    QCoreApplication::sendEvent(watched, event);
    redelivering_ = false;
    (this->*handler)();
    return true;
}

bool TForm3::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        if (auto* edit = qobject_cast<QLineEdit*>(watched)) {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                reason == Qt::ActiveWindowFocusReason)
                edit->selectAll();
        }
        return false;
    }
    if (watched == Edit1)
        return clickAfterDefault(watched, event, &TForm3::Edit1Click);
    if (watched == Edit2)
        return clickAfterDefault(watched, event, &TForm3::Edit2Click);
    if (watched == Edit3)
        return clickAfterDefault(watched, event, &TForm3::Edit3Click);
    if (watched == Edit4)
        return clickAfterDefault(watched, event, &TForm3::Edit4Click);
    if (watched == Edit5)
        return clickAfterDefault(watched, event, &TForm3::Edit5Click);
    if (watched == Memo1->viewport())
        return clickAfterDefault(watched, event, &TForm3::Memo1Click);
    if (isLeftClick(watched, event)) {
        if (watched == Label5)
            Label5Click();
        else if (watched == Label6)
            Label6Click();
        else if (watched == Label7)
            Label7Click();
        else if (watched == Label10)
            Label10Click();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace kvorbel
