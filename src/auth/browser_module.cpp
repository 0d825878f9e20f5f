/*
 * Creates the embedded browser behind one unmangled symbol, found by name.
 */
#include "auth/browser_module.h"

#include "auth/web_engine_browser.h"

extern "C" Q_DECL_EXPORT kvorbel::Browser* kvorbel_create_browser(QWidget* parent) {
    return new kvorbel::WebEngineBrowser(parent);
}
