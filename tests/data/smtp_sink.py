"""A real SMTP server for the transport's tests, and a reader of what it received.

serve FOLDER CERT KEY: listens on 127.0.0.1 with implicit TLS, accepts the login given by the
environment variables SINK_USER and SINK_PASSWORD, saves every letter as FOLDER/NNN.eml, prints
the port on the first line and runs until its standard input is closed.

read FILE: prints the letter as JSON, decoded by Python's email package with the default policy.
"""

import asyncio
import email
import email.policy
import json
import os
import ssl
import sys


def serve(folder, cert, key):
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

    user = os.environ["SINK_USER"].encode()
    password = os.environ["SINK_PASSWORD"].encode()

    class Handler:
        count = 0

        async def handle_DATA(self, server, session, envelope):
            Handler.count += 1
            path = os.path.join(folder, "%03d.eml" % Handler.count)
            with open(path + ".json", "w", encoding="utf-8") as f:
                json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos}, f)
            with open(path + ".part", "wb") as f:
                f.write(envelope.original_content)
            os.replace(path + ".part", path)
            return "250 2.0.0 Ok: queued"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == user and auth_data.password == password
        return AuthResult(success=ok)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    async def main():
        loop = asyncio.get_running_loop()
        handler = Handler()
        # The whole connection is TLS already, so the login needs no STARTTLS.
        server = await loop.create_server(
            lambda: SMTP(handler, hostname="localhost", authenticator=authenticator, auth_require_tls=False),
            "127.0.0.1", 0, ssl=context)
        print(server.sockets[0].getsockname()[1], flush=True)
        await loop.run_in_executor(None, sys.stdin.read)
        server.close()

    asyncio.run(main())


def read(path):
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    with open(path + ".json", encoding="utf-8") as f:
        envelope = json.load(f)
    parts = []
    defects = len(message.defects)
    for part in message.walk():
        defects += len(part.defects)
        entry = {"type": part.get_content_type()}
        if not part.is_multipart():
            content = part.get_content()
            entry["filename"] = part.get_filename()
            entry["content"] = content.replace("\r\n", "\n") if isinstance(content, str) else content.hex()
        parts.append(entry)
    print(json.dumps({
        "mail_from": envelope["mail_from"],
        "rcpt_to": ",".join(envelope["rcpt_tos"]),
        "from": str(message["From"]),
        "to": str(message["To"]),
        "subject": str(message["Subject"]),
        "defects": defects,
        "parts": parts,
    }, ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(*sys.argv[2:5])
    else:
        read(sys.argv[2])
