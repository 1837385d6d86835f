#include "core/mail/authentication_results.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// A result as one line: "method=result reason property...".
QString flat(const AuthResult& r)
{
    QStringList parts{r.method + u'=' + r.result};
    if (!r.reason.isEmpty())
        parts.append(u"reason="_s + r.reason);
    parts += r.properties;
    return parts.join(u' ');
}

QStringList flat(const QList<AuthResult>& results)
{
    QStringList out;
    for (const AuthResult& r : results)
        out.append(flat(r));
    return out;
}

} // namespace

class TestAuthenticationResults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parses_a_header_value_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("results");
        QTest::newRow("several results with properties")
            << u"mx.example.net; spf=pass smtp.mailfrom=ivan@example.org; dkim=pass header.d=example.org "
               u"header.s=mail; dmarc=pass header.from=example.org"_s
            << u"mx.example.net"_s
            << QStringList{u"spf=pass smtp.mailfrom=ivan@example.org"_s,
                           u"dkim=pass header.d=example.org header.s=mail"_s, u"dmarc=pass header.from=example.org"_s};
        // RFC 8601 appendix B.5: a version, comments everywhere, even nested, and a folded line.
        QTest::newRow("comments, version, folding")
            << u"example.com 1 (the (nested) comment);\r\n\tspf=pass (mx.example.org: 192.0.2.1 is allowed)"
               u" smtp.mailfrom=example.net (return-path); dkim (signature)=fail (bad) header.i=@example.net"_s
            << u"example.com"_s
            << QStringList{u"spf=pass smtp.mailfrom=example.net"_s, u"dkim=fail header.i=@example.net"_s};
        QTest::newRow("quoted values keep semicolons and parentheses")
            << u"\"mx.example.com\"; dkim=fail reason=\"key; (revoked)\" header.b=\"ab/c+d\""_s << u"mx.example.com"_s
            << QStringList{u"dkim=fail reason=key; (revoked) header.b=ab/c+d"_s};
        QTest::newRow("white space around the signs, a method version, upper case")
            << u"mx.example.com; DKIM / 1 = PASS header.d = example.org; SPF=SoftFail"_s << u"mx.example.com"_s
            << QStringList{u"dkim=pass header.d=example.org"_s, u"spf=softfail"_s};
        QTest::newRow("no result at all") << u"mx.example.com 1; none"_s << u"mx.example.com"_s << QStringList{};
        QTest::newRow("an unreadable result is left out")
            << u"mx.example.com; garbage; spf=temperror"_s << u"mx.example.com"_s << QStringList{u"spf=temperror"_s};
    }

    void parses_a_header_value()
    {
        QFETCH(QString, value);
        QFETCH(QString, id);
        QFETCH(QStringList, results);
        const std::optional<AuthenticationResults> parsed = parse_authentication_results(value);
        QVERIFY(parsed);
        QCOMPARE(parsed->authserv_id, id);
        QCOMPARE(flat(parsed->results), results);
    }

    void a_value_without_an_authserv_id_is_none()
    {
        QVERIFY(!parse_authentication_results(u"   (only a comment)"_s));
        QVERIFY(!parse_authentication_results(u"; spf=pass"_s));
    }

    // The receiving server's header is the topmost; one below from another server may be the sender's own.
    void believes_only_the_receiving_servers_headers_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QStringList>("trusted");
        const QByteArray forged = "Authentication-Results: mx.example.org; spf=pass; dkim=pass; dmarc=pass\r\n";
        QTest::newRow("topmost header wins over a forged one below")
            << QByteArray("Received: from a by b\r\n"
                          "Authentication-Results: mx.yandex.net; spf=softfail smtp.mailfrom=example.org;\r\n"
                          " dkim=none\r\n" +
                          forged + "Subject: hi\r\n\r\nAuthentication-Results: body; spf=pass\r\n")
            << QStringList{u"spf=softfail smtp.mailfrom=example.org"_s, u"dkim=none"_s};
        QTest::newRow("several headers of the same server, topmost result of a method first")
            << QByteArray("authentication-results: mx.google.com; dmarc=fail header.from=example.org\r\n"
                          "Authentication-Results: mx.google.com; dmarc=pass; spf=pass\r\n" +
                          forged)
            << QStringList{u"dmarc=fail header.from=example.org"_s, u"spf=pass"_s};
        QTest::newRow("a forged-looking authserv-id is passed over")
            << QByteArray("Authentication-Results: \"trust me <x>\"; spf=pass\r\n"
                          "Authentication-Results: mx.example.net; spf=fail\r\n")
            << QStringList{u"spf=fail"_s};
        QTest::newRow("no header") << QByteArray("Subject: hi\r\n\r\n") << QStringList{};
    }

    void believes_only_the_receiving_servers_headers()
    {
        QFETCH(QByteArray, header);
        QFETCH(QStringList, trusted);
        QCOMPARE(flat(trusted_results(authentication_results_of(header))), trusted);
    }
};

} // namespace quillpost

QTEST_GUILESS_MAIN(quillpost::TestAuthenticationResults)
#include "test_authentication_results.moc"
