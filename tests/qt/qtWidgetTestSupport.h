/*
 * Helpers of the widget tests. A test that includes this header is built as a widget test
 * (a QApplication runs it; see tests/CMakeLists.txt).
 */
#pragma once

#include <QDir>
#include <QWidget>

#include <cstdlib>

#include "qtTestSupport.h"

namespace qttest {

/* Saves a picture of widget as <build>/screenshots/<name>.png; false when it cannot. */
inline bool
SaveScreenshot(QWidget *widget, const QString &name)
{
   const char *build = getenv("OMBREL_BUILD_DIR");
   QString folder = QString::fromUtf8(build != nullptr ? build : ".") + "/screenshots";
   QDir().mkpath(folder);
   return widget->grab().save(folder + "/" + name + ".png");
}

}  // namespace qttest
