#include "upload/upload_run.h"

#include "app/dialogs.h"
#include "app/environment.h"
#include "app/error_guard.h"
#include "app/forms.h"
#include "app/main_window.h"
#include "app/program_state.h"
#include "app/settings_store.h"
#include "links/links_window.h"
#include "service/account.h"
#include "service/albums.h"
#include "service/photo_upload.h"
#include "upload/bmp_to_jpeg.h"
#include "upload/file_size.h"
#include "upload/staged_names.h"
#include "upload/staging_area.h"
#include "upload/transliterate.h"

#include <QClipboard>
#include <QComboBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kvorbel {

int progressStep(qint64 size, qint64 total) {
    if (total <= 0)
        return 0;
    const double share = double(size) / double(total) * 100.0;
    // Round half to even without depending on the floating-point environment.
    double whole = std::floor(share);
    const double fraction = share - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0))
        whole += 1.0;
    return int(std::clamp(whole, -100.0, 100.0));
}

namespace {

QLineEdit* linkField(TForm3& links, LinkField field) {
    switch (field) {
    case LinkField::Edit5:
        return links.Edit5;
    case LinkField::Edit1:
        return links.Edit1;
    case LinkField::Edit2:
        return links.Edit2;
    case LinkField::Edit3:
        return links.Edit3;
    case LinkField::Edit4:
        return links.Edit4;
    }
    return nullptr;
}

} // namespace

UploadRun::UploadRun(Environment& env, ProgramState& state, Forms& forms)
    : env_(env), state_(state), forms_(forms) {}

UploadRun::~UploadRun() = default;

void UploadRun::operator()() {
    TForm1* main = forms_.Form1;
    // The report comes first, while the window still shows the locked state the run broke
    // off in; only then is the window handed back.
    guarded(env_, main, [this] {
        lock();
        readAlbum();
        passes();
        finish();
    });
    if (locked_)
        guarded(env_, main, [this] { unlockAfterFailure(); });
}

void UploadRun::lock() {
    TForm1& main = *forms_.Form1;
    TForm3& links = *forms_.Form3;
    locked_ = true;
    main.Button1->setEnabled(false);
    main.Timer1->stop();
    links.Memo2->clear();
    links.Memo1->clear();
    main.setCursor(Qt::WaitCursor);
    main.Edit2->setEnabled(false);
    main.Button2->setEnabled(false);
    main.Edit1->setEnabled(false);
    // A bar that an earlier run left in the marquee style has no normal range to go back to.
    if (main.ProgressBar1->maximum() > main.ProgressBar1->minimum()) {
        normalMinimum_ = main.ProgressBar1->minimum();
        normalMaximum_ = main.ProgressBar1->maximum();
    }
    main.ProgressBar1->setRange(0, 0); // marquee

    state_.SmallLinks.clear();
    state_.MediumLinks.clear();
    state_.LargeLinks.clear();
    state_.OriginalLinks.clear();

    multiFile_ = main.Files.size() > 1;
    if (multiFile_) {
        totalUploadSize_ = 0;
        for (int i = 0; i < main.ListBox1->count(); ++i)
            totalUploadSize_ += FileSizeOf(main.ListBox1->item(i)->text());
        normalMinimum_ = 0;
        normalMaximum_ = 100;
        main.ProgressBar1->setRange(0, 100);
        main.ProgressBar1->setValue(0);
    }
}

void UploadRun::readAlbum() {
    TForm1& main = *forms_.Form1;
    readServiceDocument(main.Clients.IdHTTP1, env_.settings.ApiHost, state_, main.XMLDocument1);
    readAlbumFeed(main.Clients.IdHTTP2, state_, main.XMLDocument1);
    resolveAlbum(main.Clients.IdHTTP1, main.XMLDocument1, main.Edit2->currentText(), state_);
    state_.LinkIndex = 0;
}

void UploadRun::passes() {
    TForm1& main = *forms_.Form1;
    TForm3& links = *forms_.Form3;
    qsizetype count = main.Files.size();
    // After a run that broke off, the queue holds only the files not yet sent.
    if (multiFile_)
        count = std::min<qsizetype>(count, main.ListBox1->count());
    if (count == 0)
        return;

    // Copies live in a private folder of this run, so no file of the program directory, nor
    // the user's own file when it lies there, is ever overwritten, posted or deleted; the
    // folder goes with everything in it when the run ends, however it ends.
    StagingArea area(env_.ProgramDir());
    const ShowLink show = [&links](LinkField field, const QString& text) {
        if (QLineEdit* edit = linkField(links, field))
            edit->setText(text);
    };

    for (qsizetype pass = 0; pass < count; ++pass) {
        if (multiFile_ && main.ListBox1->count() == 0)
            throw std::runtime_error("List index out of bounds (0)");
        const QString source = multiFile_ ? main.ListBox1->item(0)->text() : main.Edit1->text();

        // A copy that fails is not reported here: the post below then finds no file and ends
        // the run.
        QString stagedName = Transliterate(QFileInfo(source).fileName());
        QString stagedPath = area.stage(source, stagedName);
        if (stagedPath.isEmpty())
            stagedPath = area.slotPath(stagedName);

        if (isOn(readSetting(env_.ProgramDir(), QStringLiteral("ConvertToJPG"), QStringLiteral("false"))) &&
            isBmpName(source)) {
            const QString jpgName = jpgNameFor(stagedName);
            const QString jpgPath = area.slotPath(jpgName);
            // The user's file is converted, not the copy; a failure shows up at the post.
            ConvertBmpToJpeg(source, jpgPath);
            area.remove(stagedPath);
            stagedName = jpgName;
            stagedPath = jpgPath;
        }

        if (pass == 0)
            enterPhotoCollection(state_);

        const bool posted =
            uploadPhoto(main.Clients.IdHTTP3, state_, stagedPath, stagedName, main.XMLDocument1);
        if (!posted)
            env_.dialogs->notice(&main, env_.applicationTitle(), uploadFailedText(stagedName));
        area.remove(stagedPath);

        if (multiFile_) {
            // The first entry is still the file just sent, whatever the user selected meanwhile.
            if (totalUploadSize_ > 0) {
                const int step = progressStep(FileSizeOf(main.ListBox1->item(0)->text()), totalUploadSize_);
                main.ProgressBar1->setValue(std::clamp(main.ProgressBar1->value() + step, 0, 100));
            }
            delete main.ListBox1->takeItem(0);
            if (main.ListBox1->count() == 0) {
                main.Image1->setPixmap(state_.DefaultPreview);
            } else {
                {
                    const QSignalBlocker blocker(main.ListBox1);
                    main.ListBox1->setCurrentRow(0);
                }
                main.loadPreview(main.ListBox1->item(0)->text());
            }
        }

        if (posted)
            extractLinks(main.XMLDocument1, state_, show);
    }
}

void UploadRun::finish() {
    TForm1& main = *forms_.Form1;
    TForm3& links = *forms_.Form3;
    links.Label6Click();
    writeSetting(env_.ProgramDir(), QStringLiteral("LastAlbum"), main.Edit2->currentText());
    main.unsetCursor();
    if (main.Files.size() < 2)
        main.Button2->setEnabled(true);
    main.Edit2->setEnabled(true);
    main.Edit1->setEnabled(true);
    main.Button1->setEnabled(true);
    locked_ = false;
    links.show();
    links.raise();
    links.activateWindow();
    QGuiApplication::clipboard()->setText(links.Edit4->text());
    restoreBarStyle();
    main.ProgressBar1->setValue(0);
}

void UploadRun::unlockAfterFailure() {
    TForm1& main = *forms_.Form1;
    locked_ = false;
    main.unsetCursor();
    main.Button1->setEnabled(true);
    main.Edit2->setEnabled(true);
    main.Edit1->setEnabled(true);
    // In the file-list mode the files not yet sent stay queued and can be sent again.
    main.Button2->setEnabled(!multiFile_ || main.ListBox1->count() > 0);
    const int position = main.ProgressBar1->value();
    restoreBarStyle();
    main.ProgressBar1->setValue(multiFile_ ? std::clamp(position, 0, 100) : 0);
}

void UploadRun::restoreBarStyle() {
    QProgressBar* bar = forms_.Form1->ProgressBar1;
    bar->setRange(normalMinimum_, normalMaximum_);
}

} // namespace kvorbel
