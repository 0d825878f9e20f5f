#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace kvorbel::test {

// Reads the Exec key of a desktop entry's `group` the way a file manager does and expands it
// for `files`: the string escapes of the value first, then the argument quoting, then the
// field codes (%F becomes the files, one argument each; %% a literal percent). Returns nothing
// when the group has no Exec key or the quoting is malformed.
inline std::optional<QStringList> expandDesktopExec(const QString& entry, const QStringList& files,
                                                    const QString& group = QStringLiteral("Desktop Entry")) {
    QString raw;
    bool found = false;
    bool inMainGroup = false;
    for (const QString& line : entry.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('[')))
            inMainGroup = line == QLatin1Char('[') + group + QLatin1Char(']');
        else if (inMainGroup && line.startsWith(QLatin1String("Exec="))) {
            raw = line.mid(5);
            found = true;
        }
    }
    if (!found)
        return std::nullopt;

    QString value;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != QLatin1Char('\\') || i + 1 == raw.size()) {
            value += raw[i];
            continue;
        }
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
    QList<Token> tokens;
    Token current;
    bool inToken = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == QLatin1Char(' ')) {
            if (inToken)
                tokens << current;
            current = Token();
            inToken = false;
        } else if (c == QLatin1Char('"')) {
            inToken = true;
            current.quoted = true;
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
                    current.text += e;
                } else {
                    current.text += q;
                }
            }
        } else {
            inToken = true;
            current.text += c;
        }
    }
    if (inToken)
        tokens << current;

    QStringList arguments;
    for (Token& t : tokens) {
        if (!t.quoted && t.text == QLatin1String("%F")) {
            arguments << files;
            continue;
        }
        QString expanded;
        for (qsizetype i = 0; i < t.text.size(); ++i) {
            if (t.text[i] == QLatin1Char('%') && i + 1 < t.text.size() && t.text[i + 1] == QLatin1Char('%'))
                ++i;
            expanded += t.text[i];
        }
        arguments << expanded;
    }
    return arguments;
}

} // namespace kvorbel::test
