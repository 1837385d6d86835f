// Holds the program's lock on the data folder of LOCALAPPDATA, as a running copy does, so that a
// test can start a second copy beside it or kill it without any clean-up. Prints "locked" once it
// holds the lock (or "busy" when another copy does) and "activated" for every request to show.
#include "core/platform/instance_lock.h"
#include "core/platform/paths.h"

#include <QCoreApplication>

#include <cstdio>

using namespace quillpost;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    InstanceLock lock(data_dir());
    if (!lock.acquire()) {
        std::puts("busy");
        return 3;
    }
    QObject::connect(&lock, &InstanceLock::activation_requested, &app, [] {
        std::puts("activated");
        std::fflush(stdout);
    });
    std::puts("locked");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
