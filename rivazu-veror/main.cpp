// rivazu-veror: runs the local photo service until SIGINT or SIGTERM.
//
//   rivazu-veror [--listen ADDR:PORT] [--public-url URL] [--max-photo-size BYTES] [--data DIR]
//                 [--database URI] [--client-id ID] [--lastversion FILE] (--help lists the rest)
//   rivazu-veror --data DIR [--database URI] --add-account LOGIN    (the password comes on standard input)
//   rivazu-veror --data DIR [--database URI] --issue-token LOGIN
//   rivazu-veror --data DIR [--database URI] --list-accounts
//   rivazu-veror --data DIR [--database URI] --disable-account | --enable-account | --delete-account LOGIN
//   rivazu-veror --data DIR [--database URI] --set-password LOGIN   (the password comes on standard input)
//
// Writes one line per request to standard error (method, path, status, bytes, time).

#include "photo_service.h"
#include "service_state.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <malloc.h>
#include <pthread.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// The caller picks the stream: --help prints to standard output and exits with 0, while an unknown
// argument prints to standard error and exits with 2. The text is kept by hand, so an option added
// to the loop in main has to be added here as well.
void usage(std::ostream& out) {
    out << "usage: rivazu-veror [--listen ADDR:PORT] [--public-url URL] [--max-photo-size BYTES]"
           " [--data DIR] [--database URI] [--client-id ID] [--lastversion FILE] [--client-name NAME]"
           " [--signup open|closed] [--trusted-proxy ADDR] [--keep-metadata] [--max-pixels N] [--quota "
           "BYTES]\n"
           "       rivazu-veror --data DIR [--database URI] --add-account LOGIN   (password on standard "
           "input)\n"
           "       rivazu-veror --data DIR [--database URI] --issue-token LOGIN\n"
           "       rivazu-veror --data DIR [--database URI] --list-accounts\n"
           "       rivazu-veror --data DIR [--database URI] "
           "--disable-account|--enable-account|--delete-account"
           " LOGIN\n"
           "       rivazu-veror --data DIR [--database URI] --set-password LOGIN   (password on standard "
           "input)\n"
           "  --listen          IPv4 address and port to listen on (default 127.0.0.1:8765;\n"
           "                    0.0.0.0 is every interface, port 0 picks a free one)\n"
           "  --host, --port    the address and the port of --listen, one at a time\n"
           "  --public-url      the address people reach the service at, e.g. https://photos.example.org\n"
           "                    behind a reverse proxy; every link and page carries it, and with\n"
           "                    https the sign-in cookie is sent over https only\n"
           "  --max-photo-size  the largest photo upload in bytes (default 2 GiB)\n"
           "  --data            keep accounts, albums and photos in this directory\n"
           "  --database        keep accounts and albums in this PostgreSQL database (postgresql://...);\n"
           "                    the photo files stay in --data, which processes sharing it must share\n"
           "  --add-account     create an account; its password is read from standard input\n"
           "  --issue-token     print a new token for an account\n"
           "  --list-accounts   print every account, one a line: login, enabled or disabled, password or\n"
           "                    no-password, bytes stored, created (UTC); fields separated by tabs\n"
           "  --disable-account stop an account's sign-in, sessions and tokens, keeping its photos\n"
           "  --enable-account  let a disabled account in again\n"
           "  --delete-account  remove an account with its albums, photos and their files\n"
           "  --set-password    give an account a new password, read from standard input\n"
           "  --client-id       accept only this OAuth client id (default: any)\n"
           "  --lastversion     serve this file as /lastversion.txt\n"
           "  --client-name     the program's name the sign-in asks to allow (default Kvorbel)\n"
           "  --signup          open: anyone may make an account; closed (default): only --add-account\n"
           "  --trusted-proxy   the reverse proxy's address; its X-Forwarded-For and X-Forwarded-Proto\n"
           "                    are believed, nobody else's\n"
           "  --keep-metadata   serve originals as uploaded, location and owner tags included (HEIC and\n"
           "                    AVIF still as a JPEG, with their tags)\n"
           "  --max-pixels      the largest picture accepted, in pixels (default 100000000)\n"
           "  --quota           the most one account may store, in bytes (default 10 GiB)\n";
}

// Accepts 0 to 65535 in plain digits; signs, spaces and an empty string are refused.
bool parsePort(const std::string& text, int& port) {
    // Five digits at most keep std::stoi within int, so it cannot throw here.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The result is stored before the range check: "65536" leaves 65536 in port and returns false,
    // so callers must not use port after a refusal.
    port = std::stoi(text);
    return port <= 65535;
}

// One line of standard input, not echoed when it is a terminal.
std::string readPassword() {
    // Echo is touched only when standard input is a terminal whose settings could be read; with a
    // pipe or a file there is no prompt and nothing to restore.
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        // The prompt goes to standard error, which keeps standard output for results such as a
        // token.
        std::cerr << "Password: " << std::flush;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    // At the end of input this leaves an empty string, which is returned like any other password;
    // this function does not judge it.
    std::getline(std::cin, password);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The Enter key was not echoed either, so the cursor still stands on the prompt's line.
        std::cerr << "\n";
    }
    // Input with CRLF line ends leaves a carriage return behind: from "secret\r\n" getline keeps
    // "secret\r", and the password becomes "secret".
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

// One administrator's command, run without serving: its flag ("--add-account", …) and its login.
struct AdminCommand {
    // Holds the argument exactly as main matched it, and administer compares the same spelling. A
    // new command needs both places: a flag that administer does not know falls through its
    // branches and exits with 0.
    std::string flag;
    // Empty for --list-accounts, which takes no login.
    std::string login;
};

// The stored spelling of a login typed in any letter case; throws when there is no such account.
std::string existingLogin(photoservice::ServiceState& state, const std::string& login) {
    // Needs a loaded store, so administer calls ensureLoaded first. The exception for a missing
    // account ends in administer's handler, which prints it and returns 1.
    const auto stored = state.store->canonicalLogin(login);
    if (!stored)
        throw std::invalid_argument("no account \"" + login + "\"");
    return *stored;
}

// Runs one command and returns the exit status: 0 when done, 1 when anything threw. Main calls it
// before it blocks signals, so Ctrl-C still ends a command in the usual way.
int administer(const photoservice::PhotoService::Options& options, const AdminCommand& command) {
    try {
        // These two go through the service object, which is built but never started, so nothing
        // listens. The other commands work on the state and its store directly.
        if (command.flag == "--add-account" || command.flag == "--issue-token") {
            photoservice::PhotoService service(options);
            if (command.flag == "--add-account") {
                // The password is read before addAccount runs, so a login that addAccount refuses
                // is reported only after the prompt.
                service.addAccount(command.login, readPassword());
                std::cerr << "rivazu-veror: account " << command.login << " created\n";
            } else {
                // The token is the only thing written to standard output, so a script can capture
                // it.
                std::cout << service.issueToken(command.login) << std::endl;
            }
            return 0;
        }
        photoservice::ServiceState state(options);
        {
            // ensureLoaded is called with the state's mutex held; the block releases it before the
            // command itself runs.
            std::lock_guard lock(state.mutex);
            state.ensureLoaded();
        }
        photoservice::Store& store = *state.store;
        if (command.flag == "--list-accounts") {
            for (const auto& a : store.accounts())
                std::cout << a.login << '\t' << (a.disabled ? "disabled" : "enabled") << '\t'
                          << (a.hasPassword ? "password" : "no-password") << '\t' << a.storedBytes << '\t'
                          << photoservice::isoTime(a.created) << '\n';
            // The rows end in '\n' without a flush, so the whole list is flushed once here.
            std::cout << std::flush;
        } else if (command.flag == "--disable-account" || command.flag == "--enable-account") {
            const bool disable = command.flag == "--disable-account";
            const std::string login = existingLogin(state, command.login);
            // The login was found a moment ago, but the change can still report that there is no
            // such account; that is treated like a failed lookup, so success is never printed for
            // it.
            if (!store.setAccountDisabled(login, disable))
                throw std::invalid_argument("no account \"" + command.login + "\"");
            std::cerr << "rivazu-veror: account " << login << (disable ? " disabled\n" : " enabled\n");
        } else if (command.flag == "--delete-account") {
            const std::string login = existingLogin(state, command.login);
            // The records go first and the files after them. If the process stops in between,
            // files without a record are left over, rather than records that point at missing
            // files. The result also supplies the list of photos whose files are to be removed.
            const auto removed = store.deleteAccount(login);
            if (!removed)
                throw std::invalid_argument("no account \"" + command.login + "\"");
            state.removePhotoFiles(*removed);
            std::cerr << "rivazu-veror: account " << login << " deleted with " << removed->size()
                      << " photos\n";
        } else if (command.flag == "--set-password") {
            const std::string login = existingLogin(state, command.login);
            // The login was resolved above, so a mistyped one fails before anybody is asked for a
            // password.
            state.accounts->setPassword(login, readPassword());
            std::cerr << "rivazu-veror: password of " << login << " set\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "rivazu-veror: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

bool parseListen(const std::string& text, std::string& host, int& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = text.substr(0, colon);
    return parsePort(text.substr(colon + 1), port);
}

// Plain digits only, so "10G" is refused, and so is zero: no size option can be switched off by
// passing 0.
bool parseSize(const std::string& text, std::size_t& size) {
    // The largest 19-digit number, 9999999999999999999, is below the 64-bit limit of
    // 18446744073709551615, so std::stoull cannot overflow.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    size = static_cast<std::size_t>(std::stoull(text));
    return size > 0;
}

} // namespace

// Exit status: 0 after a clean stop, --help or a finished command, 1 when the work failed, 2 for a
// bad command line.
int main(int argc, char** argv) {
    photoservice::PhotoService::Options options;
    options.port = 8765;
    options.keepPhotoBytes = false; // uploads go to --data or are only counted
    options.signUpOpen = false;     // a host opens sign-up to strangers on purpose (--signup open)
    // One write per line, so the lines of requests served at once do not mix; straight to the descriptor,
    // since the C library's stream takes a lock that every worker would queue on.
    options.accessLog = [](const std::string& line) {
        const std::string text = line + "\n";
        for (std::size_t done = 0; done < text.size();) {
            // write may take only part of the line, so the loop goes on from what was written. An
            // interrupted call is repeated; any other failure drops the rest of the line, and the
            // request carries on.
            const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    };
    std::string lastVersionPath;
    std::vector<AdminCommand> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it, so call it exactly once per option. The
        // argument is taken as it stands, even if it begins with "--". It exits directly because a
        // lambda cannot return from main.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "rivazu-veror: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--listen") {
            if (!parseListen(value(), options.host, options.port)) {
                std::cerr << "rivazu-veror: --listen takes ADDR:PORT, e.g. 0.0.0.0:8765\n";
                return 2;
            }
        } else if (arg == "--public-url") {
            options.publicUrl = value();
        } else if (arg == "--max-photo-size") {
            if (!parseSize(value(), options.maxPhotoSize)) {
                std::cerr << "rivazu-veror: bad photo size\n";
                return 2;
            }
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port") {
            if (!parsePort(value(), options.port)) {
                std::cerr << "rivazu-veror: bad port\n";
                return 2;
            }
        } else if (arg == "--data") {
            options.dataDir = value();
        } else if (arg == "--database") {
            options.database = value();
        } else if (arg == "--add-account" || arg == "--issue-token" || arg == "--disable-account" ||
                   arg == "--enable-account" || arg == "--delete-account" || arg == "--set-password") {
            // Only collected here and run after the loop, so --data and --database may come after
            // the command.
            commands.push_back({arg, value()});
        } else if (arg == "--list-accounts") {
            commands.push_back({arg, std::string()});
        } else if (arg == "--client-id") {
            options.clientId = value();
        } else if (arg == "--lastversion") {
            lastVersionPath = value();
        } else if (arg == "--client-name") {
            options.clientName = value();
        } else if (arg == "--signup") {
            const std::string mode = value();
            if (mode != "open" && mode != "closed") {
                std::cerr << "rivazu-veror: --signup takes open or closed\n";
                return 2;
            }
            options.signUpOpen = mode == "open";
        } else if (arg == "--trusted-proxy") {
            options.trustedProxy = value();
        } else if (arg == "--keep-metadata") {
            options.keepMetadata = true;
        } else if (arg == "--max-pixels") {
            std::size_t pixels = 0;
            if (!parseSize(value(), pixels)) {
                std::cerr << "rivazu-veror: bad pixel limit\n";
                return 2;
            }
            options.maxPixels = pixels;
        } else if (arg == "--quota") {
            std::size_t bytes = 0;
            if (!parseSize(value(), bytes)) {
                std::cerr << "rivazu-veror: bad quota\n";
                return 2;
            }
            options.quotaBytes = bytes;
        } else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else {
            std::cerr << "rivazu-veror: unknown argument " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
    }

    // Two commands in one call are refused before either runs. --data is required even with
    // --database.
    if (!commands.empty()) {
        if (options.dataDir.empty() || commands.size() > 1) {
            std::cerr << "rivazu-veror: the account commands take --data and come one at a time\n";
            return 2;
        }
        return administer(options, commands.front());
    }

    // Every worker thread would otherwise get a malloc arena of its own, and the memory that libvips frees
    // in one is not reused by the next: a 12-megapixel photo's renditions would take twice the resident
    // memory the work needs. The service spends its time in I/O and image code, not in malloc, so one
    // arena costs it nothing measurable.
    mallopt(M_ARENA_MAX, 1);

    // Handled by sigwait below; blocked before any thread starts so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // With SIGPIPE blocked, writing to a connection or pipe whose reader has gone fails with EPIPE
    // instead of killing the process.
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        // Must stay below the signal mask, since threads started from here on inherit it.
        photoservice::PhotoService service(options);
        if (!lastVersionPath.empty()) {
            // Read once, before the service starts: an unreadable file stops the launch, and a
            // later change to it needs a restart.
            std::ifstream in(lastVersionPath, std::ios::binary);
            if (!in) {
                std::cerr << "rivazu-veror: cannot read " << lastVersionPath << "\n";
                return 1;
            }
            service.setLastVersionFile(std::string(std::istreambuf_iterator<char>(in), {}));
        }
        service.start();
        // Printed only after start has returned, and flushed, so a script that waits for this line
        // knows the service is up.
        std::cout << "rivazu-veror listening on http://" << service.hostPort() << "/" << std::endl;
        if (!options.publicUrl.empty())
            std::cout << "rivazu-veror links carry " << options.publicUrl << std::endl;
        // This changes only the set given to sigwait; SIGPIPE stays blocked in the threads. Left
        // in the set, one client hanging up early could end the service.
        sigdelset(&signals, SIGPIPE);
        int received = 0;
        // The main thread sleeps here while the service works. A SIGINT or SIGTERM that came
        // during startup is still pending, so sigwait returns at once and the service stops in the
        // normal way.
        sigwait(&signals, &received);
        service.stop();
    } catch (const std::exception& e) {
        std::cerr << "rivazu-veror: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
