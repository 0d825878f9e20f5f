/*
 * Exercises the settings form's logic on a plain SettingsControls value: what showing the form
 * loads, how ticking one box enables others, and what OK and Cancel leave behind. Tests that touch
 * storage build a fresh TestEnvironment, prepare stored options and the shortcut file in it, and
 * then call loadSettingsOnShow, saveSettings (OK) or keepShortcut (Cancel). Results are read back
 * from the controls, the stored text, the shortcut file and the calls recorded by the
 * environment's shell and dialogs. The controls carry state from one call to the next, so in the
 * tests with several showings the order of calls is part of what is checked.
 */
#include "core/settings_store.h"
#include "settings/settings_model.h"
#include "test_environment.h"
#include "test_outcome.h"

#include <QtTest>

using namespace kvorbel;
using kvorbel::test::TestEnvironment;

namespace {

// The selection columns below are indexes into this list, so its order matters: 0 is "С компа", 1
// is "Отпуск", 2 is "Море", and -1 means no selection.
const QStringList Albums = {QStringLiteral("С компа"), QStringLiteral("Отпуск"), QStringLiteral("Море")};

QString shortcutIn(const TestEnvironment& te) {
    return te.shell.sendTo + QStringLiteral("/Rivazu.Veror.desktop");
}

// The file is left empty, which is enough to count as present and lets ok() and cancel() tell it
// from a rewritten shortcut, whose text is the executable's path. The function returns void
// because QVERIFY leaves it with a bare return.
void placeShortcut(const TestEnvironment& te) {
    QFile f(shortcutIn(te));
    QVERIFY(f.open(QIODevice::WriteOnly));
}

// The fallback text separates a key that was never written from one stored empty: ok() expects ""
// for FastAlbum when quick upload is off, but "<absent>" for LastAlbum.
QString stored(const TestEnvironment& te, const char* key) {
    return readSetting(te.env.programDir(), QString::fromLatin1(key), QStringLiteral("<absent>"));
}

} // namespace

// QtTest runs each private slot as a test; a slot whose name ends in _data runs first and fills
// the rows, and its partner then runs once per row.
class TestSettingsModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The first showing starts from the states at creation.
    void firstShowing_data() {
        QTest::addColumn<QString>("fastAlbum");
        QTest::addColumn<bool>("shortcut");
        QTest::addColumn<int>("albumSelected");
        QTest::addColumn<bool>("box2Checked");
        QTest::addColumn<bool>("box2Enabled");
        QTest::addColumn<bool>("comboEnabled");
        QTest::addColumn<QString>("comboText");
        QTest::addColumn<int>("comboSelected");
        QTest::addColumn<bool>("box3Checked");

        // Rows with a stored FastAlbum need the INI store.
        QTest::newRow("album set, shortcut")
            << "Отпуск" << true << 2 << true << true << true << "Отпуск" << -1 << true;
        // The stored name wins over the album box and need not be an item: it shows as text with
        // index -1, and it ticks box 2 without any shortcut.
        QTest::newRow("album not among items, no shortcut")
            << "Новый альбом" << false << -1 << true << true << true << "Новый альбом" << -1 << false;
        // The stored name equals the text that selection 2 already gives, so the index stays 2. In
        // the first row "Отпуск" is item 1 yet ends at -1, which shows that a stored name is not
        // looked up among the items.
        QTest::newRow("album equal to the selected item")
            << "Море" << false << 2 << true << true << true << "Море" << 2 << false;
        // With no stored album the combo follows the album box (1 gives "Отпуск"), and the
        // shortcut alone enables it while box 2 stays unticked.
        QTest::newRow("no album, shortcut")
            << "" << true << 1 << false << true << true << "Отпуск" << 1 << true;
        // A disabled combo still takes its text and index from the album box; only typing into it
        // is ruled out.
        QTest::newRow("no album, no shortcut, selection")
            << "" << false << 0 << false << true << false << "С компа" << 0 << false;
        QTest::newRow("no album, no shortcut, no selection")
            << "" << false << -1 << false << true << false << "" << -1 << false;
    }
    void firstShowing() {
        QFETCH(QString, fastAlbum);
        QFETCH(bool, shortcut);
        QFETCH(int, albumSelected);
        TestEnvironment te;
        // An empty column leaves the key unwritten, so these rows cover a missing FastAlbum, not
        // one stored as an empty string.
        if (!fastAlbum.isEmpty())
            writeSetting(te.env.programDir(), QStringLiteral("FastAlbum"), fastAlbum);
        if (shortcut)
            placeShortcut(te);

        SettingsControls c;
        loadSettingsOnShow(c, Albums, albumSelected, te.env);

        // QTEST compares with the named column of the current row, which is why the expected
        // values are not fetched above.
        QTEST(c.quickUpload.checked, "box2Checked");
        QTEST(c.quickUpload.enabled, "box2Enabled");
        QTEST(c.quickAlbum.enabled, "comboEnabled");
        QTEST(c.quickAlbum.text, "comboText");
        QTEST(c.quickAlbum.selectedIndex, "comboSelected");
        QTEST(c.sendTo.checked, "box3Checked");
        QCOMPARE(c.quickAlbum.items, Albums);
        // Neither flag key was written, so this also pins that a missing flag loads as unticked.
        QVERIFY(!c.checkVersion.checked);
        QVERIFY(!c.convertBmp.checked);
        QVERIFY(te.dialogs.boxes.isEmpty());
    }

    // Only exactly "true" ticks a flag box; the next OK stores the box's state as "true"/"false".
    void flags_data() {
        QTest::addColumn<QString>("storedText");
        QTest::addColumn<bool>("checked");
        QTest::newRow("true") << "true" << true;
        QTest::newRow("True") << "True" << false;
        QTest::newRow("TRUE") << "TRUE" << false;
        QTest::newRow("1") << "1" << false;
        QTest::newRow("yes") << "yes" << false;
        QTest::newRow("empty") << "" << false;
    }
    void flags() {
        QFETCH(QString, storedText);
        QFETCH(bool, checked);
        TestEnvironment te;
        writeSetting(te.env.programDir(), QStringLiteral("CheckVersion"), storedText);
        writeSetting(te.env.programDir(), QStringLiteral("ConvertToJPG"), storedText);

        SettingsControls c;
        // Both boxes start opposite to the expected state, so a load that left them alone would
        // fail in every row.
        c.checkVersion.checked = !checked;
        c.convertBmp.checked = !checked;
        loadSettingsOnShow(c, {}, -1, te.env);
        QCOMPARE(c.checkVersion.checked, checked);
        QCOMPARE(c.convertBmp.checked, checked);

        // The save normalises the text: "TRUE" loads as unticked and is therefore stored back as
        // "false".
        saveSettings(c, te.env, nullptr);
        const QString rewritten = checked ? QStringLiteral("true") : QStringLiteral("false");
        QCOMPARE(stored(te, "CheckVersion"), rewritten);
        QCOMPARE(stored(te, "ConvertToJPG"), rewritten);
    }

    // Works on the controls alone, without an environment. Each step builds on the marks left by
    // the one before, so the steps cannot be reordered.
    void enablingRules() {
        SettingsControls c;
        setQuickUpload(c, true);
        QVERIFY(c.quickAlbum.enabled);
        setSendTo(c, true);
        QVERIFY(c.quickUpload.enabled && c.quickAlbum.enabled);

        // Unticking the shortcut disables both, and box 2 keeps its mark.
        setSendTo(c, false);
        QVERIFY(!c.quickUpload.enabled);
        QVERIFY(!c.quickAlbum.enabled);
        QVERIFY(c.quickUpload.checked);

        // Setting a mark to the state it has runs no rule.
        c.quickAlbum.enabled = true;
        // Box 3 is already unticked here. Had its rule run again, it would have disabled the combo
        // that was just enabled by hand.
        setSendTo(c, false);
        QVERIFY(c.quickAlbum.enabled);
        setQuickUpload(c, true);
        QVERIFY(c.quickAlbum.enabled);
        c.quickUpload.enabled = false;
        // This is a real change of mark, so the rule runs and disables the combo, but it leaves
        // box 2's own enabled state as it was set by hand.
        setQuickUpload(c, false);
        QVERIFY(!c.quickAlbum.enabled);
        QVERIFY(!c.quickUpload.enabled);
    }

    // A name typed before Cancel stays when the album box has no selection; a selection
    // replaces it.
    void laterShowingKeepsTypedName() {
        TestEnvironment te;
        SettingsControls c;
        loadSettingsOnShow(c, Albums, -1, te.env);
        setComboText(c.quickAlbum, QStringLiteral("Набранное"));
        // Stands for Cancel. Box 3 is unticked, so no shortcut appears that could change the next
        // showing.
        keepShortcut(c, te.env);

        loadSettingsOnShow(c, Albums, -1, te.env);
        QCOMPARE(c.quickAlbum.text, QStringLiteral("Набранное"));
        QCOMPARE(c.quickAlbum.selectedIndex, -1);

        // Both the items and the selection change here: index 0 of the new one-item list replaces
        // the typed text.
        loadSettingsOnShow(c, {QStringLiteral("Другой")}, 0, te.env);
        QCOMPARE(c.quickAlbum.items, QStringList{QStringLiteral("Другой")});
        QCOMPARE(c.quickAlbum.text, QStringLiteral("Другой"));
    }

    // The load never clears box 3: a shortcut deleted by hand leaves it ticked, and the next
    // Cancel writes the shortcut again.
    void laterShowingKeepsShortcutBox() {
        TestEnvironment te;
        placeShortcut(te);
        SettingsControls c;
        loadSettingsOnShow(c, Albums, -1, te.env);
        QVERIFY(c.sendTo.checked);
        QVERIFY(QFile::remove(shortcutIn(te)));

        // The mark does not change, so no rule runs: box 2 stays enabled from the first
        // showing, and the combo stays as the empty FastAlbum left it.
        loadSettingsOnShow(c, Albums, -1, te.env);
        QVERIFY(c.sendTo.checked);
        QVERIFY(c.quickUpload.enabled);
        QVERIFY(!c.quickAlbum.enabled);

        // The shortcut comes back only because box 3 is still ticked; with the box unticked,
        // Cancel leaves a missing shortcut missing.
        keepShortcut(c, te.env);
        QVERIFY(QFile::exists(shortcutIn(te)));
    }

    // Unticking box 3 disables box 2 (mark kept) and OK still stores the album from the combo.
    // After the shortcut is deleted the next showing leaves box 2 disabled, while the stored
    // album enables the combo again. Needs the INI store.
    void untickedShortcutThenDeleted() {
        TestEnvironment te;
        placeShortcut(te);
        SettingsControls c;
        loadSettingsOnShow(c, Albums, -1, te.env);
        // Box 2 must be ticked for OK to store the combo's text; unticked, it would store an empty
        // FastAlbum, as a row of ok() shows.
        setQuickUpload(c, true);
        setComboText(c.quickAlbum, QStringLiteral("Быстрый"));
        setSendTo(c, false);
        QVERIFY(!c.quickUpload.enabled);

        // One scripted "yes" for the deletion question, which OK asks because box 3 is unticked
        // while the shortcut file exists.
        te.dialogs.answers = {true};
        saveSettings(c, te.env, nullptr);
        QCOMPARE(stored(te, "FastAlbum"), QStringLiteral("Быстрый"));
        QVERIFY(!QFile::exists(shortcutIn(te)));

        // Box 3 is already unticked and no shortcut is found, so its mark does not change and
        // nothing enables box 2 again. The combo is enabled separately, by the stored album.
        loadSettingsOnShow(c, Albums, -1, te.env);
        QVERIFY(!c.sendTo.checked);
        QVERIFY(c.quickUpload.checked);
        QVERIFY(!c.quickUpload.enabled);
        QVERIFY(c.quickAlbum.enabled);
        QCOMPARE(c.quickAlbum.text, QStringLiteral("Быстрый"));
    }

    // OK: the three options, then the shortcut. Stored values need the INI store.
    void ok_data() {
        QTest::addColumn<bool>("box2");
        QTest::addColumn<QString>("comboText");
        QTest::addColumn<bool>("box3");
        QTest::addColumn<bool>("shortcutBefore");
        // Scripted replies for the deletion question, used up in order; the questions column says
        // how many times it must be asked.
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<QString>("fastAlbum");
        QTest::addColumn<int>("questions");
        QTest::addColumn<bool>("shortcutAfter");

        const QList<bool> none;
        QTest::newRow("quick upload on, shortcut made")
            << true << "Отпуск" << true << false << none << "Отпуск" << 0 << true;
        // Stores the same empty text as an unticked box 2, so FastAlbum alone cannot tell the two
        // cases apart.
        QTest::newRow("quick upload on, empty album")
            << true << "" << true << true << none << "" << 0 << true;
        QTest::newRow("quick upload off keeps no album")
            << false << "Отпуск" << true << false << none << "" << 0 << true;
        // With no shortcut to delete there is nothing to confirm, so no question is asked and no
        // answer is prepared.
        QTest::newRow("shortcut unticked, none there")
            << false << "" << false << false << none << "" << 0 << false;
        QTest::newRow("shortcut unticked, delete: yes")
            << true << "Море" << false << true << QList<bool>{true} << "Море" << 1 << false;
        // Answering "no" keeps the file although box 3 is unticked; the options are stored all the
        // same.
        QTest::newRow("shortcut unticked, delete: no")
            << false << "" << false << true << QList<bool>{false} << "" << 1 << true;
    }
    void ok() {
        QFETCH(bool, box2);
        QFETCH(QString, comboText);
        QFETCH(bool, box3);
        QFETCH(bool, shortcutBefore);
        QFETCH(QList<bool>, answers);
        QFETCH(int, questions);
        QFETCH(bool, shortcutAfter);
        TestEnvironment te;
        if (shortcutBefore)
            placeShortcut(te);
        te.dialogs.answers.assign(answers.begin(), answers.end());

        SettingsControls c;
        // Only one of the two flags is ticked, so the stored "true" and "false" below would expose
        // keys that were swapped. The fields are set directly, so no enabling rule runs before the
        // save.
        c.checkVersion.checked = true;
        c.quickUpload.checked = box2;
        c.sendTo.checked = box3;
        c.quickAlbum.text = comboText;
        saveSettings(c, te.env, nullptr);

        QTEST(stored(te, "FastAlbum"), "fastAlbum");
        QCOMPARE(stored(te, "CheckVersion"), QStringLiteral("true"));
        QCOMPARE(stored(te, "ConvertToJPG"), QStringLiteral("false"));
        // The last used album is not one of the form's options, and OK must not create its key.
        QCOMPARE(stored(te, "LastAlbum"), QStringLiteral("<absent>"));
        QCOMPARE(te.dialogs.questions().size(), questions);
        // Runs over whatever boxes were shown, so any other message in place of the confirmation
        // fails here; with no boxes it checks nothing.
        for (const auto& box : te.dialogs.boxes) {
            QCOMPARE(box.caption, QStringLiteral("Подтверждение удаления"));
            QCOMPARE(box.text,
                     QStringLiteral("Вы действительно хотите удалить приложение в меню \"Отправить\"?"));
        }
        QCOMPARE(QFile::exists(shortcutIn(te)), shortcutAfter);
        if (box3) {
            // Written afresh every time, pointing at the executable.
            QCOMPARE(te.shell.createdShortcuts, QStringList{te.env.executablePath});
            QFile f(shortcutIn(te));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(f.readAll()), te.env.executablePath);
        } else {
            QVERIFY(te.shell.createdShortcuts.isEmpty());
        }
    }

    // Cancel writes no option and never deletes; a ticked box 3 writes the shortcut for the
    // executable's present location.
    void cancel_data() {
        QTest::addColumn<bool>("box3");
        QTest::addColumn<bool>("shortcutBefore");
        QTest::newRow("ticked, none there") << true << false;
        QTest::newRow("ticked, one there") << true << true;
        QTest::newRow("unticked, one there") << false << true;
        QTest::newRow("unticked, none there") << false << false;
    }
    void cancel() {
        QFETCH(bool, box3);
        QFETCH(bool, shortcutBefore);
        TestEnvironment te;
        if (shortcutBefore)
            placeShortcut(te);
        // The path is changed after the old shortcut is placed, so a shortcut naming any earlier
        // location fails the comparison at the end.
        te.env.executablePath = te.dir() + QStringLiteral("moved/kvorbel");
        SettingsControls c;
        // Marks and a name that OK would store, so that a Cancel which saved options would leave a
        // config.ini behind.
        c.checkVersion.checked = true;
        c.quickUpload.checked = true;
        c.sendTo.checked = box3;
        c.quickAlbum.text = QStringLiteral("Отпуск");
        keepShortcut(c, te.env);

        // Both the environment's folder and the executable's new one are checked, so a settings
        // file written beside either would be noticed.
        QVERIFY(!QFile::exists(te.dir() + QStringLiteral("config.ini")));
        QVERIFY(!QFile::exists(te.dir() + QStringLiteral("moved/config.ini")));
        QVERIFY(te.dialogs.boxes.isEmpty());
        QVERIFY(te.shell.deletedFiles.isEmpty());
        // Cancel can add the shortcut but not take it away: of the four rows, only the unticked
        // one with none before ends without a file.
        QCOMPARE(QFile::exists(shortcutIn(te)), box3 || shortcutBefore);
        if (box3) {
            QFile f(shortcutIn(te));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(f.readAll()), te.env.executablePath);
        }
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestSettingsModel)
#include "test_settings_model.moc"
