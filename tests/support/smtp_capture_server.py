#!/usr/bin/python3
"""A capturing SMTP server for the transport tests, on aiosmtpd.

Every accepted message is written to the output directory as <n>.envelope (the sender
on the first line, one recipient per following line) and <n>.data (the message as
received, dot-stuffing removed). Every command of every connection is appended to
transcript.log as "<connection> <COMMAND> <argument>", written before the reply goes
out, so a client that has its reply finds the line there. Credentials that a client
sends in AUTH are checked against --user/--password and recorded as "AUTH <mechanism>
<user> ok|bad".

When listening, "<port>" is written to the ready file (atomically). With --silent the
server accepts connections and never says anything; with --stall it stops answering at
the given command. A recipient named with --defer-rcpt-once is answered 451 the first time
and accepted afterwards.

With --tls starttls the server offers STARTTLS, with --tls implicit it speaks TLS from
the first byte (--cert, --key); the transcript then shows "STARTTLS" when the handshake
is done and "TLS" before each EHLO inside TLS. With --drop-in-handshake the server
closes each connection as soon as the client's first bytes (its TLS hello) arrive.
With --data-delay-ms the reply to each message comes that late (a slow relay).

With --pipelining the EHLO reply offers PIPELINING; a command that arrives with further
commands already waiting behind it is also written to ahead.log ("<connection> <COMMAND>"),
which shows a client that did not wait for each reply. With --drop-after N the server
closes a connection right after its Nth accepted message. connections.log gets "+ <open>"
and "- <open>" lines as connections come and go (the number open afterwards).
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import os
import socket
import ssl
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write(text)
    os.rename(temporary, path)


class Capture:
    def __init__(self, options):
        self.options = options
        self.refused = {a.lower() for a in options.refuse_rcpt}
        self.deferred = {a.lower() for a in options.defer_rcpt_once}
        self.connections = {}  # per protocol instance (one per TCP connection)
        self.messages = 0
        self.transcript = open(os.path.join(options.dir, "transcript.log"), "a", buffering=1)
        self.ahead = open(os.path.join(options.dir, "ahead.log"), "a", buffering=1)
        self.events = open(os.path.join(options.dir, "connections.log"), "a", buffering=1)
        self.open = 0
        self.accepted = {}  # messages per connection

    def opened(self):
        self.open += 1
        self.events.write(f"+ {self.open}\n")

    def closed(self):
        self.open -= 1
        self.events.write(f"- {self.open}\n")

    def record(self, server, text):
        # Keyed by the protocol instance: a STARTTLS gives a new session, not a new connection.
        number = self.connections.setdefault(id(server), (len(self.connections) + 1, server))[0]
        self.transcript.write(f"{number} {text}\n")
        reader = getattr(server, "_reader", None)
        if reader is not None and len(getattr(reader, "_buffer", b"")) > 0:
            self.ahead.write(f"{number} {text.split(' ')[0]}\n")

    def handle_STARTTLS(self, server, session, envelope):
        self.record(server, "STARTTLS")
        return True

    async def stall(self, command):
        if self.options.stall == command:
            await asyncio.sleep(3600)  # the reply never comes

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        if server.transport.get_extra_info("ssl_object") is not None:
            self.record(server, "TLS")
        self.record(server, f"EHLO {hostname}")
        if self.options.refuse_ehlo:
            return ["502 5.5.2 EHLO not accepted here"]
        session.host_name = hostname
        kept = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        if self.options.auth is not None:
            kept.insert(len(kept) - 1, "250-AUTH " + self.options.auth)
        if self.options.pipelining:
            kept.insert(len(kept) - 1, "250-PIPELINING")
        return kept

    async def handle_HELO(self, server, session, envelope, hostname):
        self.record(server, f"HELO {hostname}")
        session.host_name = hostname
        return "250 " + server.hostname

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.record(server, f"MAIL {address}")
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.record(server, f"RCPT {address}")
        await self.stall("RCPT")
        if address.lower() in self.refused:
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        if address.lower() in self.deferred:
            self.deferred.discard(address.lower())
            return f"451 4.3.0 <{address}>: Try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.record(server, "DATA")
        await self.stall("DATA")
        if self.options.data_delay_ms > 0:
            await asyncio.sleep(self.options.data_delay_ms / 1000)
        self.messages += 1
        base = os.path.join(self.options.dir, str(self.messages))
        with open(base + ".data", "wb") as out:
            out.write(envelope.original_content)
        write_atomically(base + ".envelope",
                         "\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
        reply = "250 OK queued as " + str(self.messages)
        count = self.accepted.get(id(server), 0) + 1
        self.accepted[id(server)] = count
        if self.options.drop_after and count >= self.options.drop_after:
            # The reply goes out, then the connection ends without a word.
            server.transport.write((reply + "\r\n").encode())
            server.transport.close()
        return reply

    async def handle_RSET(self, server, session, envelope):
        self.record(server, "RSET")
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        self.record(server, "QUIT")
        return "221 Bye"

    async def handle_NOOP(self, server, session, envelope, argument):
        self.record(server, "NOOP")
        return "250 OK"

    def authenticate(self, server, session, envelope, mechanism, data):
        good = (isinstance(data, LoginPassword)
                and data.login.decode() == self.options.user
                and data.password.decode() == self.options.password)
        self.record(server, f"AUTH {mechanism} {data.login.decode()} {'ok' if good else 'bad'}")
        return AuthResult(success=good, handled=False)

    # Handler-defined mechanism: the name "CRAM-MD5" comes from the double underscore.
    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{os.getpid()}.{time.time_ns()}@capture.test>".encode()
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes) or b" " not in answer:
            self.record(server, "AUTH CRAM-MD5 - bad")
            return AuthResult(success=False)
        user, digest = answer.rsplit(b" ", 1)
        expected = hmac.new(self.options.password.encode(), challenge, hashlib.md5).hexdigest()
        good = user.decode() == self.options.user and digest.decode() == expected
        self.record(server, f"AUTH CRAM-MD5 {user.decode()} {'ok' if good else 'bad'}")
        return AuthResult(success=good, handled=False)


async def serve_silently(options):
    held = []

    async def hold(reader, writer):
        held.append(writer)
        await reader.read()  # until the client leaves; nothing is ever written

    server = await asyncio.start_server(hold, options.host, options.port)
    return server


async def drop_in_handshake(options):
    async def drop(reader, writer):
        await reader.read(1)  # the first bytes of the client's hello
        writer.transport.abort()

    return await asyncio.start_server(drop, options.host, options.port)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--defer-rcpt-once", action="append", default=[])
    parser.add_argument("--refuse-ehlo", action="store_true")
    parser.add_argument("--auth", default=None, help="mechanisms for the AUTH line")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--tls", choices=["starttls", "implicit"], default=None)
    parser.add_argument("--cert", default="")
    parser.add_argument("--key", default="")
    parser.add_argument("--drop-in-handshake", action="store_true")
    parser.add_argument("--data-delay-ms", type=int, default=0,
                        help="answer each message this late")
    parser.add_argument("--pipelining", action="store_true")
    parser.add_argument("--drop-after", type=int, default=0)
    parser.add_argument("--stall", choices=["RCPT", "DATA"],
                        help="never answer this command (DATA: the end of the message)")
    options = parser.parse_args()

    loop = asyncio.get_running_loop()
    context = None
    if options.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options.cert, options.key)
    if options.silent:
        server = await serve_silently(options)
    elif options.drop_in_handshake:
        server = await drop_in_handshake(options)
    else:
        capture = Capture(options)
        known = {"PLAIN", "LOGIN", "CRAM-MD5"}
        offered = set((options.auth or "").upper().split())
        class CountedSMTP(SMTP):
            def connection_made(self, transport):
                if not hasattr(self, "_counted"):  # STARTTLS makes it again on the same one
                    self._counted = "open"
                    capture.opened()
                super().connection_made(transport)

            def connection_lost(self, error):
                if getattr(self, "_counted", None) == "open":
                    self._counted = "closed"
                    capture.closed()
                super().connection_lost(error)

        server = await loop.create_server(
            lambda: CountedSMTP(capture, hostname="capture.test", auth_require_tls=False,
                         authenticator=capture.authenticate,
                         auth_exclude_mechanism=list(known - offered),
                         tls_context=context if options.tls == "starttls" else None),
            options.host, options.port,
            family=socket.AF_INET6 if ":" in options.host else socket.AF_INET,
            ssl=context if options.tls == "implicit" else None)
    port = server.sockets[0].getsockname()[1]
    write_atomically(options.ready_file, f"{port}\n")
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
