/*
 * Wraps an editable combo box whose text and item list are kept apart: the text names an album,
 * whether or not an item matches it. User edits and picks reach the outside as changed, while the
 * setters block the box's signals and put back the visible text where Qt would alter it.
 */
#include "app/album_box.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>

namespace kvorbel {

const QString AlbumBox::kDefaultAlbum = QStringLiteral("С компа");

AlbumBox::AlbumBox(QWidget* window) : QObject(window) {
    box_ = new QComboBox(window);
    box_->setObjectName(QStringLiteral("albumBox"));
    box_->setEditable(true);
    // Pressing Enter must not turn typed text into an item; the list grows through setTitles and
    // addTitle.
    box_->setInsertPolicy(QComboBox::NoInsert);
    box_->setGeometry(12, 96, 169, 21);
    box_->setEditText(kDefaultAlbum);

    connect(box_, &QComboBox::editTextChanged, this, &AlbumBox::changed);
    // Picking the item whose text is already shown leaves the text unchanged, so activated is
    // needed too. Picking another may emit changed twice.
    connect(box_, &QComboBox::activated, this, &AlbumBox::changed);
}

QLineEdit* AlbumBox::lineEdit() const {
    return box_->lineEdit();
}

QString AlbumBox::name() const {
    return box_->currentText();
}

void AlbumBox::setNameQuietly(const QString& name) {
    const QSignalBlocker blocker(box_);
    box_->setEditText(name);
}

QStringList AlbumBox::titles() const {
    QStringList titles;
    titles.reserve(box_->count());
    for (int i = 0; i < box_->count(); ++i)
        titles << box_->itemText(i);
    return titles;
}

int AlbumBox::selectedIndex() const {
    // An editable box keeps pointing at an item after its text was edited away from it; that
    // counts as no selection.
    const int index = box_->currentIndex();
    if (index < 0 || box_->currentText() != box_->itemText(index))
        return -1;
    return index;
}

void AlbumBox::setTitles(const QStringList& titles) {
    const QSignalBlocker blocker(box_);
    // Saved first because clear empties the text and adding items to an empty box selects the
    // first one.
    const QString text = box_->currentText();
    box_->clear();
    box_->addItems(titles);
    box_->setEditText(text);
}

void AlbumBox::addTitle(const QString& title) {
    // Titles that differ only in case count as different and are both kept.
    if (box_->findText(title, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0)
        return;
    const QSignalBlocker blocker(box_);
    const QString text = box_->currentText();
    box_->addItem(title);
    box_->setEditText(text);
}

void AlbumBox::setEnabled(bool enabled) {
    box_->setEnabled(enabled);
}

} // namespace kvorbel
