/*
 * Draws the window's pictures with QPainter instead of loading them. Each public function starts
 * from a cleared transparent pixmap, paints back to front so that later shapes cover earlier ones,
 * and returns the finished pixmap. The wordmark and the logo use fixed pixel coordinates chosen
 * for their own canvas size, so changing a canvas means moving the shapes too. No state is kept
 * between calls, apart from the constant colours.
 */
#include "app/pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace kvorbel {

namespace {

QPixmap transparentPixmap(int width, int height) {
    QPixmap pixmap(width, height);
    // A new QPixmap has undefined contents, so it is cleared before anything is painted on it.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

const QColor kServiceRed(0xE5, 0x2B, 0x1F);
const QColor kInk(0x33, 0x33, 0x33);

// A small picture frame tilted by `angle` degrees around its centre: white card, coloured
// photo with a hill and a sun.
void drawPhotoCard(QPainter& p, const QRectF& card, qreal angle, const QColor& sky) {
    p.save();
    // The origin moves to the card's centre before the rotation, and the card is then described
    // around (0, 0). Rotating first would swing it about the pixmap's corner. The save and restore
    // pair keeps the tilt, pen and brush from reaching the next drawing.
    p.translate(card.center());
    p.rotate(angle);
    const QRectF r(-card.width() / 2, -card.height() / 2, card.width(), card.height());
    p.setPen(QPen(QColor(0, 0, 0, 60), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(r, 2, 2);
    // The inset leaves a white border of 2.5 on each side: a 22 by 18 card holds a 17 by 13 photo.
    const QRectF photo = r.adjusted(2.5, 2.5, -2.5, -2.5);
    p.setPen(Qt::NoPen);
    p.setBrush(sky);
    p.drawRect(photo);
    QPainterPath hill;
    hill.moveTo(photo.bottomLeft());
    hill.lineTo(photo.left() + photo.width() * 0.35, photo.top() + photo.height() * 0.45);
    hill.lineTo(photo.left() + photo.width() * 0.6, photo.top() + photo.height() * 0.75);
    hill.lineTo(photo.left() + photo.width() * 0.75, photo.top() + photo.height() * 0.6);
    hill.lineTo(photo.bottomRight());
    hill.closeSubpath();
    p.setBrush(QColor(0x3D, 0x8B, 0x3D));
    p.drawPath(hill);
    p.setBrush(QColor(0xFF, 0xD5, 0x4F));
    // The sun's radius follows the photo's width: for a 17 wide photo it is 2.72, with the centre
    // 4.35 from the right edge and 4.08 from the top, so the disc stays inside the photo.
    const qreal sun = photo.width() * 0.16;
    p.drawEllipse(QPointF(photo.right() - sun * 1.6, photo.top() + sun * 1.5), sun, sun);
    p.restore();
}

} // namespace

QPixmap drawServiceWordmark() {
    // The window's path field covers the lowest rows of this picture, so everything is drawn
    // in its upper 40 pixels.
    QPixmap pixmap = transparentPixmap(171, 47);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    drawPhotoCard(p, QRectF(5, 10, 22, 18), -12, QColor(0x7F, 0xC4, 0xF0));
    drawPhotoCard(p, QRectF(14, 7, 24, 20), 8, QColor(0x5A, 0xA9, 0xE6));

    // The service's name: "Rivazu" in the service's red, ".Veror" in ink.
    QFont title(QStringLiteral("Arial"));
    title.setStyleHint(QFont::SansSerif);
    title.setPixelSize(18);
    title.setBold(true);
    p.setFont(title);
    const QString first = QStringLiteral("Rivazu");
    const QString rest = QStringLiteral(".Veror");
    const int baseline = 25;
    p.setPen(kServiceRed);
    p.drawText(QPointF(42, baseline), first);
    // The first part is measured in the font in use, so the second part begins where it ends even
    // when Arial is replaced by another font.
    const qreal firstWidth = QFontMetricsF(title).horizontalAdvance(first);
    p.setPen(kInk);
    p.drawText(QPointF(42 + firstWidth, baseline), rest);

    QFont small(QStringLiteral("Tahoma"));
    small.setStyleHint(QFont::SansSerif);
    small.setPixelSize(10);
    p.setFont(small);
    p.setPen(QColor(0x88, 0x88, 0x88));
    // The baseline falls at 25 + 11 = 36, inside the 40 rows left uncovered.
    p.drawText(QPointF(43, baseline + 11), QStringLiteral("фотохостинг"));
    return pixmap;
}

QPixmap drawServiceLogo() {
    QPixmap pixmap = transparentPixmap(128, 128);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    // Rounded tile with a soft top-to-bottom gradient.
    const QRectF tile(6, 6, 116, 116);
    QLinearGradient background(tile.topLeft(), tile.bottomLeft());
    background.setColorAt(0, QColor(0xF2, 0x5C, 0x4E));
    background.setColorAt(1, QColor(0xC6, 0x1F, 0x14));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    // The translucent shadow goes first and 2 pixels lower, so the tile hides all but its lower
    // rim. It ends at 6 + 116 + 2 = 124, within the 128 pixel canvas.
    p.drawRoundedRect(tile.translated(0, 2), 24, 24);
    p.setBrush(background);
    p.drawRoundedRect(tile, 24, 24);

    // Camera body with a raised viewfinder hump.
    QPainterPath body;
    body.addRoundedRect(QRectF(24, 44, 80, 54), 10, 10);
    QPainterPath hump;
    hump.addRoundedRect(QRectF(46, 34, 36, 18), 6, 6);
    p.setBrush(Qt::white);
    // The hump reaches from 34 to 52 and the body begins at 44, so the two overlap by 8 and merge
    // into one outline without a gap.
    p.drawPath(body.united(hump));

    // Lens: rings from the rim to the glass, with a highlight.
    const QPointF lens(64, 71);
    p.setBrush(QColor(0x3A, 0x3A, 0x3A));
    // Filled discs of radius 21, 17 and 14 are stacked, which leaves a dark ring 4 wide and a
    // light ring 3 wide around the glass.
    p.drawEllipse(lens, 21, 21);
    p.setBrush(QColor(0xE0, 0xE0, 0xE0));
    p.drawEllipse(lens, 17, 17);
    // The gradient's centre sits up and left of the lens, so the light seems to come from there;
    // beyond its radius of 15 the last, dark colour continues.
    QRadialGradient glass(lens + QPointF(-4, -4), 15);
    glass.setColorAt(0, QColor(0x6F, 0xB7, 0xF2));
    glass.setColorAt(1, QColor(0x1C, 0x4E, 0x8C));
    p.setBrush(glass);
    p.drawEllipse(lens, 14, 14);
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawEllipse(lens + QPointF(-5, -5), 4, 4);

    // Flash window and shutter button.
    p.setBrush(QColor(0xFF, 0xD5, 0x4F));
    p.drawRoundedRect(QRectF(86, 52, 10, 6), 2, 2);
    p.setBrush(QColor(0xC6, 0x1F, 0x14));
    p.drawEllipse(QPointF(35, 53), 4, 4);
    return pixmap;
}

QPixmap drawSignInArrow() {
    QPixmap pixmap = transparentPixmap(9, 6);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kServiceRed);
    const QPointF corners[] = {QPointF(0, 0.5), QPointF(9, 0.5), QPointF(4.5, 6)};
    p.drawPolygon(corners, 3);
    return pixmap;
}

} // namespace kvorbel
