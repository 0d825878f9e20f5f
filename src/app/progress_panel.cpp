#include "app/progress_panel.h"

#include <QProgressBar>

#include <algorithm>

namespace kvorbel {

ProgressPanel::ProgressPanel(QWidget* window) : QObject(window) {
    bar_ = new QProgressBar(window);
    bar_->setObjectName(QStringLiteral("progressBar"));
    bar_->setGeometry(12, 131, 512, 21);
    bar_->setRange(0, 50);
    bar_->setValue(0);
    bar_->setTextVisible(false);
}

void ProgressPanel::runStarted() {
    // A bar that an earlier run left in the marquee style has no counting range to go back to.
    if (bar_->maximum() > bar_->minimum()) {
        normalMinimum_ = bar_->minimum();
        normalMaximum_ = bar_->maximum();
    }
    bar_->setRange(0, 0); // marquee
}

void ProgressPanel::start() {
    normalMinimum_ = 0;
    normalMaximum_ = 100;
    bar_->setRange(0, 100);
    bar_->setValue(0);
}

void ProgressPanel::advance(int step) {
    bar_->setValue(std::clamp(bar_->value() + step, 0, 100));
}

void ProgressPanel::runEnded(bool keepPosition) {
    const int position = bar_->value();
    bar_->setRange(normalMinimum_, normalMaximum_);
    bar_->setValue(keepPosition ? std::clamp(position, 0, 100) : 0);
}

} // namespace kvorbel
