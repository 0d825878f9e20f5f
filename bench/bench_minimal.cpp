// The reference for start-up time and memory: a minimal Qt Widgets program that shows an empty
// window, fetches with libcurl what the signed-in program fetches at its start (the service
// document with the account's token, then the album feed it names), and quits as soon as the
// event loop turns. The requests are plain easy calls on the window thread, each on a handle and a
// connection of its own, as the program's account and feed clients make them.
//
//   bench_minimal --api BASE_URL --token TOKEN --albums N [--rest-ms MS]
//
// BASE_URL is the photo service's address ("http://127.0.0.1:8765"). It exits with 1 when a
// request fails or the feed does not hold N albums, so a run that fetched nothing is never timed.
// With --rest-ms it keeps running for MS milliseconds and then prints its memory like
// bench_startup does.

#include "bench_support.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <curl/curl.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

size_t appendBody(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The body of a GET that answered 200, or nullopt after saying why on standard error.
std::optional<std::string> get(const std::string& url, const char* headerLine) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        std::fprintf(stderr, "bench_minimal: curl_easy_init failed\n");
        return std::nullopt;
    }
    curl_slist* headers = headerLine != nullptr ? curl_slist_append(nullptr, headerLine) : nullptr;
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    if (code != CURLE_OK || status != 200) {
        std::fprintf(stderr, "bench_minimal: GET %s: %s, status %ld\n", url.c_str(), curl_easy_strerror(code),
                     status);
        return std::nullopt;
    }
    return body;
}

size_t occurrences(std::string_view text, std::string_view word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size()))
        ++count;
    return count;
}

// The service document and the album feed, as a signed-in start reads them. The albums link is
// the document's first href, the one the program follows.
bool fetchAccount(const std::string& base, const std::string& token, size_t albums) {
    const std::string authorization = "Authorization: OAuth " + token;
    const std::optional<std::string> service = get(base + "/api/me/", authorization.c_str());
    if (!service)
        return false;
    static constexpr std::string_view href = "href=\"";
    const size_t start = service->find(href);
    const size_t end = start == std::string::npos ? start : service->find('"', start + href.size());
    if (end == std::string::npos) {
        std::fprintf(stderr, "bench_minimal: the service document names no albums link\n");
        return false;
    }
    const std::optional<std::string> feed =
        get(service->substr(start + href.size(), end - start - href.size()), nullptr);
    if (!feed)
        return false;
    if (const size_t entries = occurrences(*feed, "<entry>"); entries != albums) {
        std::fprintf(stderr, "bench_minimal: the album feed holds %zu entries, %zu expected\n", entries,
                     albums);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Before any other thread exists: curl_global_init is not thread-safe.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "bench_minimal: curl_global_init failed\n");
        return 1;
    }
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const qsizetype apiAt = args.indexOf(QStringLiteral("--api"));
    const qsizetype tokenAt = args.indexOf(QStringLiteral("--token"));
    const int albums = bench::intArgument(args, QStringLiteral("--albums"), -1);
    const int restMs = bench::intArgument(args, QStringLiteral("--rest-ms"), -1);
    if (apiAt < 0 || apiAt + 1 >= args.size() || tokenAt < 0 || tokenAt + 1 >= args.size() || albums < 0) {
        std::fprintf(stderr, "usage: bench_minimal --api BASE_URL --token TOKEN --albums N [--rest-ms MS]\n");
        return 2;
    }

    QWidget window;
    window.resize(694, 178);
    window.show();
    if (!fetchAccount(args.at(apiAt + 1).toStdString(), args.at(tokenAt + 1).toStdString(), size_t(albums)))
        return 1;
    QTimer::singleShot(0, [&] {
        if (restMs < 0) {
            QCoreApplication::quit();
            return;
        }
        QTimer::singleShot(restMs, [] {
            std::printf("MEMORY\t%ld\t%ld\t0\n", bench::smapsRollupKiB("Rss"), bench::smapsRollupKiB("Pss"));
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    });
    const int code = app.exec();
    curl_global_cleanup();
    return code;
}
