#pragma once

#include "auth/browser.h"

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace kvorbel {

// The browser module of a program whose executable lies in `executableDir`: the one beside
// the executable when there is one (a build tree, a portable copy), otherwise the one in
// ../lib/kvorbel/ (an installed program: /usr/bin/kvorbel, /usr/lib/kvorbel/).
QString browserModulePath(const QString& executableDir);

// A browser factory over the browser module at `modulePath` (an absolute file name). The
// module is loaded on the factory's first call and stays loaded; when it cannot be loaded or
// lacks its entry point, that call throws std::runtime_error naming the file.
std::function<std::unique_ptr<Browser>(QWidget* parent)> browserModuleFactory(const QString& modulePath);

} // namespace kvorbel
