#pragma once

#include "auth/browser.h"

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace kvorbel {

// A browser factory over the browser module at `modulePath` (an absolute file name). The
// module is loaded on the factory's first call and stays loaded; when it cannot be loaded or
// lacks its entry point, that call throws std::runtime_error naming the file.
std::function<std::unique_ptr<Browser>(QWidget* parent)> browserModuleFactory(const QString& modulePath);

} // namespace kvorbel
