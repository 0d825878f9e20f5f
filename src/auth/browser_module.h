#pragma once

#include "auth/browser.h"

class QWidget;

namespace kvorbel {

// The embedded browser lives in a module of its own, beside the executable or in the
// program's private library folder (see browserModulePath()), so that the
// browser engine is loaded only when a window first needs a browser.
inline constexpr char BrowserModuleFileName[] = "libkvorbel_browser.so";
inline constexpr char BrowserFactorySymbol[] = "kvorbel_create_browser";

} // namespace kvorbel

// The module's one entry point: a new embedded browser whose view is a child of `parent`.
// The caller owns the browser.
extern "C" kvorbel::Browser* kvorbel_create_browser(QWidget* parent);
