#pragma once

#include <QString>
#include <QTemporaryDir>

namespace quillpost::test {

/// A certificate and its private key, as PEM files.
struct TlsIdentity
{
    QString cert_file;
    QString key_file;
};

/// A private certificate authority made for one test run, and server identities for 127.0.0.1.
class TestCertificates final
{
public:
    TestCertificates();
    Q_DISABLE_COPY_MOVE(TestCertificates)

    /// The authority's certificate: the only trust anchor a client of the test servers needs.
    QString ca_file() const;
    /// Signed by the authority for "localhost" and 127.0.0.1.
    const TlsIdentity& server() const;
    /// Signed by the authority, but for another host name only.
    const TlsIdentity& wrong_host() const;
    /// Right host name, but signed by an authority the client does not trust.
    const TlsIdentity& untrusted() const;

private:
    QTemporaryDir dir;
    QString ca_path;
    TlsIdentity server_identity;
    TlsIdentity wrong_host_identity;
    TlsIdentity untrusted_identity;
};

} // namespace quillpost::test
