/*
 * Drives the program's main window through Qt Test and checks what the user would see: layouts,
 * the upload button, the preview, the file list, message boxes and the windows it opens. A window
 * test builds its own Harness, puts files, settings and queued dialog answers in place, and then
 * calls start(), or create() when the state before showing is wanted. It then acts through clicks,
 * keys, events or direct calls, and reads the outcome from the controls and from the recorders for
 * dialogs, shell and browser. Settings, arguments and the token have to be in place before
 * start(), because the checks that follow depend on what the window made of them while starting.
 */
#include "app/main_window.h"
#include "app/preview_decoder.h"
#include "app/preview_label.h"
#include "app/program_windows.h"
#include "app/qt_dialogs.h"
#include "app/run_lock.h"
#include "auth/sign_in_window.h"
#include "core/program_state.h"
#include "core/settings_store.h"
#include "core/token_file.h"
#include "fake_browser.h"
#include "heif_fixture.h"
#include "history/history_window.h"
#include "links/links_window.h"
#include "raw_http_server.h"
#include "service/http_errors.h"
#include "service/service_clients.h"
#include "settings/settings_window.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "window_controls.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

// The tests compare whole message texts, so a changed wording in the program has to be changed
// here too. The %1 is filled with the path exactly as it was given on the command line.
const QString kNotAnImage = QStringLiteral("Файл %1 не является файлом изображения.");
const QString kSomeUnsupported = QStringLiteral("Некоторые из добавленных файлов имеют формат отличный от "
                                                "поддерживаемых. Они будут пропущены при загрузке");

// The four windows over a temporary program directory, created in the program's order.
struct Harness {
    // Members are destroyed in reverse order: the windows go first, then the picture directory,
    // then the environment that create() handed to the windows. Moving this member below the
    // windows would leave them holding an environment that is already gone.
    TestEnvironment test;
    QTemporaryDir files;
    ProgramWindows windows;
    // A reference into windows, so it has to be declared after it. Tests use it to set the token
    // and to read the default preview without going through a window.
    ProgramState& state = windows.state;

    // Builds the windows without showing them. Tests of the designed state depend on this: the
    // version label still reads "Label3" here, while after start() it shows the real version.
    MainWindow& create() { return windows.create(test.env); }
    // Creates and shows the windows as a start with these arguments would.
    MainWindow& start(const QStringList& arguments = {}, bool signedIn = true) {
        // Arguments and token are set before the windows exist, so they are found whether the
        // program reads them while creating a window or while showing it.
        test.env.arguments = arguments;
        if (signedIn)
            state.accessToken = QString(32, QLatin1Char('a'));
        // The returned reference is ignored because the same window is reached through
        // windows.main on the next lines.
        create();
        windows.main->show();
        return *windows.main;
    }

    // Builds a path without creating anything, which is how tests get the name of a file that does
    // not exist.
    QString path(const QString& name) const { return files.path() + QLatin1Char('/') + name; }
    // Writes a one-colour picture and returns its path. With no format given, Qt picks the writer
    // from the file's extension; an explicit format lets the content differ from the name, as in
    // PNG data called .jpg. Tests give their pictures different sizes or colours so that the
    // preview reveals which file it shows.
    QString image(const QString& name, QSize size = QSize(40, 30), QColor color = Qt::red,
                  const char* format = nullptr) const {
        // GIF is recognised by its lower-case extension and takes the handwritten route; the
        // format argument plays no part there.
        if (name.endsWith(QLatin1String(".gif")))
            return gif(name, size, color);
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(color);
        const QString p = path(name);
        // A picture that cannot be written ends the whole test program, since a check against a
        // file that is not there would only mislead. It also means that the Qt image plugin for
        // each format used has to be installed.
        if (!picture.save(p, format))
            qFatal("cannot write test image");
        return p;
    }
    // Qt reads GIF but cannot write it: a one-colour GIF, written by hand. The LZW stream
    // restarts every two pixels, so its codes stay three bits wide.
    QString gif(const QString& name, QSize size, QColor color) const {
        QByteArray bytes("GIF89a");
        // GIF stores its sizes as two bytes with the low one first: a width of 300, which is
        // 0x012C, is written as 2C 01. Sizes therefore have to stay within 65535.
        auto word = [&bytes](int v) { bytes.append(char(v & 0xFF)).append(char(v >> 8)); };
        word(size.width());
        word(size.height());
        // The two zero bytes after the table flag are the background colour index and the pixel
        // aspect ratio, which GIF expects even when they are not used.
        bytes.append(char(0x80)).append(char(0)).append(char(0)); // two-entry colour table
        bytes.append(char(color.red())).append(char(color.green())).append(char(color.blue()));
        // The second table entry, black. The pixels written below all use index 0, but a GIF
        // colour table cannot hold fewer than two entries.
        bytes.append(3, char(0));
        // Starts the image descriptor: position 0,0 and then the full size, so that the single
        // frame covers the whole picture.
        bytes.append(char(0x2C));
        word(0);
        word(0);
        word(size.width());
        word(size.height());
        // A minimum code size of 2 reserves the values 0 to 3 for colours, makes 4 the clear code
        // and 5 the end code, and starts the codes at three bits. The literals passed to code()
        // below follow from it.
        bytes.append(char(0)).append(char(2)); // no local table; minimum code size 2
        QByteArray data;
        quint32 buffer = 0;
        int bits = 0;
        // Packs three-bit codes with the lowest bits first. The codes 4, 0, 0 for the first two
        // pixels make nine bits: the byte 0x04 goes out and one bit stays in the buffer, so the
        // next clear code is added one place higher and the second byte becomes 0x08.
        auto code = [&](quint32 c) {
            buffer |= c << bits;
            bits += 3;
            while (bits >= 8) {
                data.append(char(buffer & 0xFF));
                buffer >>= 8;
                bits -= 8;
            }
        };
        // The pixel count decides the length of the stream. Three pixels give clear, 0, 0, clear,
        // 0, end: six codes, 18 bits, so two full bytes and a third with the last two bits.
        const int pixels = size.width() * size.height();
        for (int i = 0; i < pixels; ++i) {
            // A decoder adds a table entry for each code after the first one following a clear.
            // Without the restart the table would fill up, the decoder would start to read
            // four-bit codes, and the three-bit stream would turn into nonsense.
            if (i % 2 == 0)
                code(4); // clear
            code(0);
        }
        code(5); // end
        // The last bits rarely fill a byte. They are written with zeros above them; without this
        // step the end code could be cut off.
        if (bits > 0)
            data.append(char(buffer & 0xFF));
        // GIF data goes out in blocks whose length is a single byte, hence at most 255. A 30 by 20
        // picture has 600 pixels and 901 codes, which make 338 bytes: one block of 255 and one of
        // 83.
        for (qsizetype at = 0; at < data.size(); at += 255) {
            const QByteArray block = data.mid(at, 255);
            bytes.append(char(block.size())).append(block);
        }
        // The empty block ends the image data and 0x3B ends the file.
        bytes.append(char(0)).append(char(0x3B));
        QFile f(path(name));
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write test file");
        f.write(bytes);
        // The name is copied into the result before the QFile is destroyed. Its destructor then
        // closes the file, so the bytes are on disk when the caller gets the path.
        return f.fileName();
    }
    // Writes the same plain text whatever the name says. A name such as notes.png therefore gives
    // a file whose extension promises a picture while its content is none.
    QString textFile(const QString& name) const {
        QFile f(path(name));
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write test file");
        f.write("just text\n");
        return f.fileName();
    }
    // The quick-upload album, as config.ini bytes in Windows-1251 ("Отпуск").
    void writeFastAlbum() const {
        // Tests call this before start(). The bytes are given as escapes because a literal in this
        // UTF-8 source would be stored in UTF-8 and not in Windows-1251.
        test.writeFile(QStringLiteral("config.ini"),
                       QByteArray("[Options]\r\nFastAlbum=\xCE\xF2\xEF\xF3\xF1\xEA\r\n"));
    }
    // The place the picture takes inside the preview box, in the label's own coordinates, so
    // previewFits can compare it with a rectangle worked out from the box.
    QRect previewRect() const { return static_cast<PreviewLabel*>(ui(*windows.main).preview)->pictureRect(); }
    // Reads the pixmap handed to the label and not what is painted. One pixel is enough because
    // the test pictures have a single colour.
    QColor previewColor() const { return ui(*windows.main).preview->pixmap().toImage().pixelColor(0, 0); }
    // Returns the entries as the user sees them, including the mark added to an unsupported file;
    // queuedFiles() and selection() give the bare paths.
    QStringList listEntries() const {
        QStringList entries;
        for (int i = 0; i < ui(*windows.main).fileList->count(); ++i)
            entries << ui(*windows.main).fileList->item(i)->text();
        return entries;
    }
};

// The tops that differ between the layouts, and the preview's height. The designed state is
// the single-file layout with the settings link one pixel higher.
void checkLayout(const MainWindow& f, bool fileList, bool designed = false) {
    // The list layout makes room by moving everything below the list down by 48: the upload button
    // goes from 87 to 135, the preview grows from 128 to 176 and the window from 178 to 226.
    const int shift = fileList ? 48 : 0;
    // A failed QCOMPARE returns from this helper only, so the calling test runs on after it; the
    // failure is recorded all the same.
    QCOMPARE(ui(f).progressBar->y(), 131 + shift);
    QCOMPARE(ui(f).uploadButton->y(), 87 + shift);
    QCOMPARE(ui(f).albumLabel->y(), 77 + shift);
    QCOMPARE(ui(f).albumBox->y(), 96 + shift);
    QCOMPARE(ui(f).versionLabel->y(), 158 + shift);
    // The addition binds tighter than the conditional, so the designed position is a plain 157
    // without the shift. A top of 157 shows that no layout has been applied yet, 158 that the
    // single-file layout has been.
    QCOMPARE(ui(f).settingsLink->y(), designed ? 157 : 158 + shift);
    QCOMPARE(ui(f).preview->height(), 128 + shift);
    QCOMPARE(ui(f).preview->width(), 145);
    QCOMPARE(f.size(), QSize(694, 178 + shift));
    // Equal minimum and maximum sizes keep the user from resizing the window. They have to follow
    // the height when the layout changes.
    QCOMPARE(f.minimumSize(), f.maximumSize());
    QCOMPARE(ui(f).pathField->isHidden(), fileList);
    QCOMPARE(ui(f).fileList->isHidden(), !fileList);
    QCOMPARE(f.multiFileLayout(), fileList);
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs a test once for each row of the
// slot with the same name and the ending _data. Windows, settings and files are built anew in each
// run; the clipboard belongs to the application and is shared.
class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void designedState_data() {
        QTest::addColumn<QString>("control");
        // Geometry is relative to the control's parent. The list and the path field overlap here
        // because only one of them is visible at a time.
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("wordmark") << "wordmark" << QRect(6, 8, 175, 71);
        QTest::newRow("pathField") << "pathField" << QRect(12, 50, 431, 21);
        QTest::newRow("fileList") << "fileList" << QRect(12, 48, 431, 69);
        QTest::newRow("openButton") << "openButton" << QRect(449, 48, 75, 25);
        QTest::newRow("albumBox") << "albumBox" << QRect(12, 96, 169, 21);
        QTest::newRow("uploadButton") << "uploadButton" << QRect(356, 87, 168, 38);
        QTest::newRow("progressBar") << "progressBar" << QRect(12, 131, 512, 21);
        QTest::newRow("preview") << "preview" << QRect(536, 27, 145, 128);
        QTest::newRow("signInArrow") << "signInArrow" << QRect(671, 8, 17, 20);
    }
    void designedState() {
        QFETCH(QString, control);
        QFETCH(QRect, geometry);
        Harness h;
        // The windows stay hidden in this test, as showing them starts the program's own work on
        // the controls.
        MainWindow& f = h.create();
        // The control is looked up by its object name, so a row has to use exactly the name set in
        // the window.
        QCOMPARE(f.findChild<QWidget*>(control)->geometry(), geometry);
    }

    void startState() {
        Harness h;
        // Also uses create(), since the texts and positions checked below are those from before
        // the first showing.
        MainWindow& f = h.create();
        QCOMPARE(f.size(), QSize(694, 178));
        QCOMPARE(f.minimumSize(), f.maximumSize());
        QVERIFY(!(f.windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(f.windowTitle(), QStringLiteral("Kvorbel"));
        // Labels: left-aligned ones keep their left edge, right-aligned ones their right edge.
        QCOMPARE(ui(f).albumLabel->pos(), QPoint(12, 77));
        // QRect::right() is left plus width minus one, so one is added to get the true edge: 575 +
        // 93 = 668. The width of the text depends on the font, which leaves the right edge as the
        // value that can be relied on.
        QCOMPARE(ui(f).loginLabel->geometry().right() + 1, 575 + 93);
        QCOMPARE(ui(f).loginLabel->y(), 5);
        QCOMPARE(ui(f).versionLabel->pos(), QPoint(12, 158));
        QCOMPARE(ui(f).settingsLink->geometry().right() + 1, 628 + 53);
        QCOMPARE(ui(f).settingsLink->y(), 157);
        // pixelSize() returns -1 for a font set in points, so these checks also hold the program
        // to sizes in pixels, which do not change with the screen's resolution.
        QCOMPARE(f.font().pixelSize(), 11);
        QCOMPARE(ui(f).versionLabel->font().pixelSize(), 9);
        QCOMPARE(ui(f).loginLabel->font().pixelSize(), 12);
        QVERIFY(ui(f).loginLabel->font().bold());
        QVERIFY(ui(f).loginLabel->alignment() & Qt::AlignRight);
        QVERIFY(ui(f).settingsLink->alignment() & Qt::AlignRight);
        QCOMPARE(ui(f).settingsLink->palette().color(QPalette::WindowText), QColor(0, 0, 0x80));

        // A placeholder that start() replaces; versionLabel() checks the text that takes its
        // place.
        QCOMPARE(ui(f).versionLabel->text(), QStringLiteral("Label3"));
        QCOMPARE(ui(f).albumBox->currentText(), QStringLiteral("С компа"));
        QVERIFY(ui(f).pathField->text().isEmpty());
        QVERIFY(!ui(f).uploadButton->isEnabled());
        QVERIFY(ui(f).fileList->isHidden());
        QCOMPARE(ui(f).fileList->count(), 0);
        QVERIFY(!ui(f).quickUploadTimer->isActive());
        QCOMPARE(ui(f).quickUploadTimer->interval(), 1000);
        QCOMPARE(ui(f).progressBar->minimum(), 0);
        QCOMPARE(ui(f).progressBar->maximum(), 50);
        QCOMPARE(ui(f).wordmark->pixmap().size(), QSize(171, 47));
        QCOMPARE(ui(f).signInArrow->pixmap().size(), QSize(9, 6));
        QCOMPARE(ui(f).preview->pixmap().size(), QSize(128, 128));
        // The picture shown at first is the one kept in the shared state. Other tests compare with
        // it to tell that the preview has not changed.
        QCOMPARE(h.state.defaultPreview.toImage(), ui(f).preview->pixmap().toImage());
    }

    // The album of the last upload comes back as the album box's text, and that text is the
    // album the upload button waits for: once a picture is chosen the button comes on for a
    // named album and stays off for an empty one.
    void lastAlbumIsTheAlbumText_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("album");
        // Whether the upload button comes on once a good picture is chosen. The picture is the
        // same in each row, so the album alone makes the difference.
        QTest::addColumn<bool>("uploadable");
        QTest::newRow("saved in Windows-1251")
            << QByteArray("[Options]\r\nLastAlbum=\xCE\xF2\xEF\xF3\xF1\xEA\r\n") << "Отпуск" << true;
        QTest::newRow("none saved") << QByteArray() << "С компа" << true;
        // A key that is present but empty is not the same as a missing one: it clears the box,
        // while a missing key leaves the default album in it.
        QTest::newRow("saved empty") << QByteArray("[Options]\r\nLastAlbum=\r\n") << "" << false;
    }
    void lastAlbumIsTheAlbumText() {
        QFETCH(QByteArray, config);
        QFETCH(QString, album);
        QFETCH(bool, uploadable);
        Harness h;
        // For the row without saved settings no file is written, so the window meets a missing
        // album and not an empty one.
        if (!config.isEmpty())
            h.test.writeFile(QStringLiteral("config.ini"), config);
        MainWindow& f = h.start();
        QCOMPARE(ui(f).albumBox->currentText(), album);
        // The outer list holds one answer for each time the open dialog is asked for, the inner
        // one the files chosen in it. It has to be filled before openFiles() is called.
        h.test.dialogs.fileChoices = {{h.image(QStringLiteral("a.png"))}};
        f.openFiles();
        // Choosing a picture must leave the album alone; otherwise the button's state below would
        // say nothing about the saved one.
        QCOMPARE(ui(f).albumBox->currentText(), album);
        QCOMPARE(ui(f).uploadButton->isEnabled(), uploadable);
    }

    // Switches to the list, back and to the list again, so that a shift applied twice or not taken
    // back would show in the positions.
    void layouts() {
        Harness h;
        MainWindow& f = h.create();
        f.applyFileListLayout();
        ui(f).fileList->addItems({QStringLiteral("/a.png"), QStringLiteral("/b.png")});
        checkLayout(f, true);
        QCOMPARE(ui(f).fileList->count(), 2);
        f.applySingleFileLayout();
        // The settings link is now expected at 158 and not at its designed 157, because a layout
        // has been applied.
        checkLayout(f, false);
        // Going back to the single-file layout empties the list as well, so old entries cannot
        // come back with the next list layout.
        QCOMPARE(ui(f).fileList->count(), 0);
        f.applyFileListLayout();
        checkLayout(f, true);
    }

    void versionLabel() {
        Harness h;
        // Started without a token: the version appears whether or not anyone is signed in.
        MainWindow& f = h.start({}, false);
        QCOMPARE(ui(f).versionLabel->text(), QStringLiteral("Версия 1.0.4582"));
        // The label has to grow with its text, since the designed width was made for the shorter
        // placeholder and would cut the version off.
        QVERIFY(ui(f).versionLabel->width() >=
                ui(f).versionLabel->fontMetrics().horizontalAdvance(ui(f).versionLabel->text()));
    }

    // What a new text in the path field does to the button and the preview. The content of the
    // file decides: text in a file named .png is refused.
    void pathChangeRule_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("previewChanges");
        QTest::newRow("image") << true << "image" << true << true;
        QTest::newRow("text file named .png") << true << "text" << false << false;
        QTest::newRow("missing file") << true << "missing" << false << false;
        QTest::newRow("directory") << true << "directory" << false << false;
        QTest::newRow("emptied") << true << "empty" << false << false;
        // The button is expected to be on here only because the test switches it on beforehand;
        // the rule leaves it alone.
        QTest::newRow("signed out: nothing happens") << false << "image" << true << false;
    }
    void pathChangeRule() {
        QFETCH(bool, signedIn);
        QFETCH(QString, kind);
        QFETCH(bool, enabled);
        QFETCH(bool, previewChanges);
        Harness h;
        MainWindow& f = h.start({}, signedIn);
        const QString image = h.image(QStringLiteral("blue.png"), QSize(30, 20), Qt::blue);
        const QString text = h.textFile(QStringLiteral("notes.png"));
        {
            // The old path is set with signals blocked so that the rule does not run yet. It is
            // needed for the emptied row: setting an empty text in an empty field is no change,
            // and the rule would not be called at all. The block ends with the scope, before the
            // real change.
            const QSignalBlocker blocker(ui(f).pathField);
            ui(f).pathField->setText(QStringLiteral("/previous"));
        }
        // Signed out the rule must leave the button alone, so start from the opposite state.
        ui(f).uploadButton->setEnabled(!signedIn);
        const QMap<QString, QString> paths{{QStringLiteral("image"), image},
                                           {QStringLiteral("text"), text},
                                           {QStringLiteral("missing"), h.path(QStringLiteral("gone.png"))},
                                           {QStringLiteral("directory"), h.files.path()},
                                           {QStringLiteral("empty"), QString()}};
        // The only step of the test that triggers the rule.
        ui(f).pathField->setText(paths.value(kind));
        QCOMPARE(ui(f).uploadButton->isEnabled(), enabled);
        // Compares two truth values: the preview has the size of the test picture exactly when the
        // row expects a change. The default picture is 128 by 128, so the two cannot be confused.
        QCOMPARE(ui(f).preview->pixmap().size() == QSize(30, 20), previewChanges);
        if (!previewChanges)
            QCOMPARE(ui(f).preview->pixmap().toImage(), h.state.defaultPreview.toImage());
        // A bad path in the field is passed over in silence, unlike the same file on the command
        // line, which brings up a notice.
        QVERIFY(h.test.dialogs.boxes.isEmpty());
    }

    void sameTextAgainIsNoChange() {
        Harness h;
        MainWindow& f = h.start();
        const QString image = h.image(QStringLiteral("a.png"));
        ui(f).pathField->setText(image);
        QVERIFY(ui(f).uploadButton->isEnabled());
        // The button is switched off by hand so that a second run of the rule would show, as it
        // would switch the button on again. QLineEdit sends no textChanged when the text stays the
        // same.
        ui(f).uploadButton->setEnabled(false);
        ui(f).pathField->setText(image);
        QVERIFY(!ui(f).uploadButton->isEnabled());
    }

    // In the single-file layout the path has to name an existing file, in the list layout the
    // number of entries counts. The list rows give the path the opposite quality, so a rule that
    // looked at the path there would fail.
    void albumChangeRule_data() {
        QTest::addColumn<QString>("album");
        QTest::addColumn<bool>("fileList");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("entries");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("title, existing path") << "Отпуск" << false << "image" << 0 << true;
        QTest::newRow("no title, existing path") << "" << false << "image" << 0 << false;
        QTest::newRow("title, missing path") << "Отпуск" << false << "missing" << 0 << false;
        QTest::newRow("title, empty path") << "Отпуск" << false << "" << 0 << false;
        QTest::newRow("title, path is a folder") << "Отпуск" << false << "folder" << 0 << false;
        QTest::newRow("title, list with entries") << "Отпуск" << true << "missing" << 2 << true;
        QTest::newRow("title, empty list") << "Отпуск" << true << "image" << 0 << false;
        QTest::newRow("no title, list with entries") << "" << true << "image" << 2 << false;
    }
    void albumChangeRule() {
        QFETCH(QString, album);
        QFETCH(bool, fileList);
        QFETCH(QString, path);
        QFETCH(int, entries);
        QFETCH(bool, enabled);
        Harness h;
        MainWindow& f = h.start();
        const QMap<QString, QString> paths{{QStringLiteral("image"), h.image(QStringLiteral("a.png"))},
                                           {QStringLiteral("missing"), h.path(QStringLiteral("gone.png"))},
                                           {QStringLiteral("folder"), h.files.path()},
                                           {QString(), QString()}};
        {
            // Setting the path would otherwise run the path rule, which changes the same button
            // and the preview.
            const QSignalBlocker blocker(ui(f).pathField);
            ui(f).pathField->setText(paths.value(path));
        }
        if (fileList) {
            f.applyFileListLayout();
            // These files do not exist. The row with two entries still expects the button on, so
            // the album rule counts entries and does not look at the disk.
            for (int i = 0; i < entries; ++i)
                ui(f).fileList->addItem(QStringLiteral("/x%1.png").arg(i));
        }
        {
            // Gives the box an old title without calling the rule, so that the title under test is
            // a real change, the empty one included.
            const QSignalBlocker blocker(ui(f).albumBox);
            ui(f).albumBox->setEditText(QStringLiteral("старый"));
        }
        // Starts from the opposite of the expected state, so the test passes only if the rule has
        // really set the button.
        ui(f).uploadButton->setEnabled(!enabled);
        ui(f).albumBox->setEditText(album); // as the user's typing does
        QCOMPARE(ui(f).uploadButton->isEnabled(), enabled);
    }

    void commandLineFiles_data() {
        QTest::addColumn<bool>("firstIsText");
        QTest::newRow("all pictures") << false;
        QTest::newRow("first is a text file") << true;
    }
    void commandLineFiles() {
        QFETCH(bool, firstIsText);
        Harness h;
        const QString first = firstIsText ? h.textFile(QStringLiteral("readme.txt"))
                                          : h.image(QStringLiteral("1.png"), {30, 20});
        // The three pictures differ in size and colour; a preview of 30 by 20 can only be the
        // first one.
        const QStringList arguments{first, h.image(QStringLiteral("2.jpg"), {40, 30}, Qt::green),
                                    h.image(QStringLiteral("3.bmp"), {50, 40}, Qt::blue)};
        MainWindow& f = h.start(arguments);
        checkLayout(f, true);
        // A file the host would not take is marked in the list, and stays in it.
        QStringList shown = arguments;
        // The mark belongs to the displayed text alone. The paths from queuedFiles() and
        // selection() are compared with the plain arguments below, as a marked path could not be
        // opened.
        if (firstIsText)
            shown[0] += QStringLiteral(" — не изображение");
        QCOMPARE(h.listEntries(), shown);
        QCOMPARE(f.queuedFiles(), arguments);
        QCOMPARE(f.selection(), arguments);
        QCOMPARE(ui(f).fileList->currentRow(), 0);
        QVERIFY(ui(f).fileList->item(0)->isSelected());
        // The button is on even when the first file is no picture, because the list has other
        // entries to send.
        QVERIFY(ui(f).uploadButton->isEnabled());
        // No quick-upload album is configured here, so several files on the command line alone do
        // not start an upload.
        QVERIFY(!ui(f).quickUploadTimer->isActive());
        if (firstIsText) {
            QCOMPARE(h.test.dialogs.notices(), QStringList{kSomeUnsupported});
            // The first entry is selected but cannot be shown, so the default picture stays; the
            // window does not move on to the next good entry.
            QCOMPARE(ui(f).preview->pixmap().toImage(), h.state.defaultPreview.toImage());
        } else {
            QVERIFY(h.test.dialogs.boxes.isEmpty());
            QCOMPARE(ui(f).preview->pixmap().size(), QSize(30, 20));
        }
    }

    void oneCommandLineImage() {
        Harness h;
        // A name outside ASCII shows that the path survives the way from the arguments to the
        // field and the preview.
        const QString image = h.image(QStringLiteral("фото.gif"), {30, 20}, Qt::blue);
        MainWindow& f = h.start({image});
        // A single file leaves the designed positions as they are; no layout is applied, so the
        // settings link is still at 157.
        checkLayout(f, false, true);
        QCOMPARE(ui(f).pathField->text(), image);
        QCOMPARE(f.selection(), QStringList{image});
        QVERIFY(ui(f).uploadButton->isEnabled());
        QCOMPARE(ui(f).preview->pixmap().size(), QSize(30, 20));
        QCOMPARE(h.previewColor(), QColor(Qt::blue));
        QVERIFY(h.test.dialogs.boxes.isEmpty());
        QVERIFY(!ui(f).quickUploadTimer->isActive());
    }

    // The three ways a lone argument can fail: wrong content, wrong content behind a picture's
    // name, and no file at all. They all bring the same notice.
    void oneCommandLineNonImage_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("create");
        QTest::newRow("text file") << "notes.txt" << true;
        QTest::newRow("text with a picture extension") << "notes.jpg" << true;
        QTest::newRow("missing file") << "gone.png" << false;
    }
    void oneCommandLineNonImage() {
        QFETCH(QString, name);
        QFETCH(bool, create);
        Harness h;
        // With this album a good file would start the timer, as quickUpload() shows; the check
        // below that it is not running therefore has a meaning.
        h.writeFastAlbum();
        const QString path = create ? h.textFile(name) : h.path(name);
        MainWindow& f = h.start({path});
        QCOMPARE(h.test.dialogs.notices(), QStringList{kNotAnImage.arg(path)});
        QCOMPARE(h.test.dialogs.boxes.first().caption, h.test.env.applicationTitle());
        // The path stays in the field for the user to see, while the selection stays empty, so
        // there is nothing to upload.
        QCOMPARE(ui(f).pathField->text(), path);
        QVERIFY(!ui(f).uploadButton->isEnabled());
        QVERIFY(f.selection().isEmpty());
        QVERIFY(!ui(f).quickUploadTimer->isActive());
        checkLayout(f, false, true);
    }

    void signedOutIgnoresCommandLine() {
        Harness h;
        h.writeFastAlbum();
        const QString image = h.image(QStringLiteral("a.png"));
        // Two arguments and a quick-upload album would fill the list and start the timer for a
        // signed-in user. Without a token the checks below expect no trace of them, and no notice
        // either.
        MainWindow& f = h.start({image, image}, false);
        QVERIFY(ui(f).pathField->text().isEmpty());
        QVERIFY(f.selection().isEmpty());
        QCOMPARE(ui(f).fileList->count(), 0);
        QVERIFY(!ui(f).uploadButton->isEnabled());
        QVERIFY(!ui(f).quickUploadTimer->isActive());
        QVERIFY(h.test.dialogs.boxes.isEmpty());
        checkLayout(f, false, true);
    }

    void quickUpload_data() {
        // One file and several files end up in different layouts, so the timer is checked for
        // both.
        QTest::addColumn<int>("count");
        QTest::newRow("one file") << 1;
        QTest::newRow("several files") << 2;
    }
    void quickUpload() {
        QFETCH(int, count);
        Harness h;
        h.writeFastAlbum();
        QStringList arguments;
        for (int i = 0; i < count; ++i)
            arguments << h.image(QStringLiteral("%1.png").arg(i));
        MainWindow& f = h.start(arguments);
        QCOMPARE(ui(f).albumBox->currentText(), QStringLiteral("Отпуск"));
        // The test only checks that the upload is due. It ends without waiting for the interval,
        // so no upload is started from here.
        QVERIFY(ui(f).quickUploadTimer->isActive());
        QCOMPARE(ui(f).quickUploadTimer->interval(), 1000);
        QVERIFY(ui(f).uploadButton->isEnabled());
    }

    void chooseFiveThenThree() {
        Harness h;
        MainWindow& f = h.start();
        QStringList five, three;
        // Each file has its own width, 20 to 24 in the first choice and 30 to 32 in the second, so
        // the size of the preview tells both the choice and the entry.
        for (int i = 0; i < 5; ++i)
            five << h.image(QStringLiteral("five%1.png").arg(i), {20 + i, 20});
        for (int i = 0; i < 3; ++i)
            three << h.image(QStringLiteral("three%1.png").arg(i), {30 + i, 20});
        h.test.dialogs.fileChoices = {five, three};
        f.openFiles();
        QCOMPARE(h.listEntries(), five);
        f.openFiles();
        // A choice in the dialog replaces the earlier one; the five files must not remain above
        // the three.
        QCOMPARE(h.listEntries(), three);
        QCOMPARE(f.selection(), three);
        QCOMPARE(ui(f).fileList->currentRow(), 0);
        QCOMPARE(ui(f).pathField->text(), three.first());
        QCOMPARE(ui(f).preview->pixmap().size(), QSize(30, 20));
        QVERIFY(ui(f).uploadButton->isEnabled());
        checkLayout(f, true);
        // For an open dialog the recorder keeps the filter as its text, so this checks both the
        // filter and that the dialog was opened twice.
        QCOMPARE(h.test.dialogs.texts(RecordingDialogs::Kind::OpenFiles),
                 QStringList(2, QStringLiteral(
                                    "Файлы изображений|*.jpg;*.jpeg;*.png;*.gif;*.bmp;*.webp;*.heic;*.heif;"
                                    "*.avif|Все файлы|*")));
    }

    void chooseSeveralThenOne() {
        Harness h;
        MainWindow& f = h.start();
        const QString a = h.image(QStringLiteral("a.png")), b = h.image(QStringLiteral("b.png"));
        const QString single = h.image(QStringLiteral("one.jpg"), {25, 15}, Qt::green);
        // Two answers: two files first, then a single one, which has to bring the window back out
        // of the list layout.
        h.test.dialogs.fileChoices = {{a, b}, {single}};
        f.openFiles();
        checkLayout(f, true);
        f.openFiles();
        checkLayout(f, false);
        QCOMPARE(ui(f).fileList->count(), 0);
        QCOMPARE(ui(f).pathField->text(), single);
        QCOMPARE(f.selection(), QStringList{single});
        QCOMPARE(ui(f).preview->pixmap().size(), QSize(25, 15));
        QVERIFY(ui(f).uploadButton->isEnabled());
    }

    void cancelledDialogChangesNothing() {
        Harness h;
        MainWindow& f = h.start();
        const QStringList chosen{h.image(QStringLiteral("a.png")), h.image(QStringLiteral("b.png"))};
        // The empty second answer stands for a cancelled dialog.
        h.test.dialogs.fileChoices = {chosen, {}};
        f.openFiles();
        const QPixmap before = ui(f).preview->pixmap();
        f.openFiles();
        // Proves that the second dialog was really opened; otherwise an unchanged window would
        // mean nothing.
        QCOMPARE(h.test.dialogs.texts(RecordingDialogs::Kind::OpenFiles).size(), 2);
        QCOMPARE(f.selection(), chosen);
        QCOMPARE(h.listEntries(), chosen);
        QCOMPARE(ui(f).pathField->text(), chosen.first());
        // The cache key identifies the pixmap itself. It would also change if the same picture had
        // been loaded once more, which a comparison of pixels would miss.
        QCOMPARE(ui(f).preview->pixmap().cacheKey(), before.cacheKey());
        QVERIFY(ui(f).uploadButton->isEnabled());
        checkLayout(f, true);
    }

    void choosingWhileSignedOut() {
        Harness h;
        MainWindow& f = h.start({}, false);
        h.test.dialogs.fileChoices = {{h.image(QStringLiteral("a.png"))}};
        f.openFiles();
        QCOMPARE(h.test.dialogs.notices(), QStringList{QStringLiteral("Вы не авторизованы!")});
        // The sign-in is checked before the dialog is opened, so the prepared answer stays unused
        // and the user does not pick files in vain.
        QVERIFY(h.test.dialogs.texts(RecordingDialogs::Kind::OpenFiles).isEmpty());
        QVERIFY(f.selection().isEmpty());
        QVERIFY(ui(f).pathField->text().isEmpty());
    }

    // A chosen file that cannot be shown: the error is reported, the new choice and path stay,
    // and the layout and the list keep their previous state.
    void chosenFileThatCannotBeShown() {
        Harness h;
        MainWindow& f = h.start();
        const QStringList earlier{h.image(QStringLiteral("a.png")), h.image(QStringLiteral("b.png"))};
        const QString broken = h.textFile(QStringLiteral("broken.bmp"));
        h.test.dialogs.fileChoices = {earlier, {broken}};
        f.openFiles();
        // Taken after the first choice, so it stands for the picture of the earlier list and not
        // for the default one.
        const qint64 preview = ui(f).preview->pixmap().cacheKey();
        f.openFiles();
        QCOMPARE(h.test.dialogs.errors(),
                 QStringList{QStringLiteral("Не удалось прочитать изображение из файла \"%1\"").arg(broken)});
        QCOMPARE(f.selection(), QStringList{broken});
        QCOMPARE(ui(f).pathField->text(), broken);
        // The path field has changed to a file that is no picture, and that switches the button
        // off although the list still shows its old entries.
        QVERIFY(!ui(f).uploadButton->isEnabled());
        QCOMPARE(h.listEntries(), earlier);
        QCOMPARE(ui(f).preview->pixmap().cacheKey(), preview);
        checkLayout(f, true);
    }

    // The arrow keys move the list's selection and the preview follows, as it does a click.
    void keyboardSelectionShowsEntry() {
        Harness h;
        const QStringList arguments{h.image(QStringLiteral("a.png"), {30, 20}),
                                    h.image(QStringLiteral("b.gif"), {10, 40}, Qt::green)};
        MainWindow& f = h.start(arguments);
        QCOMPARE(h.previewColor(), QColor(Qt::red));
        ui(f).fileList->setFocus();
        // The start has already selected row 0, so one step down leads to row 1.
        QTest::keyClick(ui(f).fileList, Qt::Key_Down);
        QCOMPARE(ui(f).fileList->currentRow(), 1);
        QCOMPARE(ui(f).preview->pixmap().size(), QSize(10, 40));
        QCOMPARE(h.previewColor(), QColor(Qt::green));
        QVERIFY(h.test.dialogs.boxes.isEmpty());
    }

    // A camera-sized picture is decoded off the window thread: the click returns before it is
    // shown, and it fills the preview when ready. A decode that a later choice made stale never
    // reaches the preview, even when it finishes after the newer one started.
    void largePreviewDecodedOffWindowThread() {
        Harness h;
        const QString small = h.image(QStringLiteral("small.png"), {30, 20}, Qt::green);
        const QString blue = h.image(QStringLiteral("blue.jpg"), {2400, 1800}, Qt::blue);
        const QString red = h.image(QStringLiteral("red.jpg"), {1800, 2400}, Qt::red);
        MainWindow& f = h.start({small, blue, red});
        auto* decoder = f.findChild<PreviewDecoder*>(QStringLiteral("previewDecoder"));
        QVERIFY(decoder != nullptr);
        // Set up before the first click, so that no finished decode is missed.
        QSignalSpy decoded(decoder, &PreviewDecoder::decoded);
        // Item views take mouse events on their viewport, and visualItemRect() is given in the
        // same coordinates, so the centre of the row is hit wherever the list stands.
        const auto click = [&](int row) {
            QTest::mouseClick(ui(f).fileList->viewport(), Qt::LeftButton, {},
                              ui(f).fileList->visualItemRect(ui(f).fileList->item(row)).center());
        };

        click(2); // the red photo: its decode starts and the window goes on
        // Checked before the event loop runs again. The result can only be delivered by that loop,
        // so the decode is still pending and the old small picture is still in place.
        QVERIFY(decoder->pending());
        QCOMPARE(ui(f).preview->pixmap().size(), QSize(30, 20));
        click(0); // the small picture is shown at once; the red one is no longer wanted
        QVERIFY(!decoder->pending());
        QCOMPARE(h.previewColor(), QColor(Qt::green));
        click(1); // queued behind the red one's decode, so it is delivered after it
        // Runs the event loop until the decoder has nothing left to deliver, or until the time
        // limit fails the test.
        QTRY_VERIFY(!decoder->pending());

        // Two decodes were started but one signal arrived: the result of the red photo was dropped
        // and not announced.
        QCOMPARE(decoded.size(), 1);
        const QImage shown = ui(f).preview->pixmap().toImage();
        // The list layout leaves a box of 145 by 176. The 2400 by 1800 photo is limited by the
        // width: 1800 × 145 / 2400 = 108.75, which comes out as a height of 108.
        QCOMPARE(shown.width(), 145); // decoded to fit, proportions kept
        QCOMPARE(shown.height(), 108);
        const QColor centre = shown.pixelColor(shown.width() / 2, shown.height() / 2);
        // JPEG does not keep colours exactly, so the check asks for clearly blue and not for one
        // exact value.
        QVERIFY2(centre.blue() > 200 && centre.red() < 60, qPrintable(centre.name()));
        QVERIFY(h.test.dialogs.boxes.isEmpty());
    }

    // A named pipe or a device among the command-line files must not hold the window: it is
    // refused like a file that is no picture, and the program goes on. Shown again from the
    // list, the device is named as no regular file: it is never read as a picture.
    void commandLineSpecialFiles_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("named pipe alone") << "fifo";
        QTest::newRow("device in a list") << "device";
    }
    void commandLineSpecialFiles() {
        QFETCH(QString, kind);
        Harness h;
        QStringList arguments;
        if (kind == QLatin1String("fifo")) {
            const QString fifo = h.path(QStringLiteral("pipe.jpg"));
            // A pipe has no writer here, so a plain open for reading would block for good. The
            // picture extension makes sure that the name alone cannot get it refused.
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            arguments = {fifo};
        } else {
            arguments = {QStringLiteral("/dev/zero.jpg"), h.image(QStringLiteral("a.png"))};
            // A link gives the device a name with a picture extension in the test directory; the
            // first argument is set to that link just below. Reading it would deliver zeros
            // without end.
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), h.path(QStringLiteral("zero.jpg"))));
            arguments[0] = h.path(QStringLiteral("zero.jpg"));
        }
        MainWindow& f = h.start(arguments); // would never return if the pipe were opened and read
        // A lone bad file is named in the notice, while a list gets the general remark that some
        // files are skipped. The test waits for exactly one of the two.
        QCOMPARE(h.test.dialogs.notices(),
                 QStringList{arguments.size() == 1 ? kNotAnImage.arg(arguments.first()) : kSomeUnsupported});
        QCOMPARE(ui(f).uploadButton->isEnabled(), arguments.size() > 1);
        // A single file leaves no list to click on, so the pipe's row ends here.
        if (arguments.size() == 1)
            return;
        // The picture, then the device again, as clicks on the list show them.
        for (const int row : {1, 0})
            QTest::mouseClick(ui(f).fileList->viewport(), Qt::LeftButton, {},
                              ui(f).fileList->visualItemRect(ui(f).fileList->item(row)).center());
        // The refusal at the start was a notice and the click's report is an error, so this list
        // holds the click's report alone.
        QCOMPARE(h.test.dialogs.errors(),
                 QStringList{QStringLiteral("\"%1\" не является обычным файлом.").arg(arguments.first())});
        QCOMPARE(h.previewColor(), QColor(Qt::red)); // the picture stays in the preview
    }

    void listClickShowsEntry() {
        Harness h;
        const QStringList arguments{h.image(QStringLiteral("a.png"), {30, 20}),
                                    h.image(QStringLiteral("b.gif"), {10, 40}, Qt::green)};
        MainWindow& f = h.start(arguments);
        // Row 0 is already selected after the start, so the second entry is the one whose click
        // changes something.
        QListWidgetItem* second = ui(f).fileList->item(1);
        QTest::mouseClick(ui(f).fileList->viewport(), Qt::LeftButton, {},
                          ui(f).fileList->visualItemRect(second).center());
        QCOMPARE(ui(f).preview->pixmap().size(), QSize(10, 40));
        QCOMPARE(h.previewColor(), QColor(Qt::green));
        QVERIFY(h.test.dialogs.boxes.isEmpty());
    }

    // A list entry that cannot be shown goes to the general error report, with the
    // application title as caption and a full stop added after a letter.
    void listClickErrorReport_data() {
        // Each kind of failure has its own text, so the user learns whether the name, the content
        // or the missing file is to blame.
        QTest::addColumn<QString>("kind");
        // The first two texts end with a bracket and a quotation mark and are expected without a
        // full stop; the third ends with a letter and gets one.
        QTest::addColumn<QString>("expected");
        QTest::newRow("unknown extension") << "unknown"
                                           << "Неизвестное расширение файла изображения (.txt)";
        // Qt could read this file by its content, but here the format has to match the extension,
        // so it is reported as unreadable.
        QTest::newRow("png data named .jpg") << "mislabelled"
                                             << "Не удалось прочитать изображение из файла \"%1\"";
        QTest::newRow("missing file") << "missing"
                                      << "Файл \"%1\" не найден.";
    }
    void listClickErrorReport() {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        Harness h;
        QString bad;
        if (kind == QLatin1String("unknown"))
            bad = h.textFile(QStringLiteral("notes.txt"));
        else if (kind == QLatin1String("mislabelled"))
            bad = h.image(QStringLiteral("really-a-png.jpg"), {30, 20}, Qt::red, "PNG");
        else
            bad = h.path(QStringLiteral("gone.gif"));
        // The bad file comes second, so the preview first holds a good picture whose survival can
        // be checked after the click.
        MainWindow& f = h.start({h.image(QStringLiteral("a.png"), {30, 20}), bad});
        const qint64 preview = ui(f).preview->pixmap().cacheKey();
        QTest::mouseClick(ui(f).fileList->viewport(), Qt::LeftButton, {},
                          ui(f).fileList->visualItemRect(ui(f).fileList->item(1)).center());
        // The path is filled in only where the text has a place for it, as QString::arg() prints a
        // warning when there is none.
        QCOMPARE(h.test.dialogs.errors(),
                 QStringList{expected.contains(QLatin1String("%1")) ? expected.arg(bad) : expected});
        QCOMPARE(h.test.dialogs.boxes.first().caption, QStringLiteral("Kvorbel"));
        QCOMPARE(ui(f).preview->pixmap().cacheKey(), preview);
        // The entry stays in the list although it could not be shown; the user decides what to do
        // with it.
        QCOMPARE(ui(f).fileList->count(), 2);
    }

    // The preview is centred and scaled down to fit with its proportions kept, never enlarged.
    void previewFits_data() {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<bool>("fileList");
        // The smaller of the two scales applies: 580 by 100 is divided by four to 145 by 25, and
        // 50 by 160 is multiplied by 128 / 160 = 0.8 to 40 by 128. In the list layout the box is
        // 176 high, so 100 by 704 becomes 25 by 176.
        QTest::addColumn<QSize>("shown");
        QTest::newRow("small stays small") << QSize(20, 10) << false << QSize(20, 10);
        QTest::newRow("exact fit") << QSize(145, 128) << false << QSize(145, 128);
        QTest::newRow("wide shrinks to the width") << QSize(580, 100) << false << QSize(145, 25);
        QTest::newRow("tall shrinks to the height") << QSize(50, 160) << false << QSize(40, 128);
        QTest::newRow("large shrinks to the box") << QSize(1450, 1280) << false << QSize(145, 128);
        QTest::newRow("tall in the list layout") << QSize(100, 704) << true << QSize(25, 176);
    }
    void previewFits() {
        QFETCH(QSize, picture);
        QFETCH(bool, fileList);
        QFETCH(QSize, shown);
        Harness h;
        MainWindow& f = h.start();
        // The layout has to come first because it sets the height of the box the picture is fitted
        // into.
        if (fileList)
            f.applyFileListLayout();
        f.loadPreview(h.image(QStringLiteral("p.png"), picture, Qt::red));
        // loadPreview() may return before a large picture is shown, so the geometry is read only
        // when the decoder has finished.
        QTRY_VERIFY(
            !f.findChild<PreviewDecoder*>(QStringLiteral("previewDecoder"))->pending()); // a large one
        const QRect box = ui(f).preview->rect();
        // Integer halves, with the odd pixel going to the right or the bottom: 20 by 10 in a box
        // of 145 by 128 starts at 62, 59.
        const QRect expected(QPoint((box.width() - shown.width()) / 2, (box.height() - shown.height()) / 2),
                             shown);
        QCOMPARE(h.previewRect(), expected);

        // What is actually painted: the red area of the preview box.
        const QImage painted = ui(f).preview->grab().toImage().scaled(box.size());
        // Starts as a null rectangle, which united() ignores, and then grows to enclose each red
        // pixel. If nothing red was painted it stays null and the comparison below fails.
        QRect red;
        for (int y = 0; y < painted.height(); ++y)
            for (int x = 0; x < painted.width(); ++x) {
                const QColor c = painted.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 60 && c.blue() < 60)
                    red = red.united(QRect(x, y, 1, 1));
            }
        // One pixel of difference is allowed, since smoothing and rounding can blur the edge of
        // the painted picture.
        QVERIFY2(qAbs(red.left() - expected.left()) <= 1 && qAbs(red.top() - expected.top()) <= 1 &&
                     qAbs(red.width() - shown.width()) <= 1 && qAbs(red.height() - shown.height()) <= 1,
                 qPrintable(QStringLiteral("painted %1,%2 %3x%4")
                                .arg(red.x())
                                .arg(red.y())
                                .arg(red.width())
                                .arg(red.height())));
    }

    void previewKeepsPictureOnFailure() {
        Harness h;
        MainWindow& f = h.start();
        f.loadPreview(h.image(QStringLiteral("a.png"), {30, 20}, Qt::blue));
        // loadPreview() reports a failure by throwing and leaves the message box to its caller.
        // Here the content is wrong, in the next line the format is not among those accepted,
        // though the picture itself is a good one.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, f.loadPreview(h.textFile(QStringLiteral("x.png"))));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, f.loadPreview(h.image(QStringLiteral("b.tiff"))));
        // The blue picture was loaded first, so it would be gone if a failed load had cleared the
        // label before reading the file.
        QCOMPARE(ui(f).preview->pixmap().size(), QSize(30, 20));
        QCOMPARE(h.previewColor(), QColor(Qt::blue));
    }

    void previewDoubleClickOpensFile_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("selectedRow");
        QTest::addColumn<int>("opened"); // index into the files, -1 for nothing
        QTest::newRow("one file: the path field") << 1 << -1 << 0;
        QTest::newRow("several: the selected entry") << 3 << 2 << 2;
        QTest::newRow("several, none selected: nothing") << 3 << -1 << -1;
    }
    void previewDoubleClickOpensFile() {
        QFETCH(int, count);
        QFETCH(int, selectedRow);
        QFETCH(int, opened);
        Harness h;
        QStringList chosen;
        for (int i = 0; i < count; ++i)
            chosen << h.image(QStringLiteral("%1.png").arg(i));
        MainWindow& f = h.start();
        h.test.dialogs.fileChoices = {chosen};
        f.openFiles();
        // Choosing several files selects the first one, which would hide the difference between a
        // selected entry and none.
        ui(f).fileList->clearSelection();
        if (selectedRow >= 0)
            ui(f).fileList->item(selectedRow)->setSelected(true);
        QTest::mouseDClick(ui(f).preview, Qt::LeftButton);
        // With several files the path field still holds the first one. The row without a selection
        // expects nothing to be opened, so the field must not be used as a fallback in the list
        // layout.
        QCOMPARE(h.test.shell.openedFiles, opened < 0 ? QStringList() : QStringList{chosen.at(opened)});
        QVERIFY(h.test.dialogs.errors().isEmpty());
    }

    // Dropping files works like choosing them in the open dialog: they replace the choice.
    // Signed out, a drop tells so and changes nothing.
    void dropFillsTheList_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        QTest::newRow("signed out") << false;
    }
    void dropFillsTheList() {
        QFETCH(bool, signedIn);
        Harness h;
        MainWindow& f = h.start({}, signedIn);
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        const QString old = h.image(QStringLiteral("old.png"));
        // Queued in both rows but used only by the signed-in one. Signed out, openFiles() would
        // add a notice of its own and spoil the check that the drop brings exactly one.
        h.test.dialogs.fileChoices.push_back({old});
        if (signedIn)
            f.openFiles();
        const QStringList files = {h.image(QStringLiteral("Фото с отпуска.png"), QSize(40, 30), Qt::blue),
                                   h.image(QStringLiteral("two.jpg"))};
        // The events keep only a pointer to this object, so it has to live until both have been
        // handled.
        QMimeData data;
        // The web address has no local path. The exact comparison of the selection below shows
        // that it is left out while the two files beside it are taken.
        data.setUrls({QUrl::fromLocalFile(files[0]), QUrl::fromLocalFile(files[1]),
                      QUrl(QStringLiteral("https://example.org/not-local.png"))});
        const QPoint at = f.rect().center();
        // Sent straight to the window, without a real drag by the platform. A drop normally
        // reaches a widget only if it accepted the enter event, which is why that is checked
        // first.
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&f, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&f, &drop);

        if (!signedIn) {
            QCOMPARE(h.test.dialogs.notices(), QStringList{QStringLiteral("Вы не авторизованы!")});
            QVERIFY(f.selection().isEmpty());
            return;
        }
        // A drop adds to what was chosen, as files sent from the file manager do.
        QCOMPARE(f.selection(), QStringList{old} + files);
        QCOMPARE(h.listEntries(), QStringList{old} + files);
        checkLayout(f, true);
        QVERIFY(ui(f).uploadButton->isEnabled());
        QVERIFY(h.test.dialogs.notices().isEmpty() && h.test.dialogs.errors().isEmpty());
    }

    // Ctrl+V takes a file manager's copy as a choice in the dialog, in a text field too; a
    // copied picture is saved as PNG in the cache folder and joins the files already chosen.
    // Plain text is pasted as text.
    void pasteFillsTheList() {
        Harness h;
        MainWindow& f = h.start();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        const QStringList copied = {h.image(QStringLiteral("a.png")), h.image(QStringLiteral("b b.png"))};
        // Created with new because the clipboard takes ownership in setMimeData(); it must not be
        // deleted here.
        auto* files = new QMimeData;
        files->setUrls({QUrl::fromLocalFile(copied[0]), QUrl::fromLocalFile(copied[1])});
        // A file manager offers the paths as text as well. The path field could paste that text,
        // so this shows that the file list takes precedence.
        files->setText(copied.join(QLatin1Char('\n')));
        QGuiApplication::clipboard()->setMimeData(files);
        ui(f).pathField->setFocus();
        QTest::keyClick(ui(f).pathField, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(f.selection(), copied);
        QCOMPARE(h.listEntries(), copied);

        QImage screenshot(20, 10, QImage::Format_RGB32);
        screenshot.fill(Qt::green);
        QGuiApplication::clipboard()->setImage(screenshot);
        // Sent to the window itself this time, so the paste is handled without a text field having
        // it first.
        QTest::keyClick(&f, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(f.selection().size(), 3);
        QCOMPARE(f.selection().mid(0, 2), copied);
        const QString saved = f.selection().last();
        QVERIFY2(saved.startsWith(h.test.env.cacheDir()) && saved.endsWith(QLatin1String(".png")),
                 qPrintable(saved));
        // Reads the saved file back, as its name alone would not prove that the picture was
        // written whole.
        QImage read(saved);
        QCOMPARE(read.size(), screenshot.size());
        QCOMPARE(read.pixelColor(0, 0), QColor(Qt::green));
        QVERIFY(h.test.dialogs.boxes.isEmpty());

        // Text is text: it goes into the album box as typed.
        QGuiApplication::clipboard()->setText(QStringLiteral("Море"));
        QLineEdit* album = ui(f).albumBox->lineEdit();
        album->setFocus();
        // The box already holds an album title, and the pasted text would be inserted into it.
        album->clear();
        QTest::keyClick(album, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(album->text(), QStringLiteral("Море"));
        // Still the two files and the one picture: pasting text must not touch the choice.
        QCOMPARE(f.selection().size(), 3);

        // In the album box a copied picture is no file to send.
        QGuiApplication::clipboard()->setImage(screenshot);
        QTest::keyClick(album, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(f.selection().size(), 3);
        QVERIFY(h.test.dialogs.boxes.isEmpty());
    }

    // A stopped run gives the clients back when it ends: a sign-in's reload afterwards reaches
    // the network instead of being refused as stopped.
    void clientsTalkAgainAfterAStoppedRun() {
        int port = 0;
        {
            // The server is only there to get a port number. It is gone at the end of the block,
            // so a connection to that port is refused at once and the test needs no network beyond
            // the local machine.
            RawHttpServer probe("");
            port = probe.port();
        }
        ServiceClients clients(QStringLiteral("127.0.0.1:%1").arg(port));
        RunLock run(clients);
        // The whole course of a stopped run: the stop is requested while the run is on, and end()
        // then has to release the clients again. The run still remembers afterwards that it was
        // stopped.
        run.begin();
        run.requestStop();
        run.end();
        QVERIFY(run.stopRequested());
        const QString url = QStringLiteral("http://127.0.0.1:%1/api/me/").arg(port);
        // The three clients are checked one by one. A SocketError means that the request got as
        // far as trying to connect; a client still marked as stopped would fail with a different
        // error.
        for (HttpClient* client : {&clients.accountClient, &clients.feedClient, &clients.uploadClient})
            QVERIFY_THROWS_EXCEPTION(SocketError, client->get(url));
    }

    // Files sent by a second start join the files waiting to go, as a choice in the dialog
    // would show them; signed out they wait for the sign-in. With a quick-upload album the
    // upload is due a second later.
    void sentFilesJoinTheList() {
        Harness h;
        h.writeFastAlbum();
        MainWindow& f = h.start({}, false);
        const QString first = h.image(QStringLiteral("first.png"));
        const QString second = h.image(QStringLiteral("second.png"));
        // Nobody is signed in, so the file is only kept: the selection stays empty and the timer
        // is not started, despite the quick-upload album.
        f.receiveSentFiles({first});
        QVERIFY(f.selection().isEmpty());
        QVERIFY(!ui(f).quickUploadTimer->isActive());

        // The sign-in: the account is loaded again, and the kept file comes in.
        h.state.accessToken = QString(32, QLatin1Char('a'));
        f.receiveSentFiles({second});
        // The kept file stands before the newer one, in the order in which they were sent.
        QCOMPARE(f.selection(), (QStringList{first, second}));
        QCOMPARE(h.listEntries(), (QStringList{first, second}));
        QCOMPARE(ui(f).albumBox->currentText(), QStringLiteral("Отпуск"));
        QVERIFY(ui(f).quickUploadTimer->isActive());
        // Stops the due upload so that it cannot start while the rest of the test runs.
        ui(f).quickUploadTimer->stop();

        // The same file again is not listed twice.
        f.receiveSentFiles({first});
        QCOMPARE(f.selection(), (QStringList{first, second}));
    }

    // Boxes carry the program's name, whatever its executable is called.
    void boxCaption() {
        Harness h;
        // Set before the start so that a caption taken from the file name would show up as the
        // wrong text below.
        h.test.env.executablePath = h.test.dir() + QStringLiteral("KVORBEL-1.0.bin");
        MainWindow& f = h.start({}, false);
        // Drops whatever the start may have recorded, so the one box counted below comes from the
        // click.
        h.test.dialogs.boxes.clear();
        // Signed out, the button brings up a notice and no file dialog, which is a simple way to
        // get a box with a caption.
        QTest::mouseClick(ui(f).openButton, Qt::LeftButton);
        QCOMPARE(h.test.dialogs.boxes.size(), 1);
        QCOMPARE(h.test.dialogs.boxes.first().caption, QStringLiteral("Kvorbel"));
        QCOMPARE(f.windowTitle(), QStringLiteral("Kvorbel"));
    }

    // The open dialog lists pictures by their extensions in any letter case, .jpeg too, and
    // starts in the Pictures folder, then in the folder of the last choice.
    void openDialog() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString pictures = home.path() + QStringLiteral("/Мои картинки");
        const QString elsewhere = home.path() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(pictures) && QDir().mkpath(elsewhere) &&
                QDir().mkpath(home.path() + QStringLiteral("/config")));
        {
            // On Linux Qt looks up the Pictures folder in this file. The block closes it, so that
            // its content is on disk before the lookup.
            QFile dirs(home.path() + QStringLiteral("/config/user-dirs.dirs"));
            QVERIFY(dirs.open(QIODevice::WriteOnly));
            dirs.write("XDG_PICTURES_DIR=\"" + pictures.toUtf8() + "\"\n");
        }
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
        // Restores the variable on each way out, also when a failed check returns early; tests
        // that run later would otherwise look into a directory that is gone.
        const auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", oldConfig); });
        // In alphabetical order, as the listing is sorted before it is compared. The first five
        // match the filter in spite of their mixed case; f.jpg.txt must not, since only its last
        // extension counts.
        const QStringList names = {QStringLiteral("a.JPEG"), QStringLiteral("b.Jpg"),
                                   QStringLiteral("c.png"),  QStringLiteral("d.GIF"),
                                   QStringLiteral("e.bmp"),  QStringLiteral("f.jpg.txt"),
                                   QStringLiteral("g.txt")};
        for (const QString& name : names) {
            QFile file(elsewhere + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString filter = QStringLiteral("Файлы изображений|*.jpg;*.jpeg;*.png;*.gif;*.bmp");

        {
            QFileDialog shown;
            prepareOpenDialog(shown, filter, elsewhere);
            // The object name that Qt's own file dialog gives its list, so the dialog has to be
            // the Qt one and not the desktop's.
            const auto* view = shown.findChild<QListView*>(QStringLiteral("listView"));
            QVERIFY(view);
            auto listed = [view] {
                QStringList out;
                for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r)
                    out << view->model()->index(r, 0, view->rootIndex()).data().toString();
                out.sort();
                return out;
            };
            // The dialog's model reads the directory in the background, so the names arrive some
            // time after the dialog is set up.
            QTRY_COMPARE(listed(), names.mid(0, 5));
        }

        // The real dialog, answered as a user would: what folder it opens in, then a choice.
        QtDialogs dialogs;
        QString openedIn;
        QString choice; // what the user picks in the dialog that is open
        QStringList otherBoxes;
        QTimer user;
        // openFiles() blocks in the dialog's own event loop, and this timer keeps firing inside
        // it. It plays the user: without it the call below would not return.
        connect(&user, &QTimer::timeout, this, [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (!window->isVisible())
                    continue;
                // A QFileDialog is also a QDialog, so it has to be tested first; otherwise it
                // would be rejected by the branch for other boxes.
                if (auto* dialog = qobject_cast<QFileDialog*>(window)) {
                    // The timer can fire again before the dialog is gone, so only the first folder
                    // seen is kept.
                    if (openedIn.isEmpty())
                        openedIn = dialog->directory().absolutePath();
                    // Typed into the file name field, as a user may, then "Open".
                    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                        name->setText(choice);
                    // accept() is protected in QFileDialog but public in QDialog. The call is
                    // virtual, so it still ends up in the file dialog's version, which reads the
                    // name field.
                    static_cast<QDialog*>(dialog)->accept(); // the file dialog's own accept
                } else if (auto* box = qobject_cast<QDialog*>(window)) {
                    // An unexpected box, such as a complaint about the name, is closed so that the
                    // test does not hang, and its title is kept for the check at the end.
                    otherBoxes << box->windowTitle();
                    box->reject();
                }
            }
        });
        user.start(50);
        choice = elsewhere + QStringLiteral("/c.png");
        QCOMPARE(dialogs.openFiles(nullptr, filter), std::optional<QStringList>(QStringList{choice}));
        QCOMPARE(openedIn, pictures);
        // Cleared so that the timer records the starting folder of the second dialog.
        openedIn.clear();
        choice = elsewhere + QStringLiteral("/b.Jpg");
        QCOMPARE(dialogs.openFiles(nullptr, filter), std::optional<QStringList>(QStringList{choice}));
        QVERIFY2(otherBoxes.isEmpty(), qPrintable(otherBoxes.join(QLatin1Char(' '))));
        QCOMPARE(openedIn, elsewhere);
    }

    // The account menu: another user, signing out, the upload history. Signed out, the login
    // opens the sign-in directly.
    void accountMenu() {
        Harness h;
        // start() puts the token only into the state. The file is written as well, so that there
        // is something for the sign-out to delete.
        writeTokenFile(h.test.env.programDir(), QString(32, QLatin1Char('a')));
        MainWindow& f = h.start();
        // The browser is created on the first showing, and the test needs it to count how often
        // its cookies are cleared.
        h.windows.signIn->show(); // creates its browser
        h.windows.signIn->hide();
        FakeBrowser* browser = h.test.browsers.last;
        QVERIFY(browser != nullptr);
        auto* menu = f.findChild<QMenu*>(QStringLiteral("accountMenu"));
        QStringList items;
        for (QAction* action : menu->actions())
            items << action->text();
        // The empty text is the separator between the account entries and the history.
        QCOMPARE(items, (QStringList{QStringLiteral("Сменить пользователя"), QStringLiteral("Выйти"),
                                     QString(), QStringLiteral("Мои загрузки")}));
        // Triggers an entry by its text without opening the menu. A text that is not there does
        // nothing, and the checks after the call would then fail.
        const auto trigger = [&](const QString& text) {
            for (QAction* action : menu->actions())
                if (action->text() == text)
                    action->trigger();
        };

        // Another user: the browser forgets its sign-in; the token stays until a new one comes.
        trigger(QStringLiteral("Сменить пользователя"));
        QCOMPARE(browser->cookieClears, 1);
        QVERIFY(h.windows.signIn->isVisible());
        QVERIFY(QFile::exists(h.test.env.programDir() + QStringLiteral("token")));
        // Hidden again so that the check at the end proves a new opening and not this one.
        h.windows.signIn->hide();

        trigger(QStringLiteral("Мои загрузки"));
        QVERIFY(h.windows.history->isVisible());
        h.windows.history->hide();

        // Signing out deletes the token file and the browser's cookies.
        trigger(QStringLiteral("Выйти"));
        // The counter runs on from the change of user, so signing out has added exactly one.
        QCOMPARE(browser->cookieClears, 2);
        QVERIFY(!QFile::exists(h.test.env.programDir() + QStringLiteral("token")));
        // The token has to go from memory as well, or the program would stay signed in until its
        // next start.
        QVERIFY(h.state.accessToken.isEmpty());
        QCOMPARE(ui(f).loginLabel->text(), QStringLiteral("авторизоваться"));
        QVERIFY(!ui(f).uploadButton->isEnabled());
        // The same click opens the menu for a signed-in user, as linksToOtherWindows() shows;
        // without a token it leads straight to the sign-in window.
        QTest::mouseClick(ui(f).loginLabel, Qt::LeftButton);
        QVERIFY(!menu->isVisible());
        QVERIFY(h.windows.signIn->isVisible());
    }

    // The open dialog offers every picture the host takes, in any letter case, and all files.
    void openDialogFilter() {
        // The input is a row of titles and pattern lists separated by bars. Each letter of a
        // pattern becomes a pair, so jpg turns into [jJ][pP][gG], and semicolons become spaces,
        // while * has no letters and stays as it is. Text without a bar is returned unchanged.
        QCOMPARE(qtNameFilter(QStringLiteral("Картинки|*.jpg;*.heic|Все файлы|*")),
                 QStringLiteral("Картинки (*.[jJ][pP][gG] *.[hH][eE][iI][cC]);;Все файлы (*)"));
        QCOMPARE(qtNameFilter(QStringLiteral("no pairs")), QStringLiteral("no pairs"));
        Harness h;
        MainWindow& f = h.start();
        // No answer is queued; the test is after the filter, which the recorder keeps when the
        // dialog is asked for.
        f.openFiles();
        QCOMPARE(h.test.dialogs.boxes.size(), 1);
        const QString filter = h.test.dialogs.boxes.first().text;
        for (const char* pattern :
             {"*.jpg", "*.jpeg", "*.png", "*.gif", "*.bmp", "*.webp", "*.heic", "*.heif", "*.avif"})
            QVERIFY2(filter.contains(QLatin1String(pattern)), pattern);
        QVERIFY(filter.endsWith(QStringLiteral("|Все файлы|*")));
    }

    // HEIC and WebP photos are shown in the preview, upright.
    void previewShowsHeifAndWebp() {
        Harness h;
        MainWindow& f = h.start();
        const QString heic = h.path(QStringLiteral("portrait.heic"));
        {
            // The block closes the file before it is read below; until then part of the data could
            // still be in the buffer.
            QFile file(heic);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(sidewaysHeifOf(markedPicture(80, 60), heif_compression_HEVC));
        }
        const QImage shown = loadPictureFile(heic, QSize(145, 128));
        // Stored as 80 by 60 and expected as 60 by 80, so the rotation noted in the file has been
        // applied. It fits the box of 145 by 128 and is not scaled.
        QCOMPARE(shown.size(), QSize(60, 80));
        // The size would be the same after a turn in the wrong direction, so a light and a dark
        // point check where the picture's marks ended up.
        QVERIFY(shown.pixelColor(45, 20).lightness() > 200);
        QVERIFY(shown.pixelColor(15, 20).lightness() < 100);

        const QString webp = h.image(QStringLiteral("photo.webp"), QSize(40, 30), Qt::blue, "WEBP");
        h.test.dialogs.fileChoices.push_back({heic, webp});
        f.openFiles();
        // No remark about skipped files, so both formats count as supported when they are chosen
        // and not only when they are decoded.
        QVERIFY(h.test.dialogs.notices().isEmpty());
        QCOMPARE(f.selection(), (QStringList{heic, webp}));
        f.loadPreview(webp);
        // WebP is written with loss here, so the colour is checked within limits.
        QVERIFY(h.previewColor().blue() > 200 && h.previewColor().red() < 40);
    }

    void linksToOtherWindows() {
        Harness h;
        MainWindow& f = h.start();
        QTest::mouseDClick(ui(f).wordmark, Qt::LeftButton);
        QCOMPARE(h.test.shell.openedUrls, QStringList{h.test.env.settings.serviceSiteUrl});

        // Makes sure the window is hidden at first, so that the click is what shows it.
        QVERIFY(!h.windows.settings->isVisible());
        QTest::mouseClick(ui(f).settingsLink, Qt::LeftButton);
        QVERIFY(h.windows.settings->isVisible());

        // Signed in, the login and its arrow open the account menu.
        auto* menu = f.findChild<QMenu*>(QStringLiteral("accountMenu"));
        QVERIFY(menu != nullptr);
        QTest::mouseClick(ui(f).signInArrow, Qt::LeftButton);
        // The click has already returned while the menu is open, so it must be shown without a
        // loop of its own; a blocking menu would stop the test here.
        QVERIFY(menu->isVisible());
        // Closed in between so that the click on the login has to open it again by itself.
        menu->hide();
        QTest::mouseClick(ui(f).loginLabel, Qt::LeftButton);
        QVERIFY(menu->isVisible());
        menu->hide();
        QVERIFY(!h.windows.signIn->isVisible());
        QVERIFY(!h.windows.links->isVisible());

        QTest::mouseDClick(ui(f).versionLabel, Qt::LeftButton);
        // Also shows that none of the clicks before this one brought up a box.
        QCOMPARE(h.test.dialogs.boxes.size(), 1);
        const RecordingDialogs::Box box = h.test.dialogs.boxes.first();
        QCOMPARE(box.kind, RecordingDialogs::Kind::Notice);
        QCOMPARE(box.caption, QStringLiteral("Информация о разработчике"));
        // Two separators make three parts. The unusual order of the line break characters is part
        // of the text, and a split at the usual order would not find them.
        QCOMPARE(box.text.split(QStringLiteral("\n\r")).size(), 3);
        QVERIFY(box.text.contains(h.test.env.settings.homePageUrl));
    }
};

// The class with Q_OBJECT stands in a .cpp file, so the generated moc code has to be included
// after it; without that the meta-object is undefined and the program does not link.
KVORBEL_TEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
