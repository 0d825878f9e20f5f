/*
 * Drives the settings window with Qt Test and checks its layout, its marks and what it leaves
 * behind in config.ini, the shortcut and the recorded dialogs. Each test builds its own Windows,
 * so no stored value, shortcut or dialog record passes from one test to the next. Stored options,
 * the shortcut and the main window's album selection have to be in place before the window is
 * shown, because a showing is what loads them into the controls. After that a test changes
 * controls, ends with OK, Cancel or the close box, and reads the result from the controls, the
 * disk or the recording dialogs and shell.
 */
#include "app/main_window.h"
#include "app/program_windows.h"
#include "core/program_state.h"
#include "core/settings_store.h"
#include "settings/settings_window.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "window_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

using kvorbel::test::ui;

using namespace kvorbel;
using kvorbel::test::TestEnvironment;

namespace {

// The same list fills the main window's album box and is the expected content of the settings
// combo. Tests also use positions in it: index 1 is "Отпуск" and index 2 is "Море", so reordering
// it changes the expected texts.
const QStringList Albums = {QStringLiteral("С компа"), QStringLiteral("Отпуск"), QStringLiteral("Море")};

// The two windows the settings window works with, over a temporary program directory.
struct Windows {
    // The member order matters: members are initialised in the order they are declared, and the
    // initialiser of main already passes te.env to windows. For the same reason settings has to
    // come after main, whose initialiser runs create.
    TestEnvironment te;
    ProgramWindows windows;
    MainWindow& main = windows.create(te.env);
    SettingsWindow& settings = *windows.settings;

    Windows() {
        ui(main).albumBox->addItems(Albums);
        // Adding items to an empty combo box selects the first one, so the selection and the text
        // are cleared again. Tests then start with no album chosen, and a name that turns up in
        // the settings combo comes from the test itself.
        ui(main).albumBox->setCurrentIndex(-1);
        ui(main).albumBox->setEditText(QString());
    }
    QString shortcut() const { return te.shell.sendTo + QStringLiteral("/Rivazu.Veror.desktop"); }
    // An empty file is enough, since the tests look only at whether the shortcut exists. A failed
    // QVERIFY in this helper marks the test as failed but returns only from the helper, not from
    // the test that called it.
    void placeShortcut() const {
        QFile f(shortcut());
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // The odd fallback text keeps a missing key apart from a key stored with an empty value.
    QString stored(const char* key) const {
        return readSetting(te.env.programDir(), QString::fromLatin1(key), QStringLiteral("<absent>"));
    }
    bool configExists() const { return QFile::exists(te.dir() + QStringLiteral("config.ini")); }
    // Waits for the window system to expose the window, so that later clicks and key presses reach
    // a window that is really on screen. When the window was hidden before, this also starts a
    // fresh load of the controls.
    void show() {
        settings.show();
        QVERIFY(QTest::qWaitForWindowExposed(&settings));
    }
};

} // namespace

class TestSettingsWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A rectangle is relative to the control's parent, so inFrame also decides the origin. The
    // frame stands at (8, 8), which puts checkVersionBox, at (16, 16) inside it, at (24, 24) in
    // the window. quickAlbumBox belongs to the window itself: its y of 110 falls between
    // quickUploadBox, which ends at 8 + 79 + 17 = 104, and convertBmpBox, which starts at 8 + 129
    // = 137.
    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("inFrame");
        QTest::newRow("optionsFrame") << "optionsFrame" << QRect(8, 8, 281, 205) << "" << false;
        QTest::newRow("checkVersionBox") << "checkVersionBox" << QRect(16, 16, 193, 33)
                                         << "Проверять наличие новой версии при запуске приложения" << true;
        QTest::newRow("sendToBox") << "sendToBox" << QRect(16, 55, 233, 17) << "Ярлык в меню \"Отправить\""
                                   << true;
        QTest::newRow("quickUploadBox") << "quickUploadBox" << QRect(16, 79, 249, 17)
                                        << "Быстрая загрузка через пункт \"Отправить\"" << true;
        QTest::newRow("quickAlbumBox") << "quickAlbumBox" << QRect(112, 110, 145, 21) << "" << false;
        QTest::newRow("convertBmpBox")
            << "convertBmpBox" << QRect(16, 129, 233, 17) << "Конвертировать BMP в JPG " << true;
        QTest::newRow("convertHeifBox")
            << "convertHeifBox" << QRect(16, 151, 249, 17) << "Конвертировать HEIC/AVIF в JPG" << true;
        QTest::newRow("stripLocationBox")
            << "stripLocationBox" << QRect(16, 173, 249, 17) << "Удалять место съёмки" << true;
        QTest::newRow("clipboardBox") << "clipboardBox" << QRect(8, 237, 281, 21) << "" << false;
        QTest::newRow("checkUpdateButton")
            << "checkUpdateButton" << QRect(6, 267, 281, 25) << "Проверить наличие новой версии" << false;
        QTest::newRow("homePageButton")
            << "homePageButton" << QRect(6, 298, 281, 25) << "Перейти на сайт приложения" << false;
        QTest::newRow("okButton") << "okButton" << QRect(127, 336, 75, 25) << "Ок" << false;
        QTest::newRow("cancelButton") << "cancelButton" << QRect(208, 336, 80, 25) << "Отмена" << false;
    }
    // The caption is compared only for buttons, check boxes included, and group boxes; the empty
    // caption in a combo box row is not checked against anything.
    void layout() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(bool, inFrame);
        Windows w;
        // This test does not show the window, so the controls are requested explicitly before one
        // is looked up by its object name.
        w.settings.ensureControls();
        auto* control = w.settings.findChild<QWidget*>(name);
        QVERIFY(control);
        QTEST(control->geometry(), "geometry");
        QCOMPARE(control->parentWidget(),
                 inFrame ? static_cast<QWidget*>(ui(w.settings).optionsFrame) : &w.settings);
        if (auto* button = qobject_cast<QAbstractButton*>(control))
            QCOMPARE(button->text(), caption);
        if (auto* box = qobject_cast<QGroupBox*>(control))
            QCOMPARE(box->title(), caption);
        // Captions fit their boxes in the font the window ends up with.
        const QFontMetrics metrics = control->fontMetrics();
        const QStyle* style = control->style();
        if (auto* box = qobject_cast<QCheckBox*>(control)) {
            // A check box whose height depends on its width can wrap its caption, so the height
            // needed at the given width is what has to fit. Otherwise the caption is a single
            // line, and the indicator, the gap and the text have to fit side by side.
            if (box->hasHeightForWidth())
                QVERIFY(box->heightForWidth(box->width()) <= box->height());
            else
                QVERIFY(style->pixelMetric(QStyle::PM_IndicatorWidth) +
                            style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing) +
                            metrics.horizontalAdvance(box->text()) <=
                        box->width());
        }
        if (auto* push = qobject_cast<QPushButton*>(control)) {
            // The margin is counted twice, once for each side of the text.
            QVERIFY(metrics.horizontalAdvance(push->text()) +
                        2 * style->pixelMetric(QStyle::PM_ButtonMargin) <=
                    push->width());
            // In a dialog, Enter clicks a default or auto-default button. Both properties have to
            // stay off for enterAndEscapeDoNothing to hold.
            QVERIFY(!push->autoDefault());
            QVERIFY(!push->isDefault());
        }
    }

    // Looks at the window before its first showing, so nothing has been loaded yet. That is why
    // the combo has no items here although the album box already holds three.
    void windowAndInitialStates() {
        Windows w;
        SettingsWindow& f = w.settings;
        QCOMPARE(f.windowTitle(), QStringLiteral("Настройки"));
        // Equal minimum and maximum sizes keep the user from resizing the window, which the fixed
        // control rectangles depend on.
        QCOMPARE(f.minimumSize(), QSize(296, 370));
        QCOMPARE(f.maximumSize(), QSize(296, 370));
        QCOMPARE(f.windowType(), Qt::Tool);
        QVERIFY(!(f.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QVERIFY(!f.isVisible());

        QVERIFY(ui(f).quickAlbumBox->isEditable());
        QCOMPARE(f.font().pixelSize(), 11);
        QCOMPARE(ui(f).quickAlbumBox->lineEdit()->placeholderText(), QStringLiteral("В альбом"));
        QVERIFY(!ui(f).quickAlbumBox->isEnabled());
        QCOMPARE(ui(f).quickAlbumBox->count(), 0);
        QCOMPARE(ui(f).quickAlbumBox->currentText(), QString());
        for (QCheckBox* box :
             {ui(f).checkVersionBox, ui(f).quickUploadBox, ui(f).sendToBox, ui(f).convertBmpBox})
            QVERIFY(!box->isChecked());
        // This box starts enabled although sendToBox is unticked. It is disabled when sendToBox
        // goes from ticked to unticked, as enablingRules shows, and not merely because the mark is
        // absent.
        QVERIFY(ui(f).quickUploadBox->isEnabled());
    }

    void tabOrder() {
        Windows w;
        SettingsWindow& f = w.settings;
        w.show();
        ui(f).quickUploadBox->setChecked(true); // enables the album box, the last stop
        f.activateWindow();
        // Keyboard focus exists only in an active window; without this wait focusWidget() could
        // return null and the key clicks would have no target.
        QVERIFY(QTest::qWaitForWindowActive(&f));
        ui(f).checkVersionBox->setFocus(Qt::TabFocusReason);
        // The first control is repeated at the end, so the twelve stops are followed by a check
        // that Tab wraps round to the start.
        const QList<QWidget*> expected = {
            ui(f).checkVersionBox, ui(f).quickUploadBox,   ui(f).sendToBox,    ui(f).convertBmpBox,
            ui(f).convertHeifBox,  ui(f).stripLocationBox, ui(f).clipboardBox, ui(f).checkUpdateButton,
            ui(f).homePageButton,  ui(f).okButton,         ui(f).cancelButton, ui(f).quickAlbumBox,
            ui(f).checkVersionBox};
        QList<QWidget*> seen;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QWidget* focus = QApplication::focusWidget();
            // An editable combo box contains a line edit that may be the widget holding the focus.
            // It is mapped back to the combo so that the list compares whole controls.
            if (focus == ui(f).quickAlbumBox->lineEdit())
                focus = ui(f).quickAlbumBox;
            seen << focus;
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(seen, expected);
    }

    // The first showing after start, for the four combinations of a stored quick-upload
    // album and an existing shortcut. Rows with a stored album need the INI store.
    void firstShowing_data() {
        // albumSelected is the index set in the main window's album box, with -1 for no selection;
        // the columns after it are what the settings window should show.
        QTest::addColumn<QString>("fastAlbum");
        QTest::addColumn<bool>("shortcut");
        QTest::addColumn<int>("albumSelected");
        QTest::addColumn<bool>("box2Checked");
        QTest::addColumn<bool>("comboEnabled");
        QTest::addColumn<QString>("comboText");
        QTest::addColumn<bool>("box3Checked");
        // "Море" is selected in the main window, yet the combo shows "Отпуск": a stored album wins
        // over the selection.
        QTest::newRow("album, shortcut") << "Отпуск" << true << 2 << true << true << "Отпуск" << true;
        QTest::newRow("album, no shortcut")
            << "Не в списке" << false << -1 << true << true << "Не в списке" << false;
        // With nothing stored the selection is copied, so index 2 gives "Море". The existing
        // shortcut is enough to enable the combo, although quickUploadBox stays unticked.
        QTest::newRow("no album, shortcut") << "" << true << 2 << false << true << "Море" << true;
        QTest::newRow("no album, no shortcut") << "" << false << -1 << false << false << "" << false;
        // The selected name is copied even when the combo stays disabled, so the text does not
        // depend on the enabled state.
        QTest::newRow("no album, no shortcut, selection")
            << "" << false << 0 << false << false << "С компа" << false;
    }
    void firstShowing() {
        QFETCH(QString, fastAlbum);
        QFETCH(bool, shortcut);
        QFETCH(int, albumSelected);
        Windows w;
        // An empty value in the row means that the key is not written at all, not that an empty
        // album is stored.
        if (!fastAlbum.isEmpty())
            writeSetting(w.te.env.programDir(), QStringLiteral("FastAlbum"), fastAlbum);
        if (shortcut)
            w.placeShortcut();
        ui(w.main).albumBox->setCurrentIndex(albumSelected);
        w.show();

        SettingsWindow& f = w.settings;
        QTEST(ui(f).quickUploadBox->isChecked(), "box2Checked");
        QVERIFY(ui(f).quickUploadBox->isEnabled());
        QTEST(ui(f).quickAlbumBox->isEnabled(), "comboEnabled");
        QTEST(ui(f).quickAlbumBox->currentText(), "comboText");
        QTEST(ui(f).sendToBox->isChecked(), "box3Checked");
        // The items have to match the main window's list in every row. In the row with "Не в
        // списке" the stored name therefore appears as text only and is not added to the list.
        QStringList items;
        for (int i = 0; i < ui(f).quickAlbumBox->count(); ++i)
            items << ui(f).quickAlbumBox->itemText(i);
        QCOMPARE(items, Albums);
        QVERIFY(!ui(f).checkVersionBox->isChecked());
        QVERIFY(!ui(f).convertBmpBox->isChecked());
    }

    // The clipboard choice shows what config.ini holds and OK writes the one chosen.
    void clipboardChoice_data() {
        // shown and chosen are combo positions: 0 stands for "original", 1 for "page" and 2 for
        // "codes". A stored text that is none of these, such as "everything", is shown as position
        // 0.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("shown");
        QTest::addColumn<int>("chosen");
        QTest::addColumn<QString>("written");
        QTest::newRow("nothing stored, page chosen") << QString() << 0 << 1 << "page";
        QTest::newRow("page stored, codes chosen") << "page" << 1 << 2 << "codes";
        QTest::newRow("codes stored, original chosen") << "codes" << 2 << 0 << "original";
        QTest::newRow("unknown text is the original") << "everything" << 0 << 2 << "codes";
    }
    void clipboardChoice() {
        QFETCH(QString, stored);
        QFETCH(int, chosen);
        Windows w;
        if (!stored.isEmpty())
            writeSetting(w.te.env.programDir(), QStringLiteral("Clipboard"), stored);
        w.show();
        QComboBox* box = ui(w.settings).clipboardBox;
        QCOMPARE(box->itemText(0), QStringLiteral("ссылку на оригинал"));
        QCOMPARE(box->itemText(1), QStringLiteral("ссылку на страницу"));
        QCOMPARE(box->itemText(2), QStringLiteral("коды из окна ссылок"));
        QTEST(box->currentIndex(), "shown");
        box->setCurrentIndex(chosen);
        QTest::mouseClick(ui(w.settings).okButton, Qt::LeftButton);
        QTEST(readSetting(w.te.env.programDir(), QStringLiteral("Clipboard"), QString()), "written");
    }

    // A name typed into the album box is not copied; one typed into the settings combo before
    // Cancel or the close box is there at the next showing. Showing it again while shown
    // keeps unsaved edits.
    void laterShowings() {
        Windows w;
        SettingsWindow& f = w.settings;
        // Typing changes the text but selects no item, so the current index stays at -1 and there
        // is no selection to copy.
        ui(w.main).albumBox->setEditText(QStringLiteral("Набрано в главном"));
        w.show();
        QCOMPARE(ui(f).quickAlbumBox->currentText(), QString());

        ui(f).quickUploadBox->setChecked(true);
        ui(f).quickAlbumBox->setEditText(QStringLiteral("Моё"));
        ui(f).convertBmpBox->setChecked(true);
        // Calls show() on a window that is already visible, which must not load the controls
        // again; a reload would untick convertBmpBox, since nothing is stored.
        f.show();
        f.raise();
        QVERIFY(ui(f).convertBmpBox->isChecked());
        QCOMPARE(ui(f).quickAlbumBox->currentText(), QStringLiteral("Моё"));

        QTest::mouseClick(ui(f).cancelButton, Qt::LeftButton);
        QVERIFY(!f.isVisible());
        w.show();
        // The typed name survives because there is neither a stored album nor a selection in the
        // main window to replace it. The marks do not survive: the load resets them from the
        // store.
        QCOMPARE(ui(f).quickAlbumBox->currentText(), QStringLiteral("Моё"));
        QVERIFY(!ui(f).quickUploadBox->isChecked()); // nothing stored: the load unticks it
        QVERIFY(!ui(f).quickAlbumBox->isEnabled());
        QVERIFY(!ui(f).convertBmpBox->isChecked());

        // An item chosen from the album box list counts as a selection, even an editable box's.
        ui(w.main).albumBox->setCurrentIndex(1);
        // Closing and showing again loads once more. This time index 1 is selected in the main
        // window, so "Отпуск" replaces the typed "Моё".
        f.close();
        w.show();
        QCOMPARE(ui(f).quickAlbumBox->currentText(), QStringLiteral("Отпуск"));
        QCOMPARE(ui(f).quickAlbumBox->currentIndex(), 1);
        // Neither showing the window, nor Cancel, nor the close box creates config.ini.
        QVERIFY(!w.configExists());
    }

    // The rules follow the marks, whether the user clicks or the code sets them.
    void enablingRules() {
        Windows w;
        SettingsWindow& f = w.settings;
        w.show();
        QTest::mouseClick(ui(f).quickUploadBox, Qt::LeftButton);
        QVERIFY(ui(f).quickUploadBox->isChecked());
        QVERIFY(ui(f).quickAlbumBox->isEnabled());

        // The box is 33 pixels high, so y = 25 lies in its lower half. The click counts only if
        // the wrapped part of the caption belongs to the check box.
        QTest::mouseClick(ui(f).checkVersionBox, Qt::LeftButton, {},
                          QPoint(150, 25)); // second line of the caption
        QVERIFY(ui(f).checkVersionBox->isChecked());

        // The box is unticked after loading, so it is ticked first; the click below then makes the
        // change from ticked to unticked that disables the other two controls.
        ui(f).sendToBox->setChecked(true);
        QVERIFY(ui(f).quickUploadBox->isEnabled() && ui(f).quickAlbumBox->isEnabled());
        QTest::mouseClick(ui(f).sendToBox, Qt::LeftButton);
        QVERIFY(!ui(f).sendToBox->isChecked());
        QVERIFY(!ui(f).quickUploadBox->isEnabled());
        QVERIFY(!ui(f).quickAlbumBox->isEnabled());
        // Disabling quickUploadBox does not clear its mark, and the album box stays disabled in
        // spite of that mark.
        QVERIFY(ui(f).quickUploadBox->isChecked());
    }

    // OK stores the options and then makes, keeps or (on Yes) deletes the shortcut; the
    // stored values need the INI store.
    void ok_data() {
        // The shortcut exists before OK in all three rows. The question comes up only when
        // sendToBox is unticked, so the answer in the first row is not used.
        QTest::addColumn<bool>("box3");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("shortcutAfter");
        QTest::addColumn<int>("questions");
        QTest::newRow("ticked: written") << true << false << true << 0;
        QTest::newRow("unticked, yes: deleted") << false << true << false << 1;
        QTest::newRow("unticked, no: kept") << false << false << true << 1;
    }
    void ok() {
        QFETCH(bool, box3);
        QFETCH(bool, answer);
        Windows w;
        SettingsWindow& f = w.settings;
        w.placeShortcut();
        // The value is spelled with a capital letter on purpose: the box has to load unticked from
        // "True", and OK then replaces it with the lower-case "false".
        writeSetting(w.te.env.programDir(), QStringLiteral("CheckVersion"), QStringLiteral("True"));
        w.show();
        QVERIFY(ui(f).sendToBox->isChecked());
        QVERIFY(!ui(f).checkVersionBox->isChecked());

        ui(f).quickUploadBox->setChecked(true);
        ui(f).quickAlbumBox->setEditText(QStringLiteral("Быстрый"));
        ui(f).convertBmpBox->setChecked(true);
        ui(f).sendToBox->setChecked(box3);
        // The answer has to be queued before the click, because OK asks its question while the
        // click is being handled.
        w.te.dialogs.answers = {answer};
        QTest::mouseClick(ui(f).okButton, Qt::LeftButton);

        QVERIFY(!f.isVisible());
        QCOMPARE(w.stored("FastAlbum"), QStringLiteral("Быстрый"));
        QCOMPARE(w.stored("CheckVersion"), QStringLiteral("false"));
        QCOMPARE(w.stored("ConvertToJPG"), QStringLiteral("true"));
        QTEST(QFile::exists(w.shortcut()), "shortcutAfter");
        QTEST(int(w.te.dialogs.questions().size()), "questions");
        QVERIFY(w.te.dialogs.errors().isEmpty());

        // The next showing ticks box 3 again only when the shortcut is there.
        w.show();
        QTEST(ui(f).sendToBox->isChecked(), "shortcutAfter");
        QVERIFY(ui(f).convertBmpBox->isChecked());
    }

    // On a fresh program directory OK makes config.ini of exactly its four keys, in the order
    // FastAlbum, CheckVersion, ConvertToJPG, Clipboard, in Windows-1251 with CR LF lines.
    void okWritesSixKeysInOrder_data() {
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QByteArray>("file");
        // Compared as raw bytes, so key order, encoding and line ends all count. The six letters
        // of the album name take one byte each.
        QTest::newRow("all ticked")
            << true
            << QByteArray("[Options]\r\nFastAlbum=\xCE\xF2\xEF\xF3\xF1\xEA\r\n"
                          "CheckVersion=true\r\nConvertToJPG="
                          "true\r\nConvertHeifToJPG=true\r\nStripLocation=true\r\nClipboard=original\r\n");
        // FastAlbum is written with an empty value, not left out, when quick upload is off.
        QTest::newRow("none ticked")
            << false
            << QByteArray("[Options]\r\nFastAlbum=\r\nCheckVersion=false\r\n"
                          "ConvertToJPG=false\r\nConvertHeifToJPG=false\r\nStripLocation=false\r\n"
                          "Clipboard=original\r\n");
    }
    void okWritesSixKeysInOrder() {
        QFETCH(bool, ticked);
        Windows w;
        SettingsWindow& f = w.settings;
        w.show();
        QVERIFY(!w.configExists());
        // The name is typed while the box is ticked, and only then does the box get the row's
        // value. In the unticked row the text is still in the combo, so the empty FastAlbum shows
        // that the mark decides what is stored, not the text.
        ui(f).quickUploadBox->setChecked(true);
        ui(f).quickAlbumBox->setEditText(QStringLiteral("Отпуск"));
        ui(f).quickUploadBox->setChecked(ticked);
        ui(f).checkVersionBox->setChecked(ticked);
        ui(f).convertBmpBox->setChecked(ticked);
        ui(f).convertHeifBox->setChecked(ticked);
        ui(f).stripLocationBox->setChecked(ticked);
        QTest::mouseClick(ui(f).okButton, Qt::LeftButton);

        QVERIFY(!f.isVisible());
        // sendToBox is unticked here but no shortcut exists, so OK has nothing to ask about.
        QVERIFY(w.te.dialogs.boxes.isEmpty());
        QTEST(w.te.readFile(QStringLiteral("config.ini")), "file");
    }

    // Cancel discards the options but still acts on a ticked sendToBox, while the close box does
    // nothing at all.
    void cancelAndCloseBox_data() {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("box3");
        QTest::newRow("cancel, ticked: shortcut written") << true << true;
        QTest::newRow("cancel, unticked: shortcut kept") << true << false;
        QTest::newRow("close box, ticked: nothing") << false << true;
        QTest::newRow("close box, unticked: nothing") << false << false;
    }
    void cancelAndCloseBox() {
        QFETCH(bool, cancel);
        QFETCH(bool, box3);
        Windows w;
        SettingsWindow& f = w.settings;
        // The shortcut is placed only in the unticked rows. In the ticked rows a shortcut found
        // afterwards can therefore only have been made by the window.
        if (!box3)
            w.placeShortcut();
        w.show();
        ui(f).checkVersionBox->setChecked(true);
        ui(f).quickUploadBox->setChecked(true);
        ui(f).quickAlbumBox->setEditText(QStringLiteral("Отпуск"));
        ui(f).sendToBox->setChecked(box3);
        if (cancel)
            QTest::mouseClick(ui(f).cancelButton, Qt::LeftButton);
        else
            QVERIFY(f.close());

        QVERIFY(!f.isVisible());
        QVERIFY(!w.configExists());
        // Unlike OK, Cancel with sendToBox unticked asks no question and deletes nothing.
        QVERIFY(w.te.dialogs.boxes.isEmpty());
        QVERIFY(w.te.shell.deletedFiles.isEmpty());
        QCOMPARE(w.te.shell.createdShortcuts.size(), cancel && box3 ? 1 : 0);
        // With Cancel the file is there either way: just created when ticked, or placed by the
        // test when unticked. With the close box it is there only if the test placed it, which is
        // when box3 is false.
        QCOMPARE(QFile::exists(w.shortcut()), cancel || !box3);
    }

    // A failed write shows the store's error, leaves the window open and stops before the
    // shortcut step. Needs the INI store for the error.
    void writeFailure() {
        Windows w;
        SettingsWindow& f = w.settings;
        w.show();
        // A program directory that is a regular file cannot take config.ini, even for root.
        w.te.writeFile(QStringLiteral("blocker"), "x");
        // The program directory follows the executable's path, so config.ini is now looked for
        // under "blocker", which is a file. The path is changed after the window was shown, so the
        // load is not affected and only OK meets the failure.
        w.te.env.executablePath = w.te.dir() + QStringLiteral("blocker/kvorbel");
        // With this box ticked a successful OK would create a shortcut, so the empty list of
        // created shortcuts below shows that OK stopped at the failed write.
        ui(f).sendToBox->setChecked(true);
        QTest::mouseClick(ui(f).okButton, Qt::LeftButton);

        QVERIFY(f.isVisible());
        QCOMPARE(w.te.dialogs.boxes.size(), 1);
        const auto& box = w.te.dialogs.boxes.first();
        QCOMPARE(box.kind, test::RecordingDialogs::Kind::ErrorReport);
        QCOMPARE(box.caption, w.te.env.applicationTitle());
        QCOMPARE(
            box.text,
            QStringLiteral("Не удалось записать файл ") + w.te.dir() +
                QStringLiteral(
                    "blocker/config.ini. Проверьте, что в эту папку можно писать и на диске есть место."));
        QVERIFY(w.te.shell.createdShortcuts.isEmpty());

        // Back in a writable directory, the same OK goes through.
        w.te.env.executablePath = w.te.dir() + QStringLiteral("kvorbel");
        // Nothing is entered again: the window kept its marks after the failure, so the second
        // click both stores the options and creates the shortcut.
        QTest::mouseClick(ui(f).okButton, Qt::LeftButton);
        QVERIFY(!f.isVisible());
        QCOMPARE(w.stored("ConvertToJPG"), QStringLiteral("false"));
        QVERIFY(QFile::exists(w.shortcut()));
    }

    void enterAndEscapeDoNothing() {
        Windows w;
        SettingsWindow& f = w.settings;
        w.show();
        f.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f));
        // Ticked so that an accidental OK or Cancel would leave a trace: both create the shortcut
        // in this state, and OK would write config.ini as well.
        ui(f).sendToBox->setChecked(true);
        // The keys are tried on both buttons, a check box and the combo, because each of these
        // could handle them differently. Return is the main key and Enter the one on the keypad.
        for (QWidget* focus : QList<QWidget*>{ui(f).okButton, ui(f).cancelButton, ui(f).checkVersionBox,
                                              ui(f).quickAlbumBox}) {
            focus->setFocus();
            QTest::keyClick(focus, Qt::Key_Escape);
            QTest::keyClick(focus, Qt::Key_Return);
            QTest::keyClick(focus, Qt::Key_Enter);
        }
        QVERIFY(f.isVisible());
        QVERIFY(!w.configExists());
        QVERIFY(w.te.shell.createdShortcuts.isEmpty());
    }

    void homePage() {
        Windows w;
        w.show();
        QTest::mouseClick(ui(w.settings).homePageButton, Qt::LeftButton);
        // Comparing the whole list also proves that one click opens the page only once.
        QCOMPARE(w.te.shell.openedUrls, QStringList{w.te.env.settings.homePageUrl});
        QVERIFY(w.settings.isVisible());
    }
};

KVORBEL_TEST_MAIN(TestSettingsWindow)
#include "test_settings_window.moc"
