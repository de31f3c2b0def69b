#!/usr/bin/python3
"""SMTP server with implicit TLS for tarnvale's local stack and tests.

TLS starts with the first byte (as on port 465). Every accepted message is
written to the spool directory as NNNN.eml (the DATA bytes exactly as
received, dot-stuffing undone, line endings untouched) and NNNN.json
(envelope and the authenticated user; never the password). The .json file
appears first, then the .eml file, each by rename, so a reader that sees
NNNN.eml finds a complete pair.

Every command line a client sends is appended to DIR/transcript.log as
"<session> <line>" (AUTH arguments replaced by "***"), with "<session> *connect
<peer>" when a session starts and "<session> *close" when it ends. A session
id is "<pid>.<n>".

Run with Debian's interpreter: /usr/bin/python3 scripts/smtp-server.py ...
"""

import argparse
import asyncio
import fcntl
import hmac
import json
import logging
import os
import re
import signal
import ssl
import sys
import warnings
from typing import Callable, List, NamedTuple, Optional

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

_NUMBERED = re.compile(r"^(\d+)\.(eml|json)$")


class Spool:
    """Writes messages and the transcript into one directory."""

    def __init__(self, directory: str) -> None:
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self._transcript = os.path.join(directory, "transcript.log")
        self._lock = os.path.join(directory, ".lock")

    def record(self, session: str, text: str) -> None:
        line = f"{session} {text}\n".encode("utf-8", "backslashreplace")
        fd = os.open(self._transcript, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)

    def deliver(self, content: bytes, meta: dict) -> str:
        """Stores one message; returns its number as text (e.g. "0001")."""
        with open(self._lock, "a") as lock:
            # Several servers may share a spool: number under a file lock.
            fcntl.flock(lock, fcntl.LOCK_EX)
            last = 0
            for name in os.listdir(self.directory):
                m = _NUMBERED.match(name)
                if m:
                    last = max(last, int(m.group(1)))
            number = f"{last + 1:04d}"
            meta = dict(meta, id=number)
            self._publish(f"{number}.json",
                          (json.dumps(meta, indent=2, sort_keys=True) + "\n").encode())
            self._publish(f"{number}.eml", content)
        return number

    def _publish(self, name: str, data: bytes) -> None:
        tmp = os.path.join(self.directory, f".{name}.tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(self.directory, name))


def printable(line: bytes) -> str:
    """A command line as one line of text: non-printable bytes as \\xNN."""
    out = []
    for b in line:
        if 0x20 <= b < 0x7F and b != 0x5C:
            out.append(chr(b))
        else:
            out.append(f"\\x{b:02x}")
    return "".join(out)


def redact(line: bytes) -> bytes:
    parts = line.split(None, 2)
    if parts and parts[0].upper() == b"AUTH" and len(parts) > 2:
        return parts[0] + b" " + parts[1] + b" ***"
    return line


class _RecordingReader:
    """Passes reads through; records the lines read as SMTP commands.

    aiosmtpd reads command lines with readuntil() and its default separator,
    DATA lines with readuntil(b"\\r\\n") and AUTH continuations with
    readline(), so only the first kind is recorded.
    """

    def __init__(self, reader: asyncio.StreamReader, record: Callable[[bytes], None]) -> None:
        self._reader = reader
        self._record = record

    def __getattr__(self, name):
        return getattr(self._reader, name)

    async def readuntil(self, separator: bytes = b"\n") -> bytes:
        line = await self._reader.readuntil(separator)
        if separator == b"\n":
            self._record(line)
        return line


class Sessions:
    def __init__(self) -> None:
        self._count = 0

    def next_id(self) -> str:
        self._count += 1
        return f"{os.getpid()}.{self._count}"


class AuthInfo(NamedTuple):
    login: str
    mechanism: str


class RecordingSMTP(SMTP):
    def __init__(self, handler, *, spool: Spool, sessions: Sessions, **kwargs) -> None:
        self._spool = spool
        self._sid = sessions.next_id()
        super().__init__(handler, **kwargs)

    def _create_session(self):
        session = super()._create_session()
        session.sid = self._sid
        return session

    def _client_connected_cb(self, reader, writer):
        super()._client_connected_cb(reader, writer)
        self._reader = _RecordingReader(reader, self._record_line)

    def connection_made(self, transport) -> None:
        super().connection_made(transport)
        peer = transport.get_extra_info("peername")
        self._spool.record(self._sid, f"*connect {peer[0]}:{peer[1]}" if peer else "*connect")

    def connection_lost(self, error) -> None:
        self._spool.record(self._sid, "*close")
        super().connection_lost(error)

    def _record_line(self, line: bytes) -> None:
        self._spool.record(self._sid, printable(redact(line.rstrip(b"\r\n"))))


class Handler:
    def __init__(self, spool: Spool, advertise_auth: bool, refuse: List[str]) -> None:
        self._spool = spool
        self._advertise_auth = advertise_auth
        self._refuse = {a.lower() for a in refuse}

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self._advertise_auth:
            return responses
        return [r for r in responses if not r.startswith("250-AUTH")]

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self._refuse:
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        auth = session.auth_data if isinstance(session.auth_data, AuthInfo) else None
        meta = {
            "session": getattr(session, "sid", ""),
            "helo": session.host_name,
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "auth_user": auth.login if auth else None,
            "auth_mechanism": auth.mechanism if auth else None,
        }
        number = self._spool.deliver(envelope.original_content, meta)
        return f"250 2.0.0 Ok: queued as {number}"


def make_authenticator(user: str, password: str):
    want_user = user.encode()
    want_password = password.encode()

    def authenticator(server, session, envelope, mechanism, auth_data) -> AuthResult:
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        ok_user = hmac.compare_digest(auth_data.login, want_user)
        ok_password = hmac.compare_digest(auth_data.password, want_password)
        if ok_user and ok_password:
            login = auth_data.login.decode("utf-8", "backslashreplace")
            return AuthResult(success=True, auth_data=AuthInfo(login, mechanism))
        return AuthResult(success=False, handled=False)

    return authenticator


class SilentProtocol(asyncio.Protocol):
    """Completes TLS, then never says a word and discards what it hears."""

    def __init__(self, spool: Spool, sessions: Sessions) -> None:
        self._spool = spool
        self._sid = sessions.next_id()

    def connection_made(self, transport) -> None:
        peer = transport.get_extra_info("peername")
        self._spool.record(self._sid, f"*connect {peer[0]}:{peer[1]} silent" if peer else "*connect silent")

    def data_received(self, data: bytes) -> None:
        pass

    def connection_lost(self, exc: Optional[Exception]) -> None:
        self._spool.record(self._sid, "*close")


def parse_args(argv):
    p = argparse.ArgumentParser(description="SMTP server with implicit TLS (test use)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on")
    p.add_argument("--port", type=int, default=465)
    p.add_argument("--cert", required=True, help="server certificate (PEM, chain allowed)")
    p.add_argument("--key", required=True, help="server private key (PEM)")
    p.add_argument("--hostname", default="smtp.example.com", help="name in the greeting")
    p.add_argument("--user", help="the one account accepted by AUTH")
    p.add_argument("--password", help="its password")
    p.add_argument("--password-file", help="read the password from this file (first line)")
    p.add_argument("--auth-mechanisms", default="PLAIN",
                   help="comma-separated mechanisms to offer (PLAIN, LOGIN)")
    p.add_argument("--no-auth", action="store_true", help="do not offer AUTH; accept mail without it")
    p.add_argument("--refuse-rcpt", action="append", default=[], metavar="ADDR",
                   help="answer 550 to RCPT TO this address (repeatable)")
    p.add_argument("--silent", action="store_true",
                   help="accept TCP and TLS but never send the greeting")
    p.add_argument("--spool", required=True, help="directory for messages and transcript.log")
    p.add_argument("--ready-file", help="file created once the server listens")
    args = p.parse_args(argv)
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            args.password = f.readline().rstrip("\r\n")
    if not args.no_auth and not args.silent and (args.user is None or args.password is None):
        p.error("--user and --password are required unless --no-auth")
    return args


async def serve(args) -> None:
    loop = asyncio.get_running_loop()
    spool = Spool(args.spool)
    sessions = Sessions()
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)

    if args.silent:
        factory = lambda: SilentProtocol(spool, sessions)  # noqa: E731
    else:
        offered = {m.strip().upper() for m in args.auth_mechanisms.split(",") if m.strip()}
        if args.no_auth:
            excluded = ["PLAIN", "LOGIN"]
        else:
            excluded = [m for m in ("PLAIN", "LOGIN") if m not in offered]
        handler = Handler(spool, advertise_auth=not args.no_auth, refuse=args.refuse_rcpt)
        authenticator = None if args.no_auth else make_authenticator(args.user, args.password)

        def factory():
            return RecordingSMTP(
                handler,
                spool=spool,
                sessions=sessions,
                hostname=args.hostname,
                decode_data=False,
                auth_required=not args.no_auth,
                auth_require_tls=False,  # TLS is implicit: aiosmtpd cannot see it
                auth_exclude_mechanism=excluded,
                authenticator=authenticator,
                loop=loop,
            )

    server = await loop.create_server(factory, args.host, args.port, ssl=ctx,
                                      reuse_address=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(sig, stop.set)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(f"{os.getpid()}\n")
        os.rename(args.ready_file + ".tmp", args.ready_file)
    print(f"smtp-server: listening on {args.host}:{args.port}", file=sys.stderr, flush=True)
    await stop.wait()
    server.close()
    await server.wait_closed()


def main(argv) -> int:
    logging.basicConfig(level=logging.WARNING, format="smtp-server: %(name)s: %(message)s")
    # aiosmtpd warns that AUTH is allowed without STARTTLS; TLS is implicit here.
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    args = parse_args(argv)
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
