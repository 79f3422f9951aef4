// Whether code that must run on the main thread does: widgets, window documents, the adapter
// between a connection's polling thread and the screen. A call from another thread is a fault
// that would corrupt state silently, so it ends the program with a message, in every build.
#pragma once

#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

namespace quelby {

inline void AssertMainThread(const char* where = __builtin_FUNCTION()) {
  const QCoreApplication* application = QCoreApplication::instance();
  if (application != nullptr && QThread::currentThread() != application->thread()) {
    qFatal("%s called off the main thread", where);
  }
}

}  // namespace quelby
