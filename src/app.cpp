#include "app.h"

#include <stdexcept>

namespace parvolane {

ParvolaneApp::ParvolaneApp() = default;
ParvolaneApp::~ParvolaneApp() = default;

void ParvolaneApp::show() {
    m_engine.load(QUrl(QStringLiteral("qrc:/Main.qml")));
    if (m_engine.rootObjects().isEmpty()) throw std::runtime_error("The window could not be loaded");
}

} // namespace parvolane
