#include "core/mail/mime_service.h"
#include "core/mail/smtp_failure.h"
#include "core/mail/smtp_service.h"
#include "support/scripted_smtp_server.h"
#include "support/test_certificates.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

// Letters per second to a local server over implicit TLS, each over a fresh connection with its
// own handshake and login, as a campaign sends them; state.range(0) is the size of the letter.
void send_over_implicit_tls(benchmark::State& state)
{
    const TestCertificates certificates;
    ScriptedSmtpServer::Options options;
    options.identity = certificates.server();
    options.keep_letters = false;
    ScriptedSmtpServer server(options);

    SmtpConfig config;
    config.host = u"127.0.0.1"_s;
    config.port = server.port();
    config.ca_file = certificates.ca_file();
    const SmtpService smtp(config);

    QByteArray letter = "From: sender@example.test\r\nTo: reader@example.test\r\nSubject: Bench\r\n\r\n";
    const QByteArray line = QByteArray(74, 'x') + "\r\n";
    while (letter.size() < state.range(0))
        letter += line;
    const MailMessage message(letter, QString::fromUtf8(options.user), u"reader@example.test"_s);
    const QString user = QString::fromUtf8(options.user);
    const QString password = QString::fromUtf8(options.password);

    for (auto _ : state)
        smtp.send(user, password, message);
    state.counters["letters_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(state.iterations() * letter.size());
}

// The login check alone: connection, handshake, login and QUIT.
void check_over_implicit_tls(benchmark::State& state)
{
    const TestCertificates certificates;
    ScriptedSmtpServer::Options options;
    options.identity = certificates.server();
    ScriptedSmtpServer server(options);
    SmtpConfig config;
    config.host = u"127.0.0.1"_s;
    config.port = server.port();
    config.ca_file = certificates.ca_file();
    const SmtpService smtp(config);
    for (auto _ : state)
        smtp.check(QString::fromUtf8(options.user), QString::fromUtf8(options.password));
    state.counters["checks_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// One letter as a campaign sends it, timed alone: fresh connection, TLS handshake, login, letter and
// QUIT. Run as many single-letter repetitions, so that the median and the slowest letter show;
// state.range(0) is the TLS mode, state.range(1) whether the server leaves Nagle's algorithm on.
void one_letter(benchmark::State& state)
{
    static const TestCertificates certificates;
    ScriptedSmtpServer::Options options;
    options.tls = SmtpServerTls(state.range(0));
    options.identity = certificates.server();
    options.keep_letters = false;
    options.nagle = state.range(1) != 0;
    ScriptedSmtpServer server(options);

    SmtpConfig config;
    config.host = u"127.0.0.1"_s;
    config.port = server.port();
    config.security = options.tls == SmtpServerTls::implicit ? u"SSL"_s : u"STARTTLS"_s;
    config.ca_file = certificates.ca_file();
    const SmtpService smtp(config);
    QByteArray letter = "From: sender@example.test\r\nTo: reader@example.test\r\nSubject: Bench\r\n\r\n";
    while (letter.size() < 20 * 1024)
        letter += QByteArray(74, 'x') + "\r\n";
    const MailMessage message(letter, QString::fromUtf8(options.user), u"reader@example.test"_s);
    for (auto _ : state)
        smtp.send(QString::fromUtf8(options.user), QString::fromUtf8(options.password), message);
}

double slowest(const std::vector<double>& times)
{
    return times.empty() ? 0.0 : *std::max_element(times.begin(), times.end());
}

void safe_error(benchmark::State& state)
{
    const SmtpFailure failure{450, "4.2.0 first line\n4.2.0 the sending rate is too high", {}};
    for (auto _ : state)
        benchmark::DoNotOptimize(SmtpService::_safe_error(failure));
}

} // namespace

BENCHMARK(send_over_implicit_tls)->Arg(2 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(check_over_implicit_tls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(one_letter)
    ->ArgsProduct({{int(SmtpServerTls::implicit), int(SmtpServerTls::starttls)}, {0, 1}})
    ->ArgNames({"tls", "nagle"})
    ->Iterations(1)
    ->Repetitions(50)
    ->ComputeStatistics("max", slowest)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(safe_error);

BENCHMARK_MAIN();
