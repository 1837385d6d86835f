#include "core/net/update_service.h"
#include "support/scripted_https_server.h"
#include "support/scripted_smtp_server.h"
#include "support/test_certificates.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

using Tuple = std::vector<quint64>;
Q_DECLARE_METATYPE(Tuple)

class TestUpdateService : public QObject
{
    Q_OBJECT

    test::TestCertificates certificates;

    UpdateService service_for(const test::ScriptedHttpsServer& server, int timeout = 10) const
    {
        return UpdateService({server.base_url(), certificates.ca_file(), timeout});
    }

    // The text of the UpdateError that `check` throws, or "no error".
    static QString failure_of(const UpdateService& service)
    {
        try {
            service.check();
        } catch (const UpdateError& error) {
            return error.text();
        }
        return u"no error"_s;
    }

private Q_SLOTS:
    void version_tuple_parts_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<Tuple>("expected");
        QTest::newRow("plain") << u"1.0.0"_s << Tuple{1, 0, 0};
        QTest::newRow("prefixed part is dropped") << u"v2.0"_s << Tuple{0};
        QTest::newRow("suffixed part is dropped, not cut") << u"1.2.3-beta"_s << Tuple{1, 2};
        QTest::newRow("letters at the end") << u"2.0.x"_s << Tuple{2, 0};
        QTest::newRow("empty parts") << u"1..2."_s << Tuple{1, 2};
        QTest::newRow("leading zeros") << u"01.002"_s << Tuple{1, 2};
        QTest::newRow("white space is no digit") << u" 1.2"_s << Tuple{2};
        QTest::newRow("nothing numeric") << u"beta"_s << Tuple{};
        QTest::newRow("larger than 64 bits")
            << u"99999999999999999999999.1"_s << Tuple{std::numeric_limits<quint64>::max(), 1};
    }

    void version_tuple_parts()
    {
        QFETCH(QString, value);
        QFETCH(Tuple, expected);
        QCOMPARE(version_tuple(value), expected);
    }

    void version_tuples_order_with_the_shorter_prefix_first()
    {
        QVERIFY(version_tuple(u"1.0"_s) < version_tuple(u"1.0.0"_s));
        QVERIFY(version_tuple(u"1.0.0"_s) < version_tuple(u"1.0.0.1"_s));
        QVERIFY(version_tuple(u"1.9"_s) < version_tuple(u"1.10"_s));
        QVERIFY(version_tuple(u"v2.0"_s) < version_tuple(u"1.0.0"_s));
    }

    void answer_versions_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("newer");
        QTest::newRow("equal") << QByteArray("1.0.0") << false;
        QTest::newRow("patch newer") << QByteArray("1.0.1") << true;
        QTest::newRow("minor newer") << QByteArray("1.1") << true;
        QTest::newRow("shorter is older") << QByteArray("1.0") << false;
        QTest::newRow("fourth part") << QByteArray("1.0.0.1") << true;
        QTest::newRow("older") << QByteArray("0.9.9") << false;
        QTest::newRow("v prefix reads as 0") << QByteArray("v2.0") << false;
        QTest::newRow("pre-release suffix dropped") << QByteArray("1.0.1-beta") << false;
        QTest::newRow("pre-release of a newer minor") << QByteArray("1.1.0-rc1") << true;
    }

    void answer_versions()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, newer);
        const QByteArray body =
            "{\"version\": \"" + version + "\", \"download_url\": \"https://example.com/d\", \"notes\": [1, 2]}";
        test::ScriptedHttpsServer server(certificates.server(), {200, body});
        const std::optional<Json> answer = service_for(server).check();
        QCOMPARE(answer.has_value(), newer);
        if (newer) {
            QCOMPARE(json_to_qstring(answer->at("version")), QString::fromUtf8(version));
            QCOMPARE(json_to_qstring(answer->at("download_url")), u"https://example.com/d"_s);
            QCOMPARE(answer->at("notes").size(), size_t(2)); // other members are carried along
        }
    }

    void request_is_a_bare_get_of_the_product_version_path()
    {
        test::ScriptedHttpsServer server(certificates.server(), {200, "{\"version\": \"1.0.0\"}"});
        QVERIFY(!service_for(server).check());
        const QList<QByteArray> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QVERIFY2(requests[0].startsWith("GET /api/v1/products/quillpost/version HTTP/1.1\r\n"),
                 requests[0].constData());
        QVERIFY(!requests[0].toLower().contains("user-agent:"));
        QVERIFY(!requests[0].toLower().contains("content-length:"));
        QCOMPARE(UpdateService().url(), u"https://api.quillpost.example/api/v1/products/quillpost/version"_s);
    }

    void failed_checks_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>oops</html>") << u"ответ сервера не является JSON"_s;
        QTest::newRow("cut JSON") << 200 << QByteArray("{\"version\": \"2.0\"") << u"ответ сервера не является JSON"_s;
        QTest::newRow("empty") << 200 << QByteArray() << u"ответ сервера не является JSON"_s;
        QTest::newRow("array") << 200 << QByteArray("[\"2.0\"]") << u"ответ сервера не является объектом JSON"_s;
        QTest::newRow("text") << 200 << QByteArray("\"2.0\"") << u"ответ сервера не является объектом JSON"_s;
        QTest::newRow("no version") << 200 << QByteArray("{\"download_url\": \"https://example.com\"}")
                                    << u"в ответе сервера нет поля «version»"_s;
        QTest::newRow("numeric version") << 200 << QByteArray("{\"version\": 2}")
                                         << u"поле «version» в ответе сервера не является текстом"_s;
        QTest::newRow("null version") << 200 << QByteArray("{\"version\": null}")
                                      << u"поле «version» в ответе сервера не является текстом"_s;
        QTest::newRow("HTTP error") << 404 << QByteArray("{\"version\": \"9.0\"}") << u"сервер ответил кодом 404"_s;
        QTest::newRow("over one megabyte")
            << 200 << QByteArray("{\"version\": \"9.0\", \"pad\": \"" + QByteArray(1024 * 1024, 'x') + "\"}")
            << u"ответ сервера слишком велик"_s;
    }

    void failed_checks()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        test::ScriptedHttpsServer server(certificates.server(), {status, body});
        QCOMPARE(failure_of(service_for(server)), expected);
    }

    void an_answer_just_under_the_bound_is_read()
    {
        const QByteArray head = "{\"version\": \"9.0\", \"pad\": \"";
        const QByteArray body = head + QByteArray(1024 * 1024 - head.size() - 2, 'x') + "\"}";
        QCOMPARE(body.size(), 1024 * 1024);
        test::ScriptedHttpsServer server(certificates.server(), {200, body});
        QVERIFY(service_for(server).check().has_value());
    }

    void certificate_is_verified_fully()
    {
        const QByteArray body = "{\"version\": \"9.0\"}";
        test::ScriptedHttpsServer wrong_host(certificates.wrong_host(), {200, body});
        QCOMPARE(failure_of(service_for(wrong_host)), u"сертификат сервера не прошёл проверку"_s);
        test::ScriptedHttpsServer untrusted(certificates.untrusted(), {200, body});
        QCOMPARE(failure_of(service_for(untrusted)), u"сертификат сервера не прошёл проверку"_s);
        // The right certificate without the test authority: the system store does not know it.
        test::ScriptedHttpsServer right(certificates.server(), {200, body});
        QCOMPARE(failure_of(UpdateService({right.base_url(), {}, 10})), u"сертификат сервера не прошёл проверку"_s);
        // Named by host name instead of address, the same certificate passes.
        QVERIFY(UpdateService({right.base_url(u"localhost"_s), certificates.ca_file(), 10}).check());
    }

    void network_failures()
    {
        const quint16 port = test::closed_port();
        QCOMPARE(failure_of(UpdateService({u"https://127.0.0.1:%1/api/v1"_s.arg(port), certificates.ca_file(), 10})),
                 u"не удалось подключиться к серверу"_s);
        QCOMPARE(failure_of(UpdateService({u"http://127.0.0.1:%1/api/v1"_s.arg(port), certificates.ca_file(), 10})),
                 u"адрес сервиса обновлений не является адресом https"_s);
    }

    void a_server_that_never_answers_times_out_after_ten_seconds()
    {
        test::ScriptedHttpsServer server(certificates.server(), {200, {}, {}, true});
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(failure_of(service_for(server)), u"сервер не ответил вовремя"_s);
        const qint64 elapsed = clock.elapsed();
        qInfo("update check gave up after %lld ms", elapsed);
        QVERIFY2(elapsed >= 9'500, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < 30'000, qPrintable(QString::number(elapsed)));
    }

    void web_addresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("web");
        QTest::newRow("https") << u"https://quillpost.example/download"_s << true;
        QTest::newRow("http") << u"http://quillpost.example/"_s << true;
        QTest::newRow("scheme in capitals") << u"HTTPS://quillpost.example/"_s << true;
        QTest::newRow("file") << u"file:///etc/passwd"_s << false;
        QTest::newRow("custom scheme") << u"quillpost-update://run"_s << false;
        QTest::newRow("javascript") << u"javascript:alert(1)"_s << false;
        QTest::newRow("windows path") << u"C:/Windows/System32/calc.exe"_s << false;
        QTest::newRow("unc path") << u"\\\\server\\share\\setup.exe"_s << false;
        QTest::newRow("relative") << u"//quillpost.example/download"_s << false;
        QTest::newRow("no host") << u"https:///download"_s << false;
        QTest::newRow("empty") << QString() << false;
    }

    void web_addresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, web);
        QCOMPARE(is_web_address(address), web);
    }

    void verify_download_compares_the_digest_in_any_letter_case()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"setup.exe"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Quillpost setup\n");
        file.close();
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash("Quillpost setup\n", QCryptographicHash::Sha256).toHex());
        QVERIFY(UpdateService::verify_download(path, digest));
        QVERIFY(UpdateService::verify_download(path, digest.toUpper()));
        QString wrong = digest;
        wrong[0] = wrong[0] == u'0' ? u'1' : u'0';
        QVERIFY(!UpdateService::verify_download(path, wrong));
        QVERIFY(!UpdateService::verify_download(path, QString()));
        QVERIFY_THROWS_EXCEPTION(UpdateError, UpdateService::verify_download(dir.filePath(u"missing"_s), digest));
    }
};

QTEST_GUILESS_MAIN(TestUpdateService)
#include "test_update_service.moc"
