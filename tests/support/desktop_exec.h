#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace kvorbel::test {

// Reads the Exec key of a desktop entry's `group` the way a file manager does and expands it
// for `files`, in three steps:
//  - the string escapes of the value (\s \n \t \r \\), any other escape refused;
//  - the argument quoting: arguments are separated by spaces; an argument holding a reserved
//    character must be quoted whole in double quotes, inside which only '"', '`', '$' and '\'
//    may follow a backslash;
//  - the field codes, each a '%' and one letter: %F and %U become the files (paths or file://
//    addresses), one argument each, %f and %u the one file, %i "--icon" and the Icon key, %c the
//    Name key, %k the entry's location (unknown here, so nothing); the deprecated %d %D %n %N %v
//    %m are removed, and %% is a literal percent.
// Returns nothing when the group has no Exec key or the value breaks a rule: a '%' followed by
// no known code, a field code inside a quoted argument, %F %U or %i as a part of an argument,
// more than one of %f %F %u %U, a reserved character outside quotes, or a malformed escape or
// quote. A launcher refuses such an entry or runs something other than what was meant. It also
// returns nothing for %f or %u with more than one file, which a launcher would start once per
// file: this reader gives one command line.
inline std::optional<QStringList> expandDesktopExec(const QString& entry, const QStringList& files,
                                                    const QString& group = QStringLiteral("Desktop Entry")) {
    QString raw;
    QString name;
    QString icon;
    bool found = false;
    bool inGroup = false;
    for (const QString& line : entry.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1Char('[') + group + QLatin1Char(']');
        } else if (inGroup && line.startsWith(QLatin1String("Exec="))) {
            raw = line.mid(5);
            found = true;
        } else if (inGroup && line.startsWith(QLatin1String("Name="))) {
            name = line.mid(5);
        } else if (inGroup && line.startsWith(QLatin1String("Icon="))) {
            icon = line.mid(5);
        }
    }
    if (!found)
        return std::nullopt;

    QString value;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != QLatin1Char('\\')) {
            value += raw[i];
            continue;
        }
        if (i + 1 == raw.size())
            return std::nullopt;
        const QChar next = raw[++i];
        if (next == QLatin1Char('s'))
            value += QLatin1Char(' ');
        else if (next == QLatin1Char('n'))
            value += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            value += QLatin1Char('\t');
        else if (next == QLatin1Char('r'))
            value += QLatin1Char('\r');
        else if (next == QLatin1Char('\\'))
            value += QLatin1Char('\\');
        else
            return std::nullopt;
    }

    struct Token {
        QString text;
        bool quoted = false;
    };
    const QString reserved = QStringLiteral("\t\n\"'\\><~|&;$*?#()`");
    QList<Token> tokens;
    for (qsizetype i = 0; i < value.size();) {
        if (value[i] == QLatin1Char(' ')) {
            ++i;
            continue;
        }
        Token token;
        if (value[i] == QLatin1Char('"')) {
            token.quoted = true;
            for (++i;; ++i) {
                if (i >= value.size())
                    return std::nullopt;
                const QChar q = value[i];
                if (q == QLatin1Char('"'))
                    break;
                if (q == QLatin1Char('\\')) {
                    if (i + 1 >= value.size())
                        return std::nullopt;
                    const QChar e = value[++i];
                    if (e != QLatin1Char('"') && e != QLatin1Char('`') && e != QLatin1Char('$') &&
                        e != QLatin1Char('\\'))
                        return std::nullopt;
                    token.text += e;
                } else {
                    token.text += q;
                }
            }
            // The quotes enclose the whole argument: a space or the end follows them.
            ++i;
            if (i < value.size() && value[i] != QLatin1Char(' '))
                return std::nullopt;
        } else {
            for (; i < value.size() && value[i] != QLatin1Char(' '); ++i) {
                if (reserved.contains(value[i]))
                    return std::nullopt;
                token.text += value[i];
            }
        }
        tokens << token;
    }

    QStringList uris;
    for (const QString& file : files)
        uris << QString::fromLatin1(QUrl::fromLocalFile(file).toEncoded());
    int fileCodes = 0;
    QStringList arguments;
    for (const Token& t : tokens) {
        // A code that stands for a list is an argument of its own, outside quotes.
        if (!t.quoted && t.text.size() == 2 && t.text[0] == QLatin1Char('%')) {
            const QChar code = t.text[1];
            if (code == QLatin1Char('F') || code == QLatin1Char('U')) {
                ++fileCodes;
                arguments << (code == QLatin1Char('F') ? files : uris);
                continue;
            }
            if (code == QLatin1Char('i')) {
                if (!icon.isEmpty())
                    arguments << QStringLiteral("--icon") << icon;
                continue;
            }
        }
        QString expanded;
        bool onlyRemovedCodes = true;
        for (qsizetype i = 0; i < t.text.size(); ++i) {
            if (t.text[i] != QLatin1Char('%')) {
                expanded += t.text[i];
                onlyRemovedCodes = false;
                continue;
            }
            if (i + 1 == t.text.size())
                return std::nullopt;
            const QChar code = t.text[++i];
            if (code == QLatin1Char('%')) {
                expanded += QLatin1Char('%');
                onlyRemovedCodes = false;
                continue;
            }
            // Inside quotes only %% has a meaning; what a field code there becomes is undefined.
            if (t.quoted)
                return std::nullopt;
            if (code == QLatin1Char('f') || code == QLatin1Char('u')) {
                ++fileCodes;
                if (files.size() > 1)
                    return std::nullopt;
                if (!files.isEmpty()) {
                    expanded += code == QLatin1Char('f') ? files.first() : uris.first();
                    onlyRemovedCodes = false;
                }
            } else if (code == QLatin1Char('c')) {
                expanded += name;
                onlyRemovedCodes = false;
            } else if (code == QLatin1Char('k') || QStringLiteral("dDnNvm").contains(code)) {
                // The location is unknown here; the deprecated codes are removed.
            } else {
                return std::nullopt;
            }
        }
        // An unquoted argument made only of codes that expand to nothing is removed with them.
        if (t.quoted || !onlyRemovedCodes)
            arguments << expanded;
    }
    if (fileCodes > 1)
        return std::nullopt;
    return arguments;
}

} // namespace kvorbel::test
