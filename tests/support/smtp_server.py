"""A real SMTP server (aiosmtpd) on 127.0.0.1 for the e-mail tests.

Started by tests/support/smtp_server.cpp with /usr/bin/python3. It listens on a
free port, prints "PORT <n>" on its standard output, and appends one JSON object
per line to the events file for everything it sees:

  {"type": "open", "conn": n}                       a connection (after TLS for implicit TLS)
  {"type": "data", "conn": n, "tls": b, "hex": h}   bytes the client sent, as received
  {"type": "auth", "conn": n, "mechanism": m, "login_hex": h, "password_hex": h}
  {"type": "message", "conn": n, "mail_from": a, "rcpt_tos": [...], "hex": h,
   "subject": s, "from": f, "to": t, "body": b}     an accepted message, also as
                                                    Python's e-mail parser reads it
                                                    (body lines ending in LF)
  {"type": "close", "conn": n}                      the connection has ended

With --drip-greeting-ms the server greets with a multi-line 220 reply that never
ends, one line at a time (inside TLS with --tls implicit), and answers nothing else.

It exits when its standard input closes (the test process has gone) or on SIGTERM.
"""

import argparse
import asyncio
import email
import email.policy
import json
import logging
import os
import ssl
import sys
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")
        self._next = 0

    def new_connection(self):
        self._next += 1
        return self._next

    def write(self, **event):
        self._file.write(json.dumps(event) + "\n")
        self._file.flush()


class Handler:
    def __init__(self, args, recorder):
        self._args = args
        self._rec = recorder

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self._args.no_auth:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self._args.stall_mail:
            await asyncio.sleep(3600)
        if self._args.mail_reply:
            return self._args.mail_reply
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 2.1.0 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self._args.refuse_rcpt:
            return f"550 5.1.1 <{address}>: mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        if self._args.data_reply:
            return self._args.data_reply
        raw = envelope.original_content
        parsed = email.message_from_bytes(raw, policy=email.policy.default)
        body = parsed.get_content() if not parsed.is_multipart() else None
        if body is not None:
            body = body.replace("\r\n", "\n")
        self._rec.write(type="message", conn=server.conn, mail_from=envelope.mail_from,
                        rcpt_tos=list(envelope.rcpt_tos), hex=raw.hex(),
                        subject=str(parsed["Subject"]), **{"from": str(parsed["From"])},
                        to=str(parsed["To"]), body=body)
        return "250 2.0.0 OK: queued"


class RecordingSMTP(SMTP):
    def __init__(self, handler, args, recorder, **kwargs):
        super().__init__(handler, **kwargs)
        self._args = args
        self._rec = recorder
        self._greeted = False
        self.conn = recorder.new_connection()

    def connection_made(self, transport):
        first = self._original_transport is None  # STARTTLS calls this again
        super().connection_made(transport)
        if first:
            self._rec.write(type="open", conn=self.conn)

    def connection_lost(self, error):
        super().connection_lost(error)
        self._rec.write(type="close", conn=self.conn)

    def data_received(self, data):
        tls = self._args.tls == "implicit" or self._tls_protocol is not None
        self._rec.write(type="data", conn=self.conn, tls=tls, hex=data.hex())
        super().data_received(data)

    async def push(self, status):
        if not self._greeted:
            self._greeted = True
            if self._args.greeting:
                status = self._args.greeting
        await super().push(status)

    async def smtp_QUIT(self, arg):
        if self._args.quit_hang_up:
            self._handler_coroutine.cancel()
            self.transport.close()
            return
        if not self._args.quit_reply:
            return await super().smtp_QUIT(arg)
        await self.push(self._args.quit_reply)
        self._handler_coroutine.cancel()
        self.transport.close()


class SilentProtocol(asyncio.Protocol):
    """Accepts a connection and never says anything."""

    def __init__(self, recorder):
        self._rec = recorder
        self.conn = recorder.new_connection()

    def connection_made(self, transport):
        self._rec.write(type="open", conn=self.conn)

    def data_received(self, data):
        self._rec.write(type="data", conn=self.conn, tls=False, hex=data.hex())

    def connection_lost(self, error):
        self._rec.write(type="close", conn=self.conn)


class DripProtocol(asyncio.Protocol):
    """Greets with a multi-line 220 reply, one line at a time, and never ends it."""

    def __init__(self, recorder, interval):
        self._rec = recorder
        self._interval = interval
        self._task = None
        self.conn = recorder.new_connection()

    def connection_made(self, transport):
        self._rec.write(type="open", conn=self.conn)
        self._task = asyncio.get_running_loop().create_task(self._drip(transport))

    async def _drip(self, transport):
        line = 0
        while not transport.is_closing():
            line += 1
            transport.write(f"220-smtp.test.invalid greeting line {line}\r\n".encode())
            await asyncio.sleep(self._interval)

    def data_received(self, data):
        self._rec.write(type="data", conn=self.conn, tls=False, hex=data.hex())

    def connection_lost(self, error):
        self._task.cancel()
        self._rec.write(type="close", conn=self.conn)


async def serve(args):
    loop = asyncio.get_running_loop()
    recorder = Recorder(args.events)
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        recorder.write(type="auth", conn=server.conn, mechanism=mechanism,
                       login_hex=auth_data.login.hex(), password_hex=auth_data.password.hex())
        ok = (auth_data.login == args.user.encode("utf-8")
              and auth_data.password == args.password.encode("utf-8"))
        return AuthResult(success=ok, handled=False)

    handler = Handler(args, recorder)

    def factory():
        if args.silent:
            return SilentProtocol(recorder)
        if args.drip_greeting_ms:
            return DripProtocol(recorder, args.drip_greeting_ms / 1000)
        return RecordingSMTP(
            handler, args, recorder,
            hostname="smtp.test.invalid", ident="Korvex test SMTP",
            tls_context=context if args.tls == "starttls" else None,
            require_starttls=args.tls == "starttls",
            auth_required=False,
            # Offered in the clear unless STARTTLS is on offer, so that a client
            # that would log in without TLS could.
            auth_require_tls=args.tls == "starttls",
            auth_exclude_mechanism=args.exclude_mechanism,
            authenticator=authenticator,
            loop=loop)

    server = await loop.create_server(
        factory, "127.0.0.1", 0,
        ssl=context if args.tls == "implicit" and not args.silent else None)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await asyncio.Event().wait()


def exit_when_stdin_closes():
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", required=True)
    parser.add_argument("--tls", choices=["implicit", "starttls", "none"], required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--no-auth", action="store_true", help="offer no AUTH")
    parser.add_argument("--exclude-mechanism", action="append", default=[])
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--greeting", help="replaces the 220 greeting")
    parser.add_argument("--quit-reply", help="replaces the 221 reply to QUIT")
    parser.add_argument("--mail-reply", help="replaces the 250 reply to MAIL FROM")
    parser.add_argument("--data-reply", help="replaces the 250 reply to the message")
    parser.add_argument("--stall-mail", action="store_true", help="never answer MAIL FROM")
    parser.add_argument("--quit-hang-up", action="store_true", help="close the connection on QUIT, no reply")
    parser.add_argument("--silent", action="store_true", help="accept and never answer")
    parser.add_argument("--drip-greeting-ms", type=int, default=0,
                        help="greet with a 220 reply that never ends, one line every so many ms")
    args = parser.parse_args()
    # The tests look at what the server records; its own log of refused handshakes
    # and deprecations is noise.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
