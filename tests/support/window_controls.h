/*
 * Turns a window under test into a struct of typed pointers to its child widgets and timers, so
 * that a test can read and drive them by member name. A test passes a window to ui(), the overload
 * picks the struct for that window class, and the struct's constructor looks up each member
 * through control(). A failed lookup ends the process, so a struct that was built holds no null
 * pointer. The structs own nothing: their pointers hold only while the window keeps those
 * controls. LinksWindow and SettingsWindow are told to build their controls before the search,
 * while the other two windows are searched as they stand.
 */
#pragma once

#include "app/main_window.h"
#include "auth/sign_in_window.h"
#include "links/links_window.h"
#include "settings/settings_window.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace kvorbel::test {

// A window's control, found by its object name the way accessibility tools and QTest find it.
// A missing control ends the test at once with its name.
template <typename T> T* control(const QObject& window, const char* name) {
    // The search goes through all descendants and needs both the type and the object name to
    // match, so a control with the right name but another class counts as missing. Although the
    // window is const, the control comes back non-const and a test can click or edit it.
    T* found = window.findChild<T*>(QLatin1String(name));
    if (found == nullptr) {
        std::fprintf(stderr, "%s has no %s named \"%s\"\n", window.metaObject()->className(),
                     T::staticMetaObject.className(), name);
        // The constructors below call this from their initializer lists, where no error could be
        // handed back. QVERIFY would not do either, since on failure it returns without a value.
        std::abort();
    }
    return found;
}

// All lookups run at construction, so one renamed control stops every test that calls ui() on this
// window, even one that never touches that control. Members are initialised in the order they are
// declared, so the first missing one in that order is reported.
struct MainWindowControls {
    explicit MainWindowControls(const MainWindow& w)
        : wordmark(control<QLabel>(w, "wordmark")), pathField(control<QLineEdit>(w, "pathField")),
          fileList(control<QListWidget>(w, "fileList")), openButton(control<QPushButton>(w, "openButton")),
          albumLabel(control<QLabel>(w, "albumLabel")), albumBox(control<QComboBox>(w, "albumBox")),
          uploadButton(control<QPushButton>(w, "uploadButton")),
          progressBar(control<QProgressBar>(w, "progressBar")), preview(control<QLabel>(w, "preview")),
          loginLabel(control<QLabel>(w, "loginLabel")), signInArrow(control<QLabel>(w, "signInArrow")),
          versionLabel(control<QLabel>(w, "versionLabel")), settingsLink(control<QLabel>(w, "settingsLink")),
          quickUploadTimer(control<QTimer>(w, "quickUploadTimer")) {}
    QLabel* wordmark;
    QLineEdit* pathField;
    QListWidget* fileList;
    QPushButton* openButton;
    QLabel* albumLabel;
    QComboBox* albumBox;
    QPushButton* uploadButton;
    QProgressBar* progressBar;
    QLabel* preview;
    QLabel* loginLabel;
    QLabel* signInArrow;
    QLabel* versionLabel;
    QLabel* settingsLink;
    // A timer is no widget, but findChild reaches it like any QObject. It needs the window or one
    // of its descendants as parent, and an object name.
    QTimer* quickUploadTimer;
};

struct SignInWindowControls {
    explicit SignInWindowControls(const SignInWindow& w) : pollTimer(control<QTimer>(w, "pollTimer")) {}
    QTimer* pollTimer;
};

// The constructor only searches and builds nothing, so ensureControls() must have run on the
// window before. Going through ui() keeps that order.
struct LinksWindowControls {
    explicit LinksWindowControls(const LinksWindow& w)
        : singlePanel(control<QFrame>(w, "singlePanel")), pageField(control<QLineEdit>(w, "pageField")),
          smallField(control<QLineEdit>(w, "smallField")), mediumField(control<QLineEdit>(w, "mediumField")),
          largeField(control<QLineEdit>(w, "largeField")),
          originalField(control<QLineEdit>(w, "originalField")),
          bbcodePanel(control<QFrame>(w, "bbcodePanel")), codeKindBox(control<QComboBox>(w, "codeKindBox")),
          spoilerBox(control<QCheckBox>(w, "spoilerBox")),
          bbcodeNames(control<QPlainTextEdit>(w, "bbcodeNames")),
          directNames(control<QPlainTextEdit>(w, "directNames")),
          smallSizeLink(control<QLabel>(w, "smallSizeLink")),
          mediumSizeLink(control<QLabel>(w, "mediumSizeLink")),
          largeSizeLink(control<QLabel>(w, "largeSizeLink")),
          originalSizeLink(control<QLabel>(w, "originalSizeLink")),
          bbcodeArea(control<QPlainTextEdit>(w, "bbcodeArea")),
          directPanel(control<QFrame>(w, "directPanel")),
          directArea(control<QPlainTextEdit>(w, "directArea")), countLabel(control<QLabel>(w, "countLabel")) {
    }
    QFrame* singlePanel;
    QLineEdit* pageField;
    QLineEdit* smallField;
    QLineEdit* mediumField;
    QLineEdit* largeField;
    QLineEdit* originalField;
    QFrame* bbcodePanel;
    QComboBox* codeKindBox;
    QCheckBox* spoilerBox;
    QPlainTextEdit* bbcodeNames;
    QPlainTextEdit* directNames;
    QLabel* smallSizeLink;
    QLabel* mediumSizeLink;
    QLabel* largeSizeLink;
    QLabel* originalSizeLink;
    QPlainTextEdit* bbcodeArea;
    QFrame* directPanel;
    QPlainTextEdit* directArea;
    QLabel* countLabel;
};

// Needs ensureControls() first, just as LinksWindowControls does.
struct SettingsWindowControls {
    explicit SettingsWindowControls(const SettingsWindow& w)
        : optionsFrame(control<QGroupBox>(w, "optionsFrame")),
          checkVersionBox(control<QCheckBox>(w, "checkVersionBox")),
          quickUploadBox(control<QCheckBox>(w, "quickUploadBox")),
          sendToBox(control<QCheckBox>(w, "sendToBox")),
          convertBmpBox(control<QCheckBox>(w, "convertBmpBox")),
          convertHeifBox(control<QCheckBox>(w, "convertHeifBox")),
          stripLocationBox(control<QCheckBox>(w, "stripLocationBox")),
          clipboardBox(control<QComboBox>(w, "clipboardBox")),
          quickAlbumBox(control<QComboBox>(w, "quickAlbumBox")),
          checkUpdateButton(control<QPushButton>(w, "checkUpdateButton")),
          homePageButton(control<QPushButton>(w, "homePageButton")),
          okButton(control<QPushButton>(w, "okButton")),
          cancelButton(control<QPushButton>(w, "cancelButton")) {}
    QGroupBox* optionsFrame;
    QCheckBox* checkVersionBox;
    QCheckBox* quickUploadBox;
    QCheckBox* sendToBox;
    QCheckBox* convertBmpBox;
    QCheckBox* convertHeifBox;
    QCheckBox* stripLocationBox;
    QComboBox* clipboardBox;
    QComboBox* quickAlbumBox;
    QPushButton* checkUpdateButton;
    QPushButton* homePageButton;
    QPushButton* okButton;
    QPushButton* cancelButton;
};

// The items of a combo box, in order.
inline QStringList items(const QComboBox* box) {
    // Only the visible texts are collected, not the data attached to items. A box without items
    // gives an empty list.
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// Each call searches the window again, so a struct kept from an earlier call does not follow
// controls that were replaced since.
inline MainWindowControls ui(const MainWindow& w) {
    return MainWindowControls(w);
}
inline SignInWindowControls ui(const SignInWindow& w) {
    return SignInWindowControls(w);
}
// Finding a control builds the window's controls, as its first use in the program does.
inline LinksWindowControls ui(LinksWindow& w) {
    // Has to come before the constructor, whose first lookup would abort on a window that has no
    // controls yet.
    w.ensureControls();
    return LinksWindowControls(w);
}
inline SettingsWindowControls ui(SettingsWindow& w) {
    w.ensureControls();
    return SettingsWindowControls(w);
}

} // namespace kvorbel::test
