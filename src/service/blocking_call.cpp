#include "service/blocking_call.h"

#include "core/quitting.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <exception>
#include <thread>

namespace kvorbel {

void runBlocking(const std::function<void(const std::atomic<bool>& abandon)>& work) {
    std::exception_ptr failure;
    std::atomic<bool> abandon{false};
    if (QCoreApplication::instance() == nullptr) {
        std::thread worker([&] {
            try {
                work(abandon);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
    } else {
        QEventLoop loop;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                work(abandon);
            } catch (...) {
                failure = std::current_exception();
            }
            done.store(true);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        // The loop ends early only when the application is quitting: from then on every event
        // loop returns at once, so waiting in it would spin. The transfer is told to give up
        // and the worker is joined without a loop; `work` refers to this frame.
        if (!done.load())
            abandon.store(true);
        worker.join();
    }
    if (abandon.load())
        throw Quitting{};
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace kvorbel
