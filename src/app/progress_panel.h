#pragma once

#include <QObject>

class QProgressBar;
class QWidget;

namespace kvorbel {

// The progress display: the bar under the upload button. Between runs it counts; during a
// run it first moves with no end, then counts the run's steps from 0 to 100. The bar is the
// window's own child, so it keeps the window's coordinates and stacking.
class ProgressPanel : public QObject {
    Q_OBJECT
public:
    explicit ProgressPanel(QWidget* window);

    // The bar, for the window's layout.
    QProgressBar* bar() const { return bar_; }

    // A run starts: the bar moves with no end.
    void runStarted();
    // The bar counts from 0 to 100, starting at 0.
    void start();
    // Moves the bar on by `step`, kept within 0..100.
    void advance(int step);
    // A run ended: the bar counts again, at 0 or, with `keepPosition`, where it was.
    void runEnded(bool keepPosition);

private:
    QProgressBar* bar_ = nullptr;
    // The counting range, put back after a run set the bar moving with no end.
    int normalMinimum_ = 0;
    int normalMaximum_ = 100;
};

} // namespace kvorbel
