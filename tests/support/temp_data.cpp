#include "support/temp_data.h"

#include <QDir>

using namespace Qt::Literals::StringLiterals;

namespace quillpost::test {

TempDataDir::TempDataDir() : saved(qgetenv("LOCALAPPDATA")), had_value(qEnvironmentVariableIsSet("LOCALAPPDATA"))
{
    qputenv("LOCALAPPDATA", QFile::encodeName(dir.path()));
}

TempDataDir::~TempDataDir()
{
    if (had_value)
        qputenv("LOCALAPPDATA", saved);
    else
        qunsetenv("LOCALAPPDATA");
}

QString TempDataDir::base() const
{
    return dir.path();
}

QString TempDataDir::file(const QString& relative) const
{
    return QDir(dir.path()).filePath(relative);
}

QString fixture(const QString& name)
{
    return QDir(QStringLiteral(QUILLPOST_FIXTURES)).filePath(name);
}

QString test_data(const QString& name)
{
    return QDir(QStringLiteral(QUILLPOST_TEST_DATA)).filePath(name);
}

} // namespace quillpost::test
