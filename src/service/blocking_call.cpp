#include "service/blocking_call.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <atomic>
#include <exception>
#include <thread>

namespace kvorbel {

void runBlocking(const std::function<void()>& work) {
    std::exception_ptr failure;
    if (QCoreApplication::instance() == nullptr) {
        std::thread worker([&] {
            try {
                work();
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
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            done.store(true);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        // The loop may also be told to stop by an application-wide exit; keep waiting until
        // the transfer is really over, since `work` refers to this frame.
        while (!done.load())
            loop.exec();
        worker.join();
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace kvorbel
