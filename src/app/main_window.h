#pragma once

#include <QPixmap>
#include <QStringList>
#include <QWidget>

#include "service/service_clients.h"
#include "service/xml_doc.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kvorbel {

struct Environment;
struct ProgramState;
struct Forms;

// The main window. Controls keep their design names and are public, because the other
// windows and the upload run read and write them directly.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    TForm1(Environment& env, ProgramState& state, Forms& forms, QWidget* parent = nullptr);

    // The selection: the files chosen in the open dialog (or given on the command line).
    QStringList Files;

    QLabel* Image2 = nullptr;        // the service's wordmark
    QLineEdit* Edit1 = nullptr;      // path field
    QListWidget* ListBox1 = nullptr; // file list (upload queue)
    QPushButton* Button1 = nullptr;  // "Открыть..."
    QLabel* Label1 = nullptr;        // "В альбом:"
    QComboBox* Edit2 = nullptr;      // album box
    QPushButton* Button2 = nullptr;  // "Загрузить"
    QProgressBar* ProgressBar1 = nullptr;
    QLabel* Image1 = nullptr; // preview
    QLabel* Label2 = nullptr; // login label
    QLabel* Image3 = nullptr; // sign-in triangle
    QLabel* Label3 = nullptr; // version label
    QLabel* Label4 = nullptr; // "настройки"
    QTimer* Timer1 = nullptr; // quick upload, 1000 ms, one shot

    // The three HTTP clients (account, feed, upload) and the document every reply is parsed into.
    ServiceClients Clients;
    XmlDoc XMLDocument1;
    // The hidden line buffer of the update check.
    QStringList Memo1;

    QString Get1FileVersion() const;
    // Connects to the account: token, service document, album feed, login, album box.
    void LoadInfo();
    // The start-up form of the update check.
    void CheckForUpdateAtStartup();
    // Shows the sign-in window; with `navigate` its browser also loads the sign-in page afresh.
    void showSignIn(bool navigate);

    // The two layouts: one path field, or the taller file list.
    void applySingleFileLayout();
    void applyFileListLayout();
    bool multiFileLayout() const;

    // Loads the preview from a picture file; throws std::runtime_error when the file cannot be
    // shown, leaving the previous picture in place.
    void loadPreview(const QString& path);

public Q_SLOTS:
    void Button1Click();
    void Button2Click();
    void Edit1Change();
    void Edit2Change();
    void Image1DblClick();
    void Image2DblClick();
    void Image3Click();
    void Label2Click();
    void Label3DblClick();
    void Label4Click();
    void ListBox1Click();
    void Timer1Timer();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void createControls();
    void takeCommandLineFiles();
    void startQuickUploadIfSet();
    void moveLowerControls(int shift);
    void fitAutoSizedLabels();

    Environment& env_;
    ProgramState& state_;
    Forms& forms_;
    bool shown_ = false;
    bool multiFileLayout_ = false;
};

} // namespace kvorbel
