#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace quillpost::test {

/// A temporary base folder that LOCALAPPDATA points at while this object lives.
class TempDataDir final
{
public:
    TempDataDir();
    ~TempDataDir();
    Q_DISABLE_COPY_MOVE(TempDataDir)

    /// The base folder (what LOCALAPPDATA holds).
    QString base() const;
    /// A path inside the base folder.
    QString file(const QString& relative) const;

private:
    QTemporaryDir dir;
    QByteArray saved;
    bool had_value = false;
};

/// The path of a file in the shared fixtures folder (files made by other programs).
QString fixture(const QString& name);
/// The path of a file in the tests' own data folder.
QString test_data(const QString& name);

} // namespace quillpost::test
