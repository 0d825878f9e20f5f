// Prepares the data directory of a local photo service with one account ("bench") holding N
// albums, and writes the account's token into a program directory, for the start-up benchmark.
//
//   bench_prepare_account DATA_DIR PROGRAM_DIR N

#include "core/token_file.h"
#include "photo_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: bench_prepare_account DATA_DIR PROGRAM_DIR N\n");
        return 2;
    }
    try {
        photoservice::PhotoService::Options options;
        options.dataDir = args.at(1).toStdString();
        options.keepPhotoBytes = false;
        photoservice::PhotoService service(options);
        const std::string token = service.createAccount("bench");
        const int albums = args.at(3).toInt();
        for (int i = 1; i <= albums; ++i)
            service.addAlbum("bench", QStringLiteral("Альбом № %1").arg(i).toStdString());
        QDir().mkpath(args.at(2));
        kvorbel::writeTokenFile(QDir(args.at(2)).absolutePath() + QLatin1Char('/'),
                                QString::fromStdString(token));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_prepare_account: %s\n", e.what());
        return 1;
    }
    return 0;
}
