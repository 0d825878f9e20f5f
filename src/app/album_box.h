#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QComboBox;
class QLineEdit;
class QWidget;

namespace kvorbel {

// The album box: the account's album titles to pick from, and a text the user may edit to
// name a new album. Its text is the album the next run uploads into. The box is the window's
// own child, so it keeps the window's coordinates and stacking.
class AlbumBox : public QObject {
    Q_OBJECT
public:
    // The album of a first start, always among the titles once the account is loaded.
    static const QString kDefaultAlbum;

    explicit AlbumBox(QWidget* window);

    // The box, for the window's layout; its line edit, for the window's paste key.
    QComboBox* box() const { return box_; }
    QLineEdit* lineEdit() const;

    QString name() const;
    // Sets the text without emitting changed.
    void setNameQuietly(const QString& name);
    // The items, and the selected one (-1 when the text is not one of them).
    QStringList titles() const;
    int selectedIndex() const;
    // Replaces the items; the text the user sees stays.
    void setTitles(const QStringList& titles);
    // Adds `title` to the items unless it is there already; the text stays.
    void addTitle(const QString& title);
    void setEnabled(bool enabled);

Q_SIGNALS:
    // The text was edited or an item picked.
    void changed();

private:
    QComboBox* box_ = nullptr;
};

} // namespace kvorbel
