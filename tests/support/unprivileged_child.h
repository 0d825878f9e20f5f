#pragma once

namespace kvorbel::test {

// Root may write every folder, so a row about what a normal user may not do cannot run as root
// itself. As root, this runs the current row again in a child process of this executable that
// has become the unprivileged user "nobody", fails the row with the child's output unless the
// child passed it, and returns true. As anyone else it returns false and the caller runs the row.
bool rowRanAsUnprivilegedUser();

} // namespace kvorbel::test
