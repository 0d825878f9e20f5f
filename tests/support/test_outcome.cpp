/*
 * Counts the skipped rows of this process and folds them into its exit code.
 */
#include "test_outcome.h"

namespace kvorbel::test {

namespace {
int skips = 0;
}

bool noteSkip() {
    if (qEnvironmentVariable("CI") == QLatin1String("true"))
        return false;
    ++skips;
    return true;
}

int exitCodeOf(int failedFunctions) {
    // With 3 failures and 2 skips the result is 3.
    if (failedFunctions != 0)
        return failedFunctions == 77 ? 78 : failedFunctions; // 77 would read as "skipped"
    return skips > 0 ? 77 : 0;
}

} // namespace kvorbel::test
