#pragma once

// How a test executable reports a row it cannot run, and what it exits with.
//
// A row that cannot run here (a missing tool, a port that cannot be bound, a missing privilege)
// calls KVORBEL_SKIP with its reason. On CI (CI=true) that fails the row: nothing may go
// untested there. Elsewhere the row is skipped, and the executable's main, made with one of the
// KVORBEL_TEST_*MAIN macros, exits with 77 when something was skipped and nothing failed, which
// ctest reports as skipped (SKIP_RETURN_CODE). A failure always wins: the exit code is then the
// number of failed functions, as QtTest gives it.

#include <QString>
#include <QtTest>

namespace kvorbel::test {

// True when skipping is allowed, after noting the skip for the exit code; false on CI.
bool noteSkip();

// QtTest's result of the run (the number of failed functions), turned into the exit code.
int exitCodeOf(int failedFunctions);

} // namespace kvorbel::test

#define KVORBEL_SKIP(reason)                                                                                 \
    do {                                                                                                     \
        const QString kvorbelSkipReason = (reason);                                                          \
        if (!kvorbel::test::noteSkip())                                                                      \
            QFAIL(qPrintable(QStringLiteral("cannot run on CI: ") + kvorbelSkipReason));                     \
        QSKIP(qPrintable(kvorbelSkipReason));                                                                \
    } while (false)

#define KVORBEL_TEST_MAIN_WITH(TestObject, ...)                                                              \
    int main(int argc, char* argv[]) {                                                                       \
        __VA_ARGS__                                                                                          \
        TestObject tc;                                                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return kvorbel::test::exitCodeOf(QTest::qExec(&tc, argc, argv));                                     \
    }

// The application object each kind of test needs, as QTEST_MAIN, QTEST_GUILESS_MAIN and
// QTEST_APPLESS_MAIN make it.
#define KVORBEL_TEST_MAIN(TestObject) KVORBEL_TEST_MAIN_WITH(TestObject, QTEST_MAIN_SETUP())
#define KVORBEL_TEST_GUILESS_MAIN(TestObject)                                                                \
    KVORBEL_TEST_MAIN_WITH(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
#define KVORBEL_TEST_APPLESS_MAIN(TestObject) KVORBEL_TEST_MAIN_WITH(TestObject, )
