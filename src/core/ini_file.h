#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kvorbel {

// Windows-1251 text. Decoding never fails; encoding turns every character the code page
// lacks into '?'.
QString decodeWindows1251(const QByteArray& bytes);
QByteArray encodeWindows1251(const QString& text);

// The value of `key` in `section` of INI text, as the Windows profile functions read it:
// names match without regard to case, blanks around the value are dropped, one pair of
// matching quotes (" or ') is removed, and at most 2047 characters come back.
// nullopt when the section or the key is absent.
std::optional<QString> iniValue(const QString& text, const QString& section, const QString& key);

// The INI text with `key` of `section` set to `value`: an existing key's line is replaced in
// place, a new key goes at the end of its section, a new section at the end of the text.
// Every other line is kept as it was; new lines end with CR LF.
QString iniWithValue(const QString& text, const QString& section, const QString& key, const QString& value);

// One INI file in Windows-1251, opened anew by every call.
class IniFile {
public:
    explicit IniFile(QString path);

    const QString& path() const { return filePath; }

    // The stored value, or `defaultValue` when the file, the section or the key is absent
    // or the file cannot be read. Never throws.
    QString readString(const QString& section, const QString& key, const QString& defaultValue) const;

    // Replaces the file atomically with the key set, keeping its mode; through a symbolic
    // link, the file it leads to. Throws std::runtime_error (writeFailure) naming the full path
    // when the file cannot be written, or is one its owner made read-only, or is no file.
    void writeString(const QString& section, const QString& key, const QString& value) const;

private:
    QString filePath;
};

} // namespace kvorbel
