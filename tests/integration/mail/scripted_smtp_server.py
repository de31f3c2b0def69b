#!/usr/bin/python3
"""A small SMTP server with implicit TLS that misbehaves on purpose.

The sender's tests use it for what the stack's server does not do: a refused
greeting, refused EHLO and HELO, and a server that stops answering at a given
command. Every command line received is appended to SPOOL/transcript.log as "<session>
<line>" (AUTH arguments as "***"), as the stack's server writes it, with
"*connect" and "*close" around each session; no mail is stored.

  scripted_smtp_server.py --port N --cert F --key F --spool DIR
      [--greeting TEXT] [--refuse VERB]... [--silent-at VERB] --ready-file FILE

VERB is a command word (EHLO, HELO, MAIL, RCPT, DATA, QUIT) or "." for the
end of the data.
"""

import argparse
import asyncio
import os
import signal
import ssl
import sys


def parse_args(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--spool", required=True)
    p.add_argument("--ready-file", required=True)
    p.add_argument("--greeting", default="220 smtp.example.com ESMTP scripted")
    p.add_argument("--refuse", action="append", default=[], help="answer 550 to this verb")
    p.add_argument("--silent-at", help="from this verb on, read but never answer")
    return p.parse_args(argv)


class Session:
    count = 0

    def __init__(self, args, reader, writer):
        Session.count += 1
        self.sid = f"{os.getpid()}.{Session.count}"
        self.args = args
        self.reader = reader
        self.writer = writer
        self.silent = False

    def record(self, text):
        path = os.path.join(self.args.spool, "transcript.log")
        with open(path, "a", encoding="utf-8", errors="backslashreplace") as f:
            f.write(f"{self.sid} {text}\n")

    async def reply(self, verb, text):
        if self.args.silent_at and verb == self.args.silent_at.upper():
            self.silent = True
        if self.silent:
            return
        if verb in (v.upper() for v in self.args.refuse):
            text = "550 5.7.1 refused by script"
        self.writer.write(text.encode() + b"\r\n")
        await self.writer.drain()

    async def run(self):
        self.record("*connect")
        try:
            await self.reply("", self.args.greeting)
            while True:
                line = await self.reader.readline()
                if not line:
                    break
                command = line.rstrip(b"\r\n").decode("utf-8", "backslashreplace")
                self.record(command.split(" ", 1)[0].upper() + " ***" if command.upper().startswith("AUTH") else command)
                verb = command.split(" ", 1)[0].split(":", 1)[0].upper()
                if verb == "EHLO":
                    await self.reply(verb, "250-smtp.example.com\r\n250 8BITMIME")
                elif verb == "DATA":
                    await self.reply(verb, "354 end with <CRLF>.<CRLF>")
                    if self.silent:
                        continue
                    while True:
                        data = await self.reader.readline()
                        if not data or data == b".\r\n":
                            break
                    self.record(".")
                    await self.reply(".", "250 2.0.0 accepted")
                elif verb == "QUIT":
                    await self.reply(verb, "221 2.0.0 bye")
                    if not self.silent:
                        break
                elif verb in ("HELO", "MAIL", "RCPT", "RSET", "NOOP"):
                    await self.reply(verb, "250 OK")
                else:
                    await self.reply(verb, "502 5.5.2 not implemented")
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
            pass
        finally:
            self.record("*close")
            self.writer.close()


async def serve(args):
    os.makedirs(args.spool, exist_ok=True)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)

    async def on_client(reader, writer):
        await Session(args, reader, writer).run()

    server = await asyncio.start_server(on_client, "127.0.0.1", args.port, ssl=ctx, reuse_address=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    with open(args.ready_file + ".tmp", "w") as f:
        f.write(f"{os.getpid()}\n")
    os.rename(args.ready_file + ".tmp", args.ready_file)
    await stop.wait()
    server.close()


def main(argv):
    asyncio.run(serve(parse_args(argv)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
