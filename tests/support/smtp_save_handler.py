"""SMTP test server: saves each received message into a folder.

msgNNNN.eml holds the data content as received (transparency undone), msgNNNN.env the envelope sender and
recipients, one a line. The .eml file appears by rename, so a reader never sees half a message.
connNNNN.raw holds every byte a connection sent, as it came, written before the server acts on it: by the
time a message's .eml appears, its connection's file holds the whole session up to the end of its data.

Run as a program (python3 smtp_save_handler.py FOLDER [DELAY_MS]), it binds a free port of 127.0.0.1 itself, starts
serving and then prints "PORT PID" on one line; its greeting names it as vyx-smtp-test-PID. A port chosen
by the caller could be taken by another program before the server binds it. With DELAY_MS, the reply to
each message comes that long after the message is saved: a server slow to accept it.
"""
import asyncio
import os
import socket
import sys


class SaveHandler:
    def __init__(self, folder, delay_ms=0):
        self.folder = folder
        self.delay_ms = delay_ms
        self.count = 0

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("SaveHandler usage: FOLDER")
        return cls(args[0])

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "msg%04d" % self.count)
        with open(base + ".env", "w") as env:
            env.write("%s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                env.write("%s\n" % rcpt)
        with open(base + ".part", "wb") as out:
            out.write(envelope.original_content)
        os.rename(base + ".part", base + ".eml")
        if self.delay_ms > 0:
            await asyncio.sleep(self.delay_ms / 1000.0)
        return "250 OK saved"


def recording_server(folder):
    """The SMTP server class that also writes each connection's bytes to connNNNN.raw."""
    from aiosmtpd.smtp import SMTP

    class RecordingSMTP(SMTP):
        connections = 0

        def connection_made(self, transport):
            RecordingSMTP.connections += 1
            self._raw_path = os.path.join(folder, "conn%04d.raw" % RecordingSMTP.connections)
            open(self._raw_path, "wb").close()
            super().connection_made(transport)

        def data_received(self, data):
            with open(self._raw_path, "ab") as raw:
                raw.write(data)
            super().data_received(data)

    return RecordingSMTP


def serve(folder, delay_ms):
    SMTP = recording_server(folder)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    handler = SaveHandler(folder, delay_ms)
    name = "vyx-smtp-test-%d" % os.getpid()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(loop.create_server(lambda: SMTP(handler, hostname=name), sock=listener))
    print("%d %d" % (listener.getsockname()[1], os.getpid()), flush=True)
    loop.run_forever()  # until the test ends the process


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3) or not os.path.isdir(sys.argv[1]):
        sys.exit("usage: smtp_save_handler.py FOLDER [DELAY_MS]")
    serve(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 0)
