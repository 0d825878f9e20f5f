/*
 * Pins down how Russian letters in a name become Latin ones, with the exact text expected for each
 * row. The rows fit a letter-by-letter mapping that does not depend on neighbouring letters, and
 * characters outside the Russian alphabet stay as they are, so extensions and emoji come through
 * whole.
 */
#include "test_outcome.h"
#include "upload/transliterate.h"

#include <QtTest>

using namespace kvorbel;

class TestTransliterate : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("latin");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("nothing Russian") << "photo 01.jpg"
                                         << "photo 01.jpg";
        QTest::newRow("upper-case extension kept") << "IMG_0042.JPG"
                                                   << "IMG_0042.JPG";
        QTest::newRow("hard sign and yo") << "Съёмка.jpg"
                                          << "S'yomka.jpg";
        QTest::newRow("hard sign inside") << "объект"
                                          << "ob'ekt";
        QTest::newRow("capital hard and soft signs") << "ЪЬ"
                                                     << "''";
        QTest::newRow("capital digraphs") << "Жёлтый_Цветок.gif"
                                          << "Zhyoltyy_Tsvetok.gif";
        QTest::newRow("Shch") << "Щука.png"
                              << "Shchuka.png";
        // A capital raises only the first Latin letter, even among other capitals: Щ gives Shch,
        // not SHCH.
        QTest::newRow("shch inside capitals") << "ЩЩщ"
                                              << "ShchShchshch";
        QTest::newRow("Yo") << "Ёлка.JPG"
                            << "Yolka.JPG";
        QTest::newRow("Ukrainian letter stays") << "Київ.jpg"
                                                << "Kiїv.jpg";
        QTest::newRow("Ukrainian and Belarusian letters stay") << "іїєґўІЇЄҐЎ"
                                                               << "іїєґўІЇЄҐЎ";
        // The base letter is mapped and the combining mark kept: U+0438 U+0306 gives i with the
        // breve, whereas the single letter й gives y.
        QTest::newRow("decomposed short i")
            << QString::fromUtf16(u"\u0438\u0306") << QString::fromUtf16(u"i\u0306");
        QTest::newRow("decomposed yo")
            << QString::fromUtf16(u"\u0435\u0308") << QString::fromUtf16(u"e\u0308");
        QTest::newRow("soft sign") << "ель.jpg"
                                   << "el'.jpg";
        // е and э share one Latin letter, so different names can end up the same: ель.jpg and
        // эль.jpg both give el'.jpg.
        QTest::newRow("reversed e is e too") << "эль.jpg"
                                             << "el'.jpg";
        QTest::newRow("ye never") << "Ель Ежик"
                                  << "El' Ezhik";
        QTest::newRow("short i and y") << "Йод Ыод"
                                       << "Yod Yod";
        // In a QString the emoji is a surrogate pair, two units that must both pass unchanged and
        // stay together.
        QTest::newRow("emoji unsplit") << "фото😀.png"
                                       << "foto😀.png";
        QTest::newRow("lower alphabet") << "абвгдеёжзийклмнопрстуфхцчшщьыъэюя"
                                        << "abvgdeyozhziyklmnoprstufkhtschshshch'y'eyuya";
        QTest::newRow("upper alphabet") << "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЬЫЪЭЮЯ"
                                        << "ABVGDEYoZhZIYKLMNOPRSTUFKhTsChShShch'Y'EYuYa";
        // U+040F and U+0450 lie just outside the run from А (U+0410) to я (U+044F). U+0452 and
        // U+0400 sit next to ё (U+0451) and Ё (U+0401), which stand apart from that run. A bound
        // off by one would show here.
        QTest::newRow("neighbours of the alphabet stay") << QString::fromUtf16(u"\u040F\u0450\u0452\u0400")
                                                         << QString::fromUtf16(u"\u040F\u0450\u0452\u0400");
    }
    void names() {
        QFETCH(QString, name);
        QFETCH(QString, latin);
        QCOMPARE(transliterate(name), latin);
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestTransliterate)
#include "test_transliterate.moc"
