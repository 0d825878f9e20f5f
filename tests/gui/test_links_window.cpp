/*
 * Tests the links window against a real main window, with photos handed to it directly instead of
 * being uploaded. Small builders make predictable addresses and codes for photo k, so a test can
 * spell out the exact text it expects. The usual path is to start a run, add photos, build the
 * lists in one size, then compare the text areas, the counter, the layout and the clipboard. Line
 * breaks need care throughout: the text areas report LF, while the clipboard must carry CR LF.
 */
#include "app/main_window.h"
#include "core/program_state.h"
#include "core/settings_store.h"
#include "links/links_window.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "window_controls.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QtTest>

#include <memory>

using kvorbel::test::ui;

using namespace kvorbel;

namespace {

// The number alone tells pages apart, so a code built with the wrong photo's page shows up as a
// mismatch.
QString page(int k) {
    return QStringLiteral("http://127.0.0.1:8765/users/alice/view/%1/").arg(k);
}
// A rendition's href as the entry gives it, and its link as the program hands it out.
QString href(int k, const QString& size) {
    // The photo number is padded with zeros to six digits: href(7, "S") ends in 000007/S, with no
    // file extension.
    return QStringLiteral("http://127.0.0.1:8765/get/alice/%1/%2").arg(k, 6, 10, QLatin1Char('0')).arg(size);
}
// The program adds the extension to the entry's href, so href(7, "S") ending in 000007/S becomes a
// link ending in 000007/S.jpg. Expected texts use this form; the input given to the window uses
// href().
QString link(int k, const QString& size) {
    return href(k, size) + QStringLiteral(".jpg");
}
// The Cyrillic letters and the space make each ordinary name a check that file names pass through
// unchanged.
QString fileName(int k) {
    return QStringLiteral("фото %1.jpg").arg(k);
}
// The links of photo k: its page and the four renditions the program offers, named S, M, L
// and orig in their hrefs.
PhotoLinks photoLinks(int k) {
    // The rendition names differ from the last part of the href in two places: XXS goes with S and
    // XL with L. Taking one for the other would therefore give a visibly wrong link.
    return {page(k),
            QStringLiteral("http://127.0.0.1:8765/edit/%1").arg(k),
            {{QStringLiteral("XXS"), href(k, "S")},
             {QStringLiteral("M"), href(k, "M")},
             {QStringLiteral("XL"), href(k, "L")},
             {QStringLiteral("orig"), href(k, "orig")}}};
}
// One photo's BBCode: the image wrapped in a link to its page. The two line breaks at the end
// leave a blank line after every entry, the last one too, so entries can simply be joined to get
// the expected text of a list.
QString bbEntry(int k, const QString& size) {
    return QStringLiteral("[url=") + page(k) + QStringLiteral("][img]") + link(k, size) +
           QStringLiteral("[/img][/url]\r\n\r\n");
}
// A text area keeps paragraphs; its plain text joins them with LF.
QString lf(QString crlf) {
    // Expected texts are written with CR LF, as the clipboard must hold them, and pass through
    // here only for comparison with toPlainText().
    return crlf.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

} // namespace

// Each test gets a fresh environment, state and pair of windows. A function whose name ends in
// _data supplies the rows for the test of the same name, and QtTest runs init() and cleanup()
// around every row, so no row sees photos or settings left by another.
class TestLinksWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnvironment> te;
    // The order of these members matters: the main window is built from the environment and the
    // state, and the links window from all three. Members are destroyed in reverse order, so the
    // windows go before what they were given.
    std::unique_ptr<ProgramState> state;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<LinksWindow> links;

    // A run that the service accepted photos first..last of, from a selection of `files`
    // files; the selection has no say in what the window shows.
    void run(int first, int last, int files) {
        // Starting the run comes before its photos, because the window tells this run's photos
        // from earlier ones. With last below first, as in run(2, 1, 2), the loop adds nothing and
        // the result is a run in which no photo was accepted. The lists are not built here; tests
        // ask for that themselves.
        links->startRun();
        for (int k = first; k <= last; ++k)
            links->addPhoto(fileName(k), photoLinks(k));
        select(files);
    }
    void upload(int count, int files) { run(1, count, files); }
    void select(int files) {
        // Paths count from 1, and zero files gives an empty selection. They deliberately have
        // nothing in common with the names from fileName().
        QStringList selection;
        for (int i = 0; i < files; ++i)
            selection << QStringLiteral("/photos/%1.jpg").arg(i + 1);
        main->setSelection(selection);
    }

    // Clicks the BBCode area as the user does, in the shown window.
    void clickBbcodeArea() {
        // The window must be exposed before the click, since mouse events go to a shown widget.
        // The viewport is the target because it, not the surrounding scroll area, receives the
        // clicks; with no position given, the click lands in its centre.
        links->show();
        QVERIFY(QTest::qWaitForWindowExposed(links.get()));
        QTest::mouseClick(ui(*links).bbcodeArea->viewport(), Qt::LeftButton);
    }

    // Call this only once the window has been shown: windowHandle() is null until the native
    // window exists, and the margins are known only after the window system has drawn the frame.
    int frameHeight() const {
        const QMargins frame = links->windowHandle()->frameMargins();
        return frame.top() + frame.bottom();
    }

    // The order is small, medium, large, original, the same as the row indexes in
    // sizeClicks_data(). Exactly one mark is expected to be true at a time.
    QList<bool> boldMarks() const {
        return {ui(*links).smallSizeLink->font().bold(), ui(*links).mediumSizeLink->font().bold(),
                ui(*links).largeSizeLink->font().bold(), ui(*links).originalSizeLink->font().bold()};
    }

private Q_SLOTS:
    // The album name typed here is the one the spoiler tests expect in the opening tag.
    void init() {
        te = std::make_unique<test::TestEnvironment>();
        state = std::make_unique<ProgramState>();
        main = std::make_unique<MainWindow>(te->env, *state);
        links = std::make_unique<LinksWindow>(te->env, *state, *main);
        ui(*main).albumBox->setEditText(QStringLiteral("С компа"));
    }
    void cleanup() {
        // The links window goes first because it was built from the main window. The recorded
        // errors are read after both are gone, so an error raised during their destruction fails
        // the test as well.
        links.reset();
        main.reset();
        QVERIFY2(te->dialogs.errors().isEmpty(), "no handler may raise an error");
    }

    void startState() {
        QCOMPARE(links->windowTitle(), QStringLiteral("Полученные ссылки"));
        QCOMPARE(links->width(), 564);
        QVERIFY(!ui(*links).spoilerBox->isChecked());
        QCOMPARE(ui(*links).spoilerBox->text(), QStringLiteral("Спойлер с названием альбома"));
        QCOMPARE(ui(*links).codeKindBox->currentText(), QStringLiteral("BBCode"));
        // The four kinds are BBCode, HTML, Markdown and direct links, at indexes 0 to 3, as
        // codesWithNames_data() uses them.
        QCOMPARE(ui(*links).codeKindBox->count(), 4);
        QCOMPARE(boldMarks(), (QList<bool>{false, true, false, false}));
        QVERIFY(ui(*links).countLabel->text().isEmpty());
        QVERIFY(!(links->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(links->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(links->windowFlags() & Qt::WindowCloseButtonHint);
        // Equal minimum and maximum sizes mean that the user cannot resize the window.
        QCOMPARE(links->minimumSize(), links->maximumSize());
    }

    // The controls are built at the window's first use, whichever use that is; until then the
    // window has its title and size but no controls, and no link to give.
    void firstUseBuildsTheControls_data() {
        QTest::addColumn<int>("use");
        QTest::newRow("showing") << 0;
        QTest::newRow("a run starts") << 1;
        QTest::newRow("the run shows a link") << 2;
        QTest::newRow("the run builds the medium lists") << 3;
        QTest::newRow("spoiler toggled") << 4;
    }
    void firstUseBuildsTheControls() {
        QFETCH(int, use);
        QVERIFY(links->findChildren<QWidget*>().isEmpty());
        // Asking for the link must answer with an empty string and must not itself build the
        // controls, hence the same check on both sides of the call.
        QCOMPARE(links->originalLink(), QString());
        QVERIFY(links->findChildren<QWidget*>().isEmpty());
        // No frame has been drawn yet, so its height can't be measured and a typical value is
        // subtracted from the outer height of 439 instead.
        QCOMPARE(links->size(), QSize(564, 439 - LinksWindow::kTypicalFrameHeight));
        upload(1, 1);
        switch (use) {
        case 0:
            links->show();
            QVERIFY(QTest::qWaitForWindowExposed(links.get()));
            QVERIFY(ui(*links).singlePanel->isVisible());
            break;
        case 1:
            links->startRun();
            break;
        case 2:
            // The link shown in the field must be readable again through originalLink(), the call
            // that returned an empty string before the controls existed.
            links->showLink(LinkField::Original, link(1, "orig"));
            QCOMPARE(links->originalLink(), link(1, "orig"));
            break;
        case 3:
            links->buildMediumLists();
            QCOMPARE(ui(*links).bbcodeArea->toPlainText(), lf(bbEntry(1, "M")));
            break;
        case 4:
            links->toggleSpoiler();
            QVERIFY(ui(*links).spoilerBox->isChecked());
            break;
        }
        // The five line edits are the four sizes and the page. The search covers all descendants,
        // so building the controls twice would give a higher count.
        QCOMPARE(links->findChildren<QLineEdit*>().size(), 5);
        QCOMPARE(boldMarks(), (QList<bool>{false, true, false, false}));
    }

    void layout_data() {
        // The outer height includes the window frame. It depends only on whether there are at
        // least two photos: none and one share 439, while 2 and 500 share 314.
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("single");
        QTest::addColumn<int>("outer");
        QTest::newRow("no photos") << 0 << true << 439;
        QTest::newRow("one photo") << 1 << true << 439;
        QTest::newRow("two photos") << 2 << false << 314;
        QTest::newRow("many photos") << 500 << false << 314;
    }
    void layout() {
        QFETCH(int, files);
        QFETCH(bool, single);
        QFETCH(int, outer);
        // The selection says the opposite: the photos in the window decide.
        upload(files, files < 2 ? 5 : 1);
        links->show();
        QVERIFY(QTest::qWaitForWindowExposed(links.get()));
        // The outer height holds with the frame the window system really draws.
        const int height = outer - frameHeight();
        // The two panels exclude each other: single fields for up to one photo, the list of direct
        // links for more.
        QCOMPARE(ui(*links).singlePanel->isVisible(), single);
        QCOMPARE(ui(*links).directPanel->isVisible(), !single);
        QCOMPARE(links->height(), height);
        QCOMPARE(links->width(), 564);
        QCOMPARE(links->minimumHeight(), height);
        QCOMPARE(links->maximumHeight(), height);
        // The BBCode panel fills what the visible panel leaves.
        const QRect bbcode = ui(*links).bbcodePanel->geometry();
        // QRect::bottom() is top plus height minus 1, hence the final -1. With a frame of 30, one
        // photo gives a height of 409 and a BBCode panel from 245 to 408. Two photos give 284, the
        // BBCode panel from 0 to 145 and the direct panel from 146 to 283.
        QCOMPARE(bbcode.top(), single ? 245 : 0);
        QCOMPARE(bbcode.bottom(), single ? height - 1 : height - 138 - 1);
        QVERIFY(ui(*links).bbcodePanel->rect().contains(ui(*links).bbcodeArea->geometry()));
        if (single) {
            QCOMPARE(ui(*links).singlePanel->geometry(), QRect(0, 0, 564, 245));
            QVERIFY(ui(*links).singlePanel->rect().contains(ui(*links).originalField->geometry()));
        } else {
            QCOMPARE(ui(*links).directPanel->geometry(), QRect(0, height - 138, 564, 138));
            QVERIFY(ui(*links).directPanel->rect().contains(ui(*links).countLabel->geometry()));
        }
        // A build for that selection works whatever its size.
        links->buildMediumLists();
    }

    // Every showing lays the window out again for the current selection.
    // Every showing lays the window out again for the photos in it; closing the window ends
    // its list.
    void relayoutOnEveryShowing() {
        upload(1, 1);
        links->show();
        QVERIFY(QTest::qWaitForWindowExposed(links.get()));
        QCOMPARE(links->height(), 439 - frameHeight());
        links->close();
        QVERIFY(links->isHidden());
        upload(3, 3);
        links->show();
        QCOMPARE(links->height(), 314 - frameHeight());
        QVERIFY(!ui(*links).singlePanel->isVisible());
        links->hide();
        // One photo again, with three files selected. Had the three photos of the hidden window
        // been carried over, there would be four and the list layout would remain.
        upload(1, 3);
        links->show();
        QCOMPARE(links->height(), 439 - frameHeight());
        QVERIFY(ui(*links).singlePanel->isVisible());
        QVERIFY(!ui(*links).directPanel->isVisible());
    }

    void onePhoto() {
        upload(1, 1);
        // The cursor belongs to the run. It is set to a known value here so that the check at the
        // end can show the build left it alone.
        state->linkIndex = 1;
        links->buildMediumLists();
        const QString bbcode = bbEntry(1, "M");
        QCOMPARE(ui(*links).bbcodeArea->toPlainText(), lf(bbcode));
        // Every direct link ends with a line break, the last one included, so even a single link
        // is followed by one.
        QCOMPARE(ui(*links).directArea->toPlainText(), lf(link(1, "M") + QStringLiteral("\r\n")));
        QCOMPARE(state->linkCount, 1);
        QCOMPARE(ui(*links).countLabel->text(), QStringLiteral("Количество: 1"));
        QCOMPARE(state->linkIndex, 1);
        // The copy of the area carries the line breaks the lists were built with.
        clickBbcodeArea();
        QCOMPARE(QGuiApplication::clipboard()->text(), bbcode);
    }

    void threePhotosWithSpoiler() {
        upload(3, 3);
        // No list has been built before this: the toggle does it, in medium, the size marked from
        // the start. One pair of tags wraps the whole list, not each photo, and each tag stands on
        // a line of its own.
        links->toggleSpoiler();
        QVERIFY(ui(*links).spoilerBox->isChecked());
        const QString bbcode = QStringLiteral("[spoiler=\"С компа\"]\r\n") + bbEntry(1, "M") +
                               bbEntry(2, "M") + bbEntry(3, "M") + QStringLiteral("[/spoiler]\r\n");
        QCOMPARE(ui(*links).bbcodeArea->toPlainText(), lf(bbcode));
        QCOMPARE(ui(*links).directArea->toPlainText(),
                 link(1, "M") + '\n' + link(2, "M") + '\n' + link(3, "M") + '\n');
        QCOMPARE(ui(*links).countLabel->text(), QStringLiteral("Количество: 3"));
        QCOMPARE(state->linkCount, 3);
        clickBbcodeArea();
        QCOMPARE(QGuiApplication::clipboard()->text(), bbcode);
    }

    void sizeClicks_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("size");
        QTest::newRow("small") << 0 << "S";
        QTest::newRow("medium") << 1 << "M";
        QTest::newRow("large") << 2 << "L";
        QTest::newRow("original") << 3 << "orig";
    }
    void sizeClicks() {
        QFETCH(int, index);
        QFETCH(QString, size);
        upload(2, 2);
        links->show();
        QVERIFY(QTest::qWaitForWindowExposed(links.get()));
        // Start from another size so that every click moves the marker.
        if (index == 1)
            links->buildLinkLists(LinkSize::Large);
        // Same order as boldMarks(), so one index picks the label to click and the mark expected
        // afterwards.
        QLabel* labels[] = {ui(*links).smallSizeLink, ui(*links).mediumSizeLink, ui(*links).largeSizeLink,
                            ui(*links).originalSizeLink};
        // Taken while the label is not the marked one, so the comparison after the click covers
        // the change to bold.
        const QFont before = labels[index]->font();
        QTest::mouseClick(labels[index], Qt::LeftButton);
        QList<bool> expected{false, false, false, false};
        expected[index] = true;
        QCOMPARE(boldMarks(), expected);
        // Only the weight changes.
        QCOMPARE(labels[index]->font().family(), before.family());
        QCOMPARE(labels[index]->font().pointSizeF(), before.pointSizeF());
        QCOMPARE(ui(*links).directArea->toPlainText(), link(1, size) + '\n' + link(2, size) + '\n');
        QCOMPARE(ui(*links).bbcodeArea->toPlainText(), lf(bbEntry(1, size) + bbEntry(2, size)));
    }

    // The spoiler box rebuilds the codes in the size shown, from a click and through its
    // handler.
    void spoilerToggleKeepsSize() {
        upload(2, 2);
        links->show();
        QVERIFY(QTest::qWaitForWindowExposed(links.get()));
        links->buildLinkLists(LinkSize::Large);
        QCOMPARE(boldMarks(), (QList<bool>{false, false, true, false}));
        // The point near the left edge aims at the tick box itself instead of the widget's centre,
        // where the click would go by default.
        QTest::mouseClick(ui(*links).spoilerBox, Qt::LeftButton, {},
                          QPoint(6, ui(*links).spoilerBox->height() / 2));
        QVERIFY(ui(*links).spoilerBox->isChecked());
        QCOMPARE(boldMarks(), (QList<bool>{false, false, true, false}));
        QCOMPARE(ui(*links).bbcodeArea->toPlainText(),
                 lf(QStringLiteral("[spoiler=\"С компа\"]\r\n") + bbEntry(1, "L") + bbEntry(2, "L") +
                    QStringLiteral("[/spoiler]\r\n")));

        // The second half goes the other way: the box is ticked, the size is now small, and the
        // handler is called directly. Unticking must remove the tags and still keep the small
        // size.
        links->buildLinkLists(LinkSize::Small);
        links->toggleSpoiler();
        QVERIFY(!ui(*links).spoilerBox->isChecked());
        QCOMPARE(boldMarks(), (QList<bool>{true, false, false, false}));
        QCOMPARE(ui(*links).bbcodeArea->toPlainText(), lf(bbEntry(1, "S") + bbEntry(2, "S")));
    }

    // The spoiler box is remembered in config.ini: a window made afresh, as at the next start,
    // has it ticked and wraps the codes.
    void spoilerRememberedAcrossStart() {
        // The fallback value comes back, which proves that the setting is not in the file until
        // the box is first toggled.
        QCOMPARE(readSetting(te->env.programDir(), QStringLiteral("Spoiler"), QStringLiteral("absent")),
                 QStringLiteral("absent"));
        links->toggleSpoiler();
        QCOMPARE(readSetting(te->env.programDir(), QStringLiteral("Spoiler"), QString()),
                 QStringLiteral("true"));
        // The new window is constructed before the assignment destroys the old one, so the setting
        // has to be in the file from the toggle on, not written when the window goes away.
        links = std::make_unique<LinksWindow>(te->env, *state, *main);
        upload(1, 1);
        links->buildMediumLists();
        QVERIFY(ui(*links).spoilerBox->isChecked());
        QCOMPARE(ui(*links).bbcodeArea->toPlainText(),
                 lf(QStringLiteral("[spoiler=\"С компа\"]\r\n") + bbEntry(1, "M") +
                    QStringLiteral("[/spoiler]\r\n")));
        links->toggleSpoiler();
        QCOMPARE(readSetting(te->env.programDir(), QStringLiteral("Spoiler"), QString()),
                 QStringLiteral("false"));
        links = std::make_unique<LinksWindow>(te->env, *state, *main);
        // Builds the controls without showing the window or building a list, which is enough to
        // see the remembered state of the box.
        links->ensureControls();
        QVERIFY(!ui(*links).spoilerBox->isChecked());
    }

    void counterKeepsCaptionWhenNothingWritten() {
        upload(2, 2);
        links->buildMediumLists();
        QCOMPARE(ui(*links).countLabel->text(), QStringLiteral("Количество: 2"));
        // The window was closed, and the next run's photo came back without renditions.
        links->hide();
        links->startRun();
        // This photo has a page but no edit link and no renditions, so no size yields a code for
        // it.
        links->addPhoto(fileName(3), {page(3), {}, {}});
        links->buildMediumLists();
        QVERIFY(ui(*links).bbcodeArea->toPlainText().isEmpty());
        QVERIFY(ui(*links).directArea->toPlainText().isEmpty());
        QCOMPARE(state->linkCount, 0);
        // The caption and the count part ways here: linkCount drops to 0, while the label still
        // shows the 2 of the previous build.
        QCOMPARE(ui(*links).countLabel->text(), QStringLiteral("Количество: 2"));
        // Nothing to wrap: the spoiler adds no empty tag.
        links->toggleSpoiler();
        QVERIFY(ui(*links).bbcodeArea->toPlainText().isEmpty());
        QCOMPARE(state->linkCount, 0);
    }

    // The build shows the window's photos whatever the selection, and never moves the run's cursor.
    void selectionDoesNotLimitBuild() {
        upload(3, 3);
        // The cursor stands at the end of the run and the selection holds one file. If either one
        // steered the build, fewer than three links would come out.
        state->linkIndex = 3;
        select(1);
        links->buildMediumLists();
        QCOMPARE(ui(*links).directArea->toPlainText(),
                 link(1, "M") + '\n' + link(2, "M") + '\n' + link(3, "M") + '\n');
        QCOMPARE(state->linkCount, 3);
        QCOMPARE(state->linkIndex, 3);
    }

    // A run that starts while the window is open adds to its photos; closing the window ends
    // the list, and the next run starts a new one.
    void accumulatesUntilClosed() {
        upload(1, 1);
        links->buildMediumLists();
        links->present();
        QVERIFY(QTest::qWaitForWindowExposed(links.get()));
        QCOMPARE(links->height(), 439 - frameHeight());
        // The window is still open, so photos 2 and 3 join photo 1 and the lists keep the order of
        // arrival.
        run(2, 3, 2);
        links->buildMediumLists();
        QCOMPARE(links->photos().size(), 3);
        QCOMPARE(ui(*links).bbcodeArea->toPlainText(),
                 lf(bbEntry(1, "M") + bbEntry(2, "M") + bbEntry(3, "M")));
        QCOMPARE(ui(*links).countLabel->text(), QStringLiteral("Количество: 3"));
        // Photos added while the window is open change its layout.
        QCOMPARE(links->height(), 314 - frameHeight());
        QVERIFY(ui(*links).directPanel->isVisible());

        links->close();
        // Closing empties the list at once, without waiting for the next run to start.
        QVERIFY(links->photos().isEmpty());
        run(4, 4, 1);
        links->buildMediumLists();
        QCOMPARE(links->photos().size(), 1);
        QCOMPARE(ui(*links).bbcodeArea->toPlainText(), lf(bbEntry(4, "M")));
    }

    // Each kind of code, with the file names beside it: the names stand level with their
    // codes, and a click copies exactly the codes.
    void codesWithNames_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("codes");
        QTest::addColumn<QString>("names");
        const QString n1 = fileName(1);
        // This name holds characters with a meaning in HTML or Markdown. HTML replaces the quote
        // and the angle brackets with entities; Markdown puts a backslash before angle and square
        // brackets and leaves the quote and the round bracket. The name column shows the name
        // unescaped.
        const QString n2 = QStringLiteral("a\"b</a>[x]).jpg");
        // BBCode entries end with a blank line, so each name needs one too to stay level with its
        // code. The other kinds take one line per photo.
        QTest::newRow("bbcode") << 0 << bbEntry(1, "L") + bbEntry(2, "L")
                                << n1 + "\r\n\r\n" + n2 + "\r\n\r\n";
        QTest::newRow("html") << 1
                              << "<a href=\"" + page(1) + "\"><img src=\"" + link(1, "L") + "\" alt=\"" + n1 +
                                     "\"></a>\r\n" + "<a href=\"" + page(2) + "\"><img src=\"" +
                                     link(2, "L") + "\" alt=\"a&quot;b&lt;/a&gt;[x]).jpg\"></a>\r\n"
                              << n1 + "\r\n" + n2 + "\r\n";
        QTest::newRow("markdown") << 2
                                  << "[![" + n1 + "](" + link(1, "L") + ")](" + page(1) + ")\r\n" +
                                         "[![a\"b\\</a\\>\\[x\\]).jpg](" + link(2, "L") + ")](" + page(2) +
                                         ")\r\n"
                                  << n1 + "\r\n" + n2 + "\r\n";
        QTest::newRow("direct") << 3 << link(1, "L") + "\r\n" + link(2, "L") + "\r\n"
                                << n1 + "\r\n" + n2 + "\r\n";
    }
    void codesWithNames() {
        QFETCH(int, kind);
        QFETCH(QString, codes);
        QFETCH(QString, names);
        links->startRun();
        links->addPhoto(fileName(1), photoLinks(1));
        links->addPhoto(QStringLiteral("a\"b</a>[x]).jpg"), photoLinks(2));
        links->show();
        QVERIFY(QTest::qWaitForWindowExposed(links.get()));
        links->buildLinkLists(LinkSize::Large);
        // Changing the kind rebuilds the area by itself. In the BBCode row the index is already 0,
        // so nothing changes and the earlier build is what gets compared.
        ui(*links).codeKindBox->setCurrentIndex(kind);
        // The size stays when the kind changes.
        QCOMPARE(boldMarks(), (QList<bool>{false, false, true, false}));
        QCOMPARE(ui(*links).bbcodeArea->toPlainText(), lf(codes));
        QCOMPARE(ui(*links).bbcodeNames->toPlainText(), lf(names));
        // The names beside the direct links take one line each, whatever kind of code is chosen
        // above.
        QCOMPARE(ui(*links).directNames->toPlainText(), lf(fileName(1) + "\r\n" + "a\"b</a>[x]).jpg\r\n"));

        QTest::mouseClick(ui(*links).bbcodeArea->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
        QCOMPARE(QGuiApplication::clipboard()->text(), codes);
        QTest::mouseClick(ui(*links).directArea->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
        QCOMPARE(QGuiApplication::clipboard()->text(), link(1, "L") + "\r\n" + link(2, "L") + "\r\n");
        // The name column copies nothing and takes no focus.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(ui(*links).bbcodeNames->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(ui(*links).bbcodeNames->focusPolicy(), Qt::NoFocus);
    }

    // What the end of a run leaves on the clipboard, for the photos of that run only.
    void clipboardText_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("accepted");
        QTest::addColumn<QString>("expected");
        // Photo 1 comes from an earlier run, and the run under test adds 2 and 3. With no setting
        // stored, the result is the same as for "original": the original link of the last photo
        // accepted.
        QTest::newRow("nothing stored") << QString() << 2 << link(3, "orig");
        QTest::newRow("original") << "original" << 2 << link(3, "orig");
        QTest::newRow("page") << "page" << 2 << page(3);
        QTest::newRow("codes, this run's photos") << "codes" << 2 << bbEntry(2, "S") + bbEntry(3, "S");
        // With nothing accepted the text is empty, although photo 1 is still in the window.
        QTest::newRow("original, nothing accepted") << "original" << 0 << QString();
        QTest::newRow("codes, nothing accepted") << "codes" << 0 << QString();
    }
    void clipboardText() {
        QFETCH(QString, setting);
        QFETCH(int, accepted);
        if (!setting.isEmpty())
            writeSetting(te->env.programDir(), QStringLiteral("Clipboard"), setting);
        // The window is presented after this first run so that photo 1 stays in its list.
        // Otherwise the rows could not show that earlier photos are left out.
        upload(1, 1);
        links->present();
        QVERIFY(QTest::qWaitForWindowExposed(links.get()));
        // Two accepted photos give run(2, 3, 2); none gives run(2, 1, 2), which adds no photo but
        // still starts a new run.
        run(2, 1 + accepted, 2);
        links->buildLinkLists(LinkSize::Small);
        QTEST(links->clipboardText(), "expected");
    }

    void clickCopiesWholeField_data() {
        QTest::addColumn<int>("field");
        QTest::newRow("small") << 1;
        QTest::newRow("medium") << 2;
        QTest::newRow("large") << 3;
        QTest::newRow("original") << 4;
        QTest::newRow("page") << 5;
    }
    void clickCopiesWholeField() {
        QFETCH(int, field);
        // With no photos the window has the single layout, so the fields are visible and hold only
        // what the test writes.
        upload(0, 1);
        links->show();
        QVERIFY(QTest::qWaitForWindowExposed(links.get()));
        QLineEdit* fields[] = {ui(*links).smallField, ui(*links).mediumField, ui(*links).largeField,
                               ui(*links).originalField, ui(*links).pageField};
        QLineEdit* edit = fields[field - 1];
        // The field number stands in the place of the size, so each row has its own text: field 3
        // gets one ending in 000007/3.jpg.
        const QString text = link(7, QString::number(field));
        edit->setText(text);
        // Selects characters 5 to 10. The first click lands about 8 characters in, inside that
        // part, and must still select and copy the whole text.
        edit->setSelection(5, 6);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // Click inside the selected part, then again elsewhere.
        QTest::mouseClick(
            edit, Qt::LeftButton, {},
            QPoint(4 + edit->fontMetrics().horizontalAdvance(text.left(8)), edit->height() / 2));
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QCOMPARE(edit->selectedText(), text);
        // Resetting the clipboard shows that the second click copies again and does not merely
        // leave the first result in place.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() - 10, edit->height() / 2));
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QCOMPARE(edit->selectedText(), text);
    }

    void clickInBBCodeCopiesIt() {
        upload(2, 2);
        links->show();
        QVERIFY(QTest::qWaitForWindowExposed(links.get()));
        links->buildLinkLists(LinkSize::Small);
        QTextCursor partial = ui(*links).bbcodeArea->textCursor();
        // Moving to 3 and then to 9 with the anchor kept selects characters 3 to 8. The click must
        // replace this partial selection with the whole text.
        partial.setPosition(3);
        partial.setPosition(9, QTextCursor::KeepAnchor);
        ui(*links).bbcodeArea->setTextCursor(partial);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(ui(*links).bbcodeArea->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
        QCOMPARE(QGuiApplication::clipboard()->text(), bbEntry(1, "S") + bbEntry(2, "S"));
        QCOMPARE(ui(*links).bbcodeArea->textCursor().selectionStart(), 0);
        // characterCount() includes the closing paragraph separator that every document has, so
        // the last position a cursor can reach is one less.
        QCOMPARE(ui(*links).bbcodeArea->textCursor().selectionEnd(),
                 ui(*links).bbcodeArea->document()->characterCount() - 1);

        // A click in the direct links copies them all, as in the codes.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(ui(*links).directArea->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
        QCOMPARE(QGuiApplication::clipboard()->text(), link(1, "S") + "\r\n" + link(2, "S") + "\r\n");
        QVERIFY(ui(*links).directArea->textCursor().hasSelection());
    }

    void focusAndTabOrder_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<QStringList>("order");
        // Each order ends with the control it began with, which checks that Tab goes round in a
        // circle. The name columns are absent because they take no focus.
        QTest::newRow("single photo")
            << 1
            << QStringList{"originalField", "pageField",  "smallField", "mediumField",   "largeField",
                           "codeKindBox",   "bbcodeArea", "spoilerBox", "historyButton", "originalField"};
        QTest::newRow("list") << 2 << QStringList{"directArea", "codeKindBox",   "bbcodeArea",
                                                  "spoilerBox", "historyButton", "directArea"};
    }
    void focusAndTabOrder() {
        QFETCH(int, files);
        QFETCH(QStringList, order);
        upload(files, files);
        const auto c = ui(*links);
        // Each field gets a text of its own. An empty field would pass the later check of the
        // selected text without proving anything.
        for (QLineEdit* e : {c.smallField, c.mediumField, c.largeField, c.originalField, c.pageField})
            e->setText(QStringLiteral("http://127.0.0.1:8765/") + e->objectName());
        links->buildMediumLists();
        links->show();
        links->activateWindow();
        // Focus and key presses need the active window; until then focusWidget() may return null.
        QVERIFY(QTest::qWaitForWindowActive(links.get()));
        for (int i = 0; i < order.size(); ++i) {
            // The first control is checked without a key press, since activating the window must
            // put the focus there. Every later one is reached with one Tab from the control before
            // it.
            if (i > 0)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focus = QApplication::focusWidget();
            QCOMPARE(focus->objectName(), order[i]);
            // A field reached from the keyboard or on activation has its whole text selected.
            if (auto* edit = qobject_cast<QLineEdit*>(focus))
                QCOMPARE(edit->selectedText(), edit->text());
        }
    }
};

// The test class is defined in a .cpp file, so the meta-object code that moc generates for its
// Q_OBJECT has to be included below the class.
KVORBEL_TEST_MAIN(TestLinksWindow)
#include "test_links_window.moc"
