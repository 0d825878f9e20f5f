/*
 * Finds the browser module on disk and makes browsers from it through a factory function looked up
 * by name. The library is loaded when the factory is first called, not when it is made, so a
 * missing module shows up as an exception at that point.
 */
#include "app/browser_loader.h"

#include "auth/browser_module.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <stdexcept>

namespace kvorbel {

namespace {

using CreateBrowser = decltype(&kvorbel_create_browser);

std::runtime_error loadError(const QString& modulePath, const QString& reason) {
    return std::runtime_error(QString(QStringLiteral("Не удалось загрузить встроенный браузер из ") +
                                      modulePath + QStringLiteral(": ") + reason)
                                  .toStdString());
}

} // namespace

QString browserModulePath(const QString& executableDir) {
    const QString name = QLatin1String(BrowserModuleFileName);
    const QString beside = QDir(executableDir).filePath(name);
    if (QFileInfo::exists(beside))
        return beside;
    // This path is returned without a check, so its absence surfaces on loading. An executable in
    // /opt/app/bin gives a module under /opt/app/lib/kvorbel.
    return QDir::cleanPath(executableDir + QStringLiteral("/../lib/kvorbel/") + name);
}

std::function<std::unique_ptr<Browser>(QWidget* parent)> browserModuleFactory(const QString& modulePath) {
    // The library object is never unloaded: browsers made by the module may outlive any
    // one factory call.
    auto create = std::make_shared<CreateBrowser>(nullptr);
    return [modulePath, create](QWidget* parent) -> std::unique_ptr<Browser> {
        // A failed attempt leaves the pointer null, so the next call tries again.
        if (!*create) {
            QLibrary module(modulePath);
            if (!module.load())
                throw loadError(modulePath, module.errorString());
            *create = reinterpret_cast<CreateBrowser>(module.resolve(BrowserFactorySymbol));
            if (!*create)
                throw loadError(modulePath, module.errorString());
        }
        return std::unique_ptr<Browser>((*create)(parent));
    };
}

} // namespace kvorbel
