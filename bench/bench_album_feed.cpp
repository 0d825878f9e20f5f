// Reads an album feed of 10,000 albums (as the local photo service writes it) from a file,
// parses it into the XML document as UTF-8, takes the album titles and fills an album box,
// and compares the wall time with `xmllint --noout` on the same file.
//
//   bench_album_feed [--albums N] [--runs R]

#include "bench_support.h"
#include "photo_service.h"
#include "service/account.h"
#include "service/http_client.h"
#include "service/xml_doc.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalBlocker>
#include <QTemporaryDir>

#include <spawn.h>
#include <sys/wait.h>

#include <exception>
#include <vector>

extern char** environ;

namespace {

double millisecondsSince(const QElapsedTimer& clock) {
    return double(clock.nsecsElapsed()) / 1e6;
}

// Wall time of one `xmllint --noout file`, from spawn to exit; -1 when it fails.
double xmllintMilliseconds(const QByteArray& file) {
    char program[] = "xmllint";
    char noout[] = "--noout";
    QByteArray path = file;
    char* argv[] = {program, noout, path.data(), nullptr};
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return millisecondsSince(clock);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int albums = bench::intArgument(args, QStringLiteral("--albums"), 10000);
    const int runs = bench::intArgument(args, QStringLiteral("--runs"), 15);

    // The feed bytes exactly as the service sends them.
    QByteArray feed;
    {
        photoservice::PhotoService::Options options;
        photoservice::PhotoService service(options);
        service.start();
        service.createAccount("bench");
        for (int i = 1; i <= albums; ++i)
            service.addAlbum("bench", QStringLiteral("Альбом № %1 — поездка").arg(i).toStdString());
        kvorbel::HttpClient client(QString::fromStdString(service.hostPort()));
        try {
            feed = client
                       .get(QStringLiteral("http://%1/api/users/bench/albums/")
                                .arg(QString::fromStdString(service.hostPort())))
                       .body;
        } catch (const std::exception& e) {
            bench::note("album feed: cannot fetch the feed: %s", e.what());
            return 2;
        }
        service.stop();
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("albums.xml"));
    {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(feed) != feed.size())
            return 2;
    }

    QComboBox box;
    box.setEditable(true);
    box.setEditText(QStringLiteral("С компа"));
    std::vector<double> total, readDecode, parse, titlesTime, fill;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            return 2;
        const QByteArray bytes = in.readAll();
        const double t1 = millisecondsSince(clock);
        // As the program reads the feed: bytes taken as UTF-8 whatever they declare.
        kvorbel::XmlDoc doc;
        doc.loadUtf8(bytes);
        const double t2 = millisecondsSince(clock);
        const QStringList titles = kvorbel::albumTitles(doc);
        const double t3 = millisecondsSince(clock);
        {
            // As the main window refills its album box: the text the user sees stays.
            const QSignalBlocker blocker(&box);
            const QString albumText = box.currentText();
            box.clear();
            box.addItems(titles);
            box.setEditText(albumText);
        }
        const double t4 = millisecondsSince(clock);
        if (titles.size() != albums || box.count() != albums) {
            bench::note("album feed: expected %d titles, got %lld", albums, qlonglong(titles.size()));
            return 1;
        }
        total.push_back(t4);
        readDecode.push_back(t1);
        parse.push_back(t2 - t1);
        titlesTime.push_back(t3 - t2);
        fill.push_back(t4 - t3);
    }

    // The album box at a signed-in start takes its titles in one pass over the bytes instead.
    std::vector<double> onePass;
    {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            return 2;
        const QByteArray bytes = in.readAll();
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            const QStringList titles = kvorbel::albumTitles(bytes);
            onePass.push_back(millisecondsSince(clock));
            if (titles.size() != albums) {
                bench::note("album feed: one pass found %lld titles", qlonglong(titles.size()));
                return 1;
            }
        }
    }

    std::vector<double> reference;
    for (int run = 0; run < runs; ++run) {
        const double ms = xmllintMilliseconds(QFile::encodeName(path));
        if (ms < 0) {
            bench::note("album feed: xmllint --noout failed (is libxml2-utils installed?)");
            return 2;
        }
        reference.push_back(ms);
    }

    bench::note(
        "album feed: %d albums, %lld bytes, %d runs; medians: read %.2f ms, XmlDoc::loadUtf8 %.2f ms, "
        "albumTitles %.2f ms, fill box %.2f ms; titles in one pass over the bytes %.2f ms",
        albums, qlonglong(feed.size()), runs, bench::median(readDecode), bench::median(parse),
        bench::median(titlesTime), bench::median(fill), bench::median(onePass));
    const QByteArray name =
        QStringLiteral("Album feed of %1 albums: read, parse, fill the album box").arg(albums).toUtf8();
    bench::figure(name.constData(), bench::median(total), "ms", bench::median(reference), "<= 3x");
    return 0;
}
