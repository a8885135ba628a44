"""SMTP handler for the test server: saves each received message into a folder.

msgNNNN.eml holds the data content as received (transparency undone), msgNNNN.env the envelope sender and
recipients, one a line. The .eml file appears by rename, so a reader never sees half a message.
"""
import os


class SaveHandler:
    def __init__(self, folder):
        self.folder = folder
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
        return "250 OK saved"
