#pragma once

#include "support/scripted_smtp_server.h"

#include <openssl/ssl.h>

#include <memory>

namespace quillpost::test {

// One client connection of ScriptedSmtpServer, run on its own thread.
class ScriptedSmtpSession final
{
public:
    ScriptedSmtpSession(ScriptedSmtpServer& server, int fd, int number);

    void run();

private:
    struct SslFree
    {
        void operator()(SSL* ssl) const;
    };
    enum class Outcome { go_on, handled, end };

    bool read_line(QByteArray* line);
    bool read_raw_line(QByteArray* line);
    bool write(const QByteArray& bytes);
    bool start_tls();
    Outcome scripted(const QByteArray& verb, const QByteArray& line);
    Outcome finish(SmtpAction::Kind kind);
    bool reply(const QByteArray& text);
    bool command(const QByteArray& line);
    bool ehlo();
    bool auth(const QByteArray& line);
    bool xoauth2(QByteArray response);
    bool data();
    void hang();

    ScriptedSmtpServer& server;
    int fd;
    std::unique_ptr<SSL, SslFree> ssl;
    QByteArray buffer;
    QByteArray scripted_reply; // what the script made the server answer last
    SmtpStep step;
};

} // namespace quillpost::test
