#include "app/forms.h"
#include "app/main_window.h"
#include "app/program_state.h"
#include "links/links_window.h"
#include "test_environment.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QtTest>

#include <memory>

using namespace kvorbel;

namespace {

QString page(int k) {
    return QStringLiteral("http://127.0.0.1:8765/users/alice/view/%1/").arg(k);
}
QString link(int k, const QString& size) {
    return QStringLiteral("http://127.0.0.1:8765/get/alice/%1/%2.jpg")
        .arg(k, 6, 10, QLatin1Char('0'))
        .arg(size);
}
QString bbEntry(int k, const QString& size) {
    return QStringLiteral("[url=") + page(k) + QStringLiteral("][img]") + link(k, size) +
           QStringLiteral("[/img][/url]\r\n\r\n");
}
// A text area keeps paragraphs; its plain text joins them with LF.
QString lf(QString crlf) {
    return crlf.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

} // namespace

class TestLinksWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnvironment> te;
    std::unique_ptr<ProgramState> state;
    std::unique_ptr<Forms> forms;
    std::unique_ptr<TForm1> form1;
    std::unique_ptr<TForm3> form3;

    // Photos 1..count in all five tables, and a selection of `files` files.
    void upload(int count, int files) {
        for (int k = 1; k <= count; ++k) {
            state->PageLinks.set(k, page(k));
            state->SmallLinks.set(k, link(k, "S"));
            state->MediumLinks.set(k, link(k, "M"));
            state->LargeLinks.set(k, link(k, "L"));
            state->OriginalLinks.set(k, link(k, "orig"));
        }
        form1->Files.clear();
        for (int i = 0; i < files; ++i)
            form1->Files << QStringLiteral("/photos/%1.jpg").arg(i + 1);
    }

    QList<bool> boldMarks() const {
        return {form3->Label5->font().bold(), form3->Label6->font().bold(), form3->Label7->font().bold(),
                form3->Label10->font().bold()};
    }

private Q_SLOTS:
    void init() {
        te = std::make_unique<test::TestEnvironment>();
        state = std::make_unique<ProgramState>();
        forms = std::make_unique<Forms>();
        form1 = std::make_unique<TForm1>(te->env, *state, *forms);
        form3 = std::make_unique<TForm3>(te->env, *state, *forms);
        form1->Edit2->setEditText(QStringLiteral("С компа"));
    }
    void cleanup() {
        form3.reset();
        form1.reset();
        QVERIFY2(te->dialogs.errors().isEmpty(), "no handler may raise an error");
    }

    void startState() {
        QCOMPARE(form3->windowTitle(), QStringLiteral("Полученные ссылки"));
        QCOMPARE(form3->width(), 564);
        QVERIFY(!form3->spoiler1->isChecked());
        QVERIFY(form3->spoiler1->isCheckable());
        QCOMPARE(boldMarks(), (QList<bool>{false, true, false, false}));
        QVERIFY(form3->Label12->text().isEmpty());
        QVERIFY(!(form3->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form3->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(form3->windowFlags() & Qt::WindowCloseButtonHint);
        QCOMPARE(form3->minimumSize(), form3->maximumSize());
    }

    void layout_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("single");
        QTest::addColumn<int>("height");
        QTest::newRow("no files") << 0 << true << 387;
        QTest::newRow("one file") << 1 << true << 387;
        QTest::newRow("two files") << 2 << false << 262;
        QTest::newRow("more files than the tables hold") << 12000 << false << 262;
    }
    void layout() {
        QFETCH(int, files);
        QFETCH(bool, single);
        QFETCH(int, height);
        upload(0, files);
        form3->show();
        QCOMPARE(form3->Panel1->isVisible(), single);
        QCOMPARE(form3->Panel2->isVisible(), !single);
        QCOMPARE(form3->height(), height);
        QCOMPARE(form3->width(), 564);
        QCOMPARE(form3->minimumHeight(), height);
        QCOMPARE(form3->maximumHeight(), height);
        // The BBCode panel fills what the visible panel leaves.
        const QRect bbcode = form3->Panel3->geometry();
        QCOMPARE(bbcode.top(), single ? 245 : 0);
        QCOMPARE(bbcode.bottom(), single ? height - 1 : height - 138 - 1);
        QVERIFY(form3->Panel3->rect().contains(form3->Memo1->geometry()));
        if (single) {
            QCOMPARE(form3->Panel1->geometry(), QRect(0, 0, 564, 245));
            QVERIFY(form3->Panel1->rect().contains(form3->Edit4->geometry()));
        } else {
            QCOMPARE(form3->Panel2->geometry(), QRect(0, height - 138, 564, 138));
            QVERIFY(form3->Panel2->rect().contains(form3->Label12->geometry()));
        }
        // A build for that selection works whatever its size.
        form3->Label6Click();
    }

    // Every showing lays the window out again for the current selection.
    void relayoutOnEveryShowing() {
        upload(0, 1);
        form3->show();
        QCOMPARE(form3->height(), 387);
        form3->close();
        QVERIFY(form3->isHidden());
        upload(0, 3);
        form3->show();
        QCOMPARE(form3->height(), 262);
        QVERIFY(!form3->Panel1->isVisible());
        form3->hide();
        upload(0, 1);
        form3->show();
        QCOMPARE(form3->height(), 387);
        QVERIFY(form3->Panel1->isVisible());
        QVERIFY(!form3->Panel2->isVisible());
    }

    void onePhoto() {
        upload(1, 1);
        state->LinkIndex = 1;
        form3->Label6Click();
        const QString bbcode = bbEntry(1, "M");
        QCOMPARE(form3->Memo1->toPlainText(), lf(bbcode));
        QCOMPARE(form3->Memo2->toPlainText(), lf(link(1, "M") + QStringLiteral("\r\n")));
        QCOMPARE(state->LinkCount, 1);
        QCOMPARE(form3->Label12->text(), QStringLiteral("Количество: 1"));
        QCOMPARE(state->LinkIndex, 1);
        // The copy of the area carries the line breaks the lists were built with.
        form3->Memo1Click();
        QCOMPARE(QGuiApplication::clipboard()->text(), bbcode);
    }

    void threePhotosWithSpoiler() {
        upload(3, 3);
        form3->spoiler1Click();
        QVERIFY(form3->spoiler1->isChecked());
        const QString bbcode = QStringLiteral("[spoiler=\"С компа\"]\r\n") + bbEntry(1, "M") +
                               bbEntry(2, "M") + bbEntry(3, "M") + QStringLiteral("[/spoiler]\r\n");
        QCOMPARE(form3->Memo1->toPlainText(), lf(bbcode));
        QCOMPARE(form3->Memo2->toPlainText(),
                 link(1, "M") + '\n' + link(2, "M") + '\n' + link(3, "M") + '\n');
        QCOMPARE(form3->Label12->text(), QStringLiteral("Количество: 3"));
        QCOMPARE(state->LinkCount, 3);
        form3->Memo1Click();
        QCOMPARE(QGuiApplication::clipboard()->text(), bbcode);
    }

    void sizeClicks_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("size");
        QTest::newRow("Label5 small") << 0 << "S";
        QTest::newRow("Label6 medium") << 1 << "M";
        QTest::newRow("Label7 large") << 2 << "L";
        QTest::newRow("Label10 original") << 3 << "orig";
    }
    void sizeClicks() {
        QFETCH(int, index);
        QFETCH(QString, size);
        upload(2, 2);
        form3->show();
        QVERIFY(QTest::qWaitForWindowExposed(form3.get()));
        // Start from another size so that every click moves the marker.
        if (index == 1)
            form3->Label7Click();
        QLabel* labels[] = {form3->Label5, form3->Label6, form3->Label7, form3->Label10};
        const QFont before = labels[index]->font();
        QTest::mouseClick(labels[index], Qt::LeftButton);
        QList<bool> expected{false, false, false, false};
        expected[index] = true;
        QCOMPARE(boldMarks(), expected);
        // Only the weight changes.
        QCOMPARE(labels[index]->font().family(), before.family());
        QCOMPARE(labels[index]->font().pointSizeF(), before.pointSizeF());
        QCOMPARE(form3->Memo2->toPlainText(), link(1, size) + '\n' + link(2, size) + '\n');
        QCOMPARE(form3->Memo1->toPlainText(), lf(bbEntry(1, size) + bbEntry(2, size)));
    }

    // The spoiler item rebuilds the medium size whichever size was shown, both from the menu
    // and through its handler.
    void spoilerToggleRebuildsMedium() {
        upload(2, 2);
        form3->Label7Click();
        QCOMPARE(boldMarks(), (QList<bool>{false, false, true, false}));
        form3->spoiler1->trigger();
        QVERIFY(form3->spoiler1->isChecked());
        QCOMPARE(boldMarks(), (QList<bool>{false, true, false, false}));
        QCOMPARE(form3->Memo1->toPlainText(),
                 lf(QStringLiteral("[spoiler=\"С компа\"]\r\n") + bbEntry(1, "M") + bbEntry(2, "M") +
                    QStringLiteral("[/spoiler]\r\n")));

        form3->Label7Click();
        form3->spoiler1Click();
        QVERIFY(!form3->spoiler1->isChecked());
        QCOMPARE(boldMarks(), (QList<bool>{false, true, false, false}));
        QCOMPARE(form3->Memo1->toPlainText(), lf(bbEntry(1, "M") + bbEntry(2, "M")));
    }

    void counterKeepsCaptionWhenNothingWritten() {
        upload(2, 2);
        form3->Label6Click();
        QCOMPARE(form3->Label12->text(), QStringLiteral("Количество: 2"));
        // A later run that uploaded nothing: the rendition tables were emptied.
        state->MediumLinks.clear();
        form3->Label6Click();
        QVERIFY(form3->Memo1->toPlainText().isEmpty());
        QVERIFY(form3->Memo2->toPlainText().isEmpty());
        QCOMPARE(state->LinkCount, 0);
        QCOMPARE(form3->Label12->text(), QStringLiteral("Количество: 2"));
        // No selection at all.
        upload(2, 0);
        form3->spoiler1Click();
        QCOMPARE(form3->Memo1->toPlainText(), QStringLiteral("[spoiler=\"С компа\"]\n[/spoiler]\n"));
        QVERIFY(form3->Memo2->toPlainText().isEmpty());
        QCOMPARE(state->LinkCount, 0);
        QCOMPARE(form3->Label12->text(), QStringLiteral("Количество: 2"));
    }

    // A build reads no more than the first N entries and never moves the run's cursor.
    void newSelectionLimitsBuild() {
        upload(3, 3);
        state->LinkIndex = 3;
        upload(0, 1);
        form3->Label6Click();
        QCOMPARE(form3->Memo2->toPlainText(), link(1, "M") + '\n');
        QCOMPARE(state->LinkCount, 1);
        QCOMPARE(state->LinkIndex, 3);
    }

    void clickCopiesWholeField_data() {
        QTest::addColumn<int>("field");
        QTest::newRow("Edit1") << 1;
        QTest::newRow("Edit2") << 2;
        QTest::newRow("Edit3") << 3;
        QTest::newRow("Edit4") << 4;
        QTest::newRow("Edit5") << 5;
    }
    void clickCopiesWholeField() {
        QFETCH(int, field);
        upload(0, 1);
        form3->show();
        QVERIFY(QTest::qWaitForWindowExposed(form3.get()));
        QLineEdit* fields[] = {form3->Edit1, form3->Edit2, form3->Edit3, form3->Edit4, form3->Edit5};
        QLineEdit* edit = fields[field - 1];
        const QString text = link(7, QString::number(field));
        edit->setText(text);
        edit->setSelection(5, 6);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // Click inside the selected part, then again elsewhere.
        QTest::mouseClick(
            edit, Qt::LeftButton, {},
            QPoint(4 + edit->fontMetrics().horizontalAdvance(text.left(8)), edit->height() / 2));
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QCOMPARE(edit->selectedText(), text);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() - 10, edit->height() / 2));
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QCOMPARE(edit->selectedText(), text);
    }

    void clickInBBCodeCopiesIt() {
        upload(2, 2);
        form3->show();
        QVERIFY(QTest::qWaitForWindowExposed(form3.get()));
        form3->Label5Click();
        QTextCursor partial = form3->Memo1->textCursor();
        partial.setPosition(3);
        partial.setPosition(9, QTextCursor::KeepAnchor);
        form3->Memo1->setTextCursor(partial);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(form3->Memo1->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
        QCOMPARE(QGuiApplication::clipboard()->text(), bbEntry(1, "S") + bbEntry(2, "S"));
        QCOMPARE(form3->Memo1->textCursor().selectionStart(), 0);
        QCOMPARE(form3->Memo1->textCursor().selectionEnd(), form3->Memo1->document()->characterCount() - 1);

        // The direct-links area is an ordinary text area.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(form3->Memo2->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QVERIFY(!form3->Memo2->textCursor().hasSelection());
    }

    void focusAndTabOrder_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("single photo")
            << 1 << QStringList{"Edit4", "Edit5", "Edit1", "Edit2", "Edit3", "Memo1", "Edit4"};
        QTest::newRow("list") << 2 << QStringList{"Memo2", "Memo1", "Memo2"};
    }
    void focusAndTabOrder() {
        QFETCH(int, files);
        QFETCH(QStringList, order);
        upload(files, files);
        const QMap<QWidget*, QString> names{{form3->Edit1, "Edit1"}, {form3->Edit2, "Edit2"},
                                            {form3->Edit3, "Edit3"}, {form3->Edit4, "Edit4"},
                                            {form3->Edit5, "Edit5"}, {form3->Memo1, "Memo1"},
                                            {form3->Memo2, "Memo2"}};
        for (QLineEdit* e : {form3->Edit1, form3->Edit2, form3->Edit3, form3->Edit4, form3->Edit5})
            e->setText(QStringLiteral("http://127.0.0.1:8765/") + names.value(e));
        form3->Label6Click();
        form3->show();
        form3->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form3.get()));
        for (int i = 0; i < order.size(); ++i) {
            if (i > 0)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focus = QApplication::focusWidget();
            QCOMPARE(names.value(focus), order[i]);
            // A field reached from the keyboard or on activation has its whole text selected.
            if (auto* edit = qobject_cast<QLineEdit*>(focus))
                QCOMPARE(edit->selectedText(), edit->text());
        }
    }
};

QTEST_MAIN(TestLinksWindow)
#include "test_links_window.moc"
