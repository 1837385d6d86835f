#include "support/test_certificates.h"

#include <QDir>
#include <QFile>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace quillpost::test {
namespace {

struct KeyFree
{
    void operator()(EVP_PKEY* key) const
    {
        EVP_PKEY_free(key);
    }
};
struct CertFree
{
    void operator()(X509* cert) const
    {
        X509_free(cert);
    }
};
struct BioFree
{
    void operator()(BIO* bio) const
    {
        BIO_free(bio);
    }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void require(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key()
{
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null (self-signed), else a server certificate for `alt_names`.
Cert new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, const char* alt_names)
{
    static long serial = 1;
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    require(X509_sign(cert.get(), issuer ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

QByteArray bio_bytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    require(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(), "writing a file");
}

void write_cert(const QString& path, X509* cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    write_file(path, bio_bytes(bio.get()));
}

TlsIdentity write_identity(const QDir& dir, const QString& name, X509* cert, EVP_PKEY* key)
{
    TlsIdentity identity{dir.filePath(name + u".pem"_s), dir.filePath(name + u".key"_s)};
    write_cert(identity.cert_file, cert);
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    write_file(identity.key_file, bio_bytes(bio.get()));
    return identity;
}

} // namespace

TestCertificates::TestCertificates()
{
    require(dir.isValid(), "temporary folder");
    const QDir folder(dir.path());
    const char* const local_names = "DNS:localhost,IP:127.0.0.1";

    const Key ca_key = new_key();
    const Cert ca = new_certificate(ca_key.get(), "Quillpost Test CA", nullptr, nullptr, nullptr);
    ca_path = folder.filePath(u"ca.pem"_s);
    write_cert(ca_path, ca.get());

    const Key key = new_key();
    const Cert good = new_certificate(key.get(), "localhost", ca.get(), ca_key.get(), local_names);
    server_identity = write_identity(folder, u"server"_s, good.get(), key.get());

    const Cert other = new_certificate(key.get(), "mail.invalid", ca.get(), ca_key.get(), "DNS:mail.invalid");
    wrong_host_identity = write_identity(folder, u"wrong_host"_s, other.get(), key.get());

    const Key rogue_key = new_key();
    const Cert rogue = new_certificate(rogue_key.get(), "Quillpost Rogue CA", nullptr, nullptr, nullptr);
    const Cert stranger = new_certificate(key.get(), "localhost", rogue.get(), rogue_key.get(), local_names);
    untrusted_identity = write_identity(folder, u"untrusted"_s, stranger.get(), key.get());
}

QString TestCertificates::ca_file() const
{
    return ca_path;
}

const TlsIdentity& TestCertificates::server() const
{
    return server_identity;
}

const TlsIdentity& TestCertificates::wrong_host() const
{
    return wrong_host_identity;
}

const TlsIdentity& TestCertificates::untrusted() const
{
    return untrusted_identity;
}

} // namespace quillpost::test
