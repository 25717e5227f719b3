#!/usr/bin/env python3
"""Command-log server of zembrel-engine: serves the command logs read-only over HTTP.

The engine starts it from "SiteCmdLogServerStartup" and stops it with SIGTERM. The logs live
under the directory named by the part of --filetemplate before its first "%" (by default the
data directory's "cmd-logs"); a URL path "/zembrel/cmd-logs/REL" (the dashboard's form) or
"/REL" answers the file REL below that directory. Only GET and HEAD are served; nothing
outside the directory is reachable.

    zembrel-logserver.py --port=9180 --filetemplate='/var/spool/zembrel/cmd-logs/%u/J%j/T%t.log'
"""

import argparse
import functools
import http.server
import os
import signal
import sys

URL_PREFIX = "/zembrel/cmd-logs"


def log_root(template):
    """The directory the template's files live under."""
    template = template.strip("'\"")
    head = template.split("%", 1)[0]
    if "%" in template:
        head = os.path.dirname(head.rstrip("/")) if not head.endswith("/") else head
    return os.path.realpath(head or ".")


class CmdLogHandler(http.server.SimpleHTTPRequestHandler):
    server_version = "zembrel-logserver/1"

    def translate_path(self, path):
        path = path.split("?", 1)[0].split("#", 1)[0]
        if path == URL_PREFIX or path.startswith(URL_PREFIX + "/"):
            path = path[len(URL_PREFIX):] or "/"
        # The base class normalises the path and drops "..", so it stays inside directory.
        return super().translate_path(path)

    def list_directory(self, path):
        self.send_error(403, "directory listing not served")
        return None

    def do_POST(self):
        self.send_error(405, "read-only")

    do_PUT = do_DELETE = do_PATCH = do_POST

    def log_message(self, format, *args):
        pass  # the engine sends our output to the null device


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=9180)
    parser.add_argument("--bind", default="")
    parser.add_argument("--filetemplate", default="cmd-logs/%u/J%j/T%t.log")
    args = parser.parse_args(argv)

    root = log_root(args.filetemplate)
    handler = functools.partial(CmdLogHandler, directory=root)
    server = http.server.ThreadingHTTPServer((args.bind, args.port), handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
