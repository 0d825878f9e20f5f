#include "app/main_window.h"
#include "app/program_windows.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "window_controls.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

// The main window over a temporary program directory, signed in, with no service behind it:
// nothing here goes to the network.
struct Harness {
    TestEnvironment test;
    QTemporaryDir files;
    ProgramWindows windows;

    MainWindow& start(const QStringList& arguments = {}) {
        test.env.arguments = arguments;
        windows.state.accessToken = QString(32, QLatin1Char('a'));
        windows.create(test.env);
        windows.main->show();
        return *windows.main;
    }
    MainWindow& main() { return *windows.main; }

    QString path(const QString& name) const { return files.path() + QLatin1Char('/') + name; }
    QString write(const QString& name, const QByteArray& bytes) const {
        QFile f(path(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write test file");
        return f.fileName();
    }
    // A PNG padded to exactly `size` bytes; decoders stop at the picture's own end.
    QString png(const QString& name, qint64 size) const {
        QImage image(QSize(4, 3), QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG") || bytes.size() > size)
            qFatal("cannot make test picture");
        bytes.append(QByteArray(size - bytes.size(), '\0'));
        return write(name, bytes);
    }
    // Chooses files as the open dialog does.
    void choose(const QStringList& paths) {
        test.dialogs.fileChoices.push_back(paths);
        windows.main->openFiles();
    }

    QListWidget* list() { return ui(main()).fileList; }
    QLabel* summary() { return control<QLabel>(main(), "fileSummary"); }
    QAction* action(const char* name) { return control<QAction>(*list(), name); }
    QStringList entries() {
        QStringList texts;
        for (int i = 0; i < list()->count(); ++i)
            texts << list()->item(i)->text();
        return texts;
    }
    // Selects exactly these rows, as clicks with Ctrl would.
    void selectRows(const QList<int>& rows) {
        list()->clearSelection();
        for (int row : rows)
            list()->item(row)->setSelected(true);
    }
};

} // namespace

class TestFileList : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Files the host would not take are marked as soon as they are added, whichever way they
    // come, and stay queued with their plain paths.
    void unsendableFilesAreMarked_data() {
        QTest::addColumn<bool>("commandLine");
        QTest::newRow("command line") << true;
        QTest::newRow("chosen") << false;
    }
    void unsendableFilesAreMarked() {
        QFETCH(bool, commandLine);
        Harness h;
        QVERIFY(QDir().mkdir(h.path(QStringLiteral("Альбом"))));
        const QStringList paths{h.png(QStringLiteral("1.png"), 200),
                                h.write(QStringLiteral("notes.jpg"), "just words\n"),
                                h.path(QStringLiteral("Альбом")), h.path(QStringLiteral("gone.png")),
                                h.png(QStringLiteral("picture.txt"), 100)};
        MainWindow& f = commandLine ? h.start(paths) : h.start();
        if (!commandLine)
            h.choose(paths);

        QCOMPARE(h.entries(), (QStringList{paths[0], paths[1] + QStringLiteral(" — не изображение"),
                                           paths[2] + QStringLiteral(" — это папка"),
                                           paths[3] + QStringLiteral(" — файл не найден"), paths[4]}));
        QCOMPARE(h.list()->item(1)->toolTip(), QStringLiteral("Этот файл не будет загружен: не изображение"));
        for (int row : {1, 2, 3})
            QCOMPARE(h.list()->item(row)->foreground().color(), QColor(Qt::gray));
        for (int row : {0, 4}) {
            QVERIFY(h.list()->item(row)->toolTip().isEmpty());
            QCOMPARE(h.list()->item(row)->foreground().style(), Qt::NoBrush);
        }
        QCOMPARE(f.queuedFiles(), paths);
        QCOMPARE(f.selection(), paths);
        QCOMPARE(f.nextQueuedFile(), paths[0]);
        // The picture is the first entry, so no notice about unsupported files.
        QVERIFY(h.test.dialogs.notices().isEmpty());
    }

    // The label beside the list counts the entries and their size on every change, and is
    // shown only with the list.
    void summaryFollowsTheList() {
        Harness h;
        MainWindow& f = h.start();
        QVERIFY(h.summary()->isHidden());
        const QStringList paths{h.png(QStringLiteral("a.png"), 1024), h.png(QStringLiteral("b.png"), 2048),
                                h.png(QStringLiteral("c.png"), 512), h.png(QStringLiteral("d.png"), 1536),
                                h.png(QStringLiteral("e.png"), 1024)};
        h.choose(paths);
        QVERIFY(h.summary()->isVisible());
        QCOMPARE(h.summary()->text(), QStringLiteral("5 файлов, 6,0 КБ"));
        QVERIFY(!h.summary()->geometry().intersects(h.list()->geometry()));
        QVERIFY(!h.summary()->geometry().intersects(ui(f).openButton->geometry()));
        QVERIFY(!h.summary()->geometry().intersects(ui(f).preview->geometry()));
        QVERIFY(!h.summary()->geometry().intersects(ui(f).uploadButton->geometry()));

        h.selectRows({1});
        QTest::keyClick(h.list(), Qt::Key_Delete);
        QCOMPARE(h.summary()->text(), QStringLiteral("4 файла, 4,0 КБ"));
        // As the run takes a sent file off the top.
        f.dropSentFile();
        QCOMPARE(h.summary()->text(), QStringLiteral("3 файла, 3,0 КБ"));
        h.choose(paths.mid(0, 1));
        QVERIFY(h.summary()->isHidden());
    }

    // The Delete key and the context menu take the selected entries off the list and the
    // selection; with fewer than two left the window turns to the single-file layout.
    void selectedEntriesAreRemoved_data() {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("Delete key") << true;
        QTest::newRow("context menu") << false;
    }
    void selectedEntriesAreRemoved() {
        QFETCH(bool, byKey);
        Harness h;
        MainWindow& f = h.start();
        const auto remove = [&] {
            if (byKey)
                QTest::keyClick(h.list(), Qt::Key_Delete);
            else
                h.action("removeFromList")->trigger();
        };
        QCOMPARE(h.list()->contextMenuPolicy(), Qt::ActionsContextMenu);
        QCOMPARE(h.list()->actions().size(), 2);
        QCOMPARE(h.list()->actions().at(0)->text(), QStringLiteral("Убрать из списка"));
        QCOMPARE(h.list()->actions().at(1)->text(), QStringLiteral("Открыть папку"));

        QStringList paths;
        for (const char* name : {"1.png", "2.png", "3.png", "4.png"})
            paths << h.png(QString::fromLatin1(name), 100);
        h.choose(paths);
        h.selectRows({1, 3});
        remove();
        QCOMPARE(f.queuedFiles(), (QStringList{paths[0], paths[2]}));
        QCOMPARE(f.selection(), (QStringList{paths[0], paths[2]}));
        QVERIFY(f.multiFileLayout());
        QVERIFY(ui(f).uploadButton->isEnabled());
        // The entry that took the first removed one's place is the one selected now.
        QCOMPARE(h.list()->currentRow(), 1);
        QVERIFY(h.list()->item(1)->isSelected());

        h.selectRows({0});
        remove();
        QVERIFY(!f.multiFileLayout());
        QVERIFY(h.list()->isHidden());
        QCOMPARE(ui(f).pathField->text(), paths[2]);
        QCOMPARE(f.selection(), QStringList{paths[2]});
        QVERIFY(ui(f).uploadButton->isEnabled());

        // Nothing selected: nothing happens.
        h.choose(paths.mid(0, 3));
        h.list()->clearSelection();
        QVERIFY(!h.action("removeFromList")->isEnabled());
        remove();
        QCOMPARE(f.queuedFiles(), paths.mid(0, 3));
    }

    // Taking every entry off leaves nothing to send.
    void lastEntriesRemoved() {
        Harness h;
        MainWindow& f = h.start();
        const QStringList paths{h.png(QStringLiteral("1.png"), 100), h.png(QStringLiteral("2.png"), 100)};
        h.choose(paths);
        h.selectRows({0, 1});
        QTest::keyClick(h.list(), Qt::Key_Delete);
        QVERIFY(f.selection().isEmpty());
        QVERIFY(!f.multiFileLayout());
        QVERIFY(ui(f).pathField->text().isEmpty());
        QVERIFY(!ui(f).uploadButton->isEnabled());
    }

    // "Открыть папку" opens the folder of the selected file through the shell.
    void openFolder() {
        Harness h;
        h.start();
        QVERIFY(QDir().mkdir(h.path(QStringLiteral("Лето"))));
        const QStringList paths{h.png(QStringLiteral("1.png"), 100),
                                h.png(QStringLiteral("Лето/2.png"), 100)};
        h.choose(paths);
        h.list()->clearSelection();
        QVERIFY(!h.action("openFolder")->isEnabled());
        h.list()->setCurrentRow(1);
        QVERIFY(h.action("openFolder")->isEnabled());
        h.action("openFolder")->trigger();
        QCOMPARE(h.test.shell.openedFiles, QStringList{h.path(QStringLiteral("Лето"))});
    }
};

KVORBEL_TEST_MAIN(TestFileList)
#include "test_file_list.moc"
