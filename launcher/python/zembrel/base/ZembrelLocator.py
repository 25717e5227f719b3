"""The discovery announcer: tells clients on the network where a service is.

    kolvpy -m zembrel.base.ZembrelLocator --announce=NAME --addr=ADDR [--port=PORT]

It answers each UDP datagram "NAME?" that reaches its discovery port with "NAME ADDR". An ADDR
that begins with "@" (as "@:8080") stands for this host: the "@" is written as the address at
which the asking client reached the announcer, so each client learns an address it can use.

The discovery port is --port, else the environment variable ZEMBREL_DISCOVERY_PORT, else
9007. The announcer runs until its standard input ends (the engine that starts it holds the
other end of a pipe, so it ends with the engine), then exits 0. It writes nothing to its
output; bad options give one usage line on the error output and status 2.
"""

import os
import select
import signal
import socket
import struct
import sys

DEFAULT_PORT = 9007
PORT_VARIABLE = "ZEMBREL_DISCOVERY_PORT"
USAGE = ("usage: kolvpy -m zembrel.base.ZembrelLocator --announce=NAME --addr=ADDR"
         " [--port=PORT] (port default: $" + PORT_VARIABLE + ", else "
         + str(DEFAULT_PORT) + ")")

# Linux's number, which older socket modules do not name.
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
PKTINFO = struct.Struct("i4s4s")  # ifindex, local address, header destination


class UsageError(Exception):
    pass


def parse_port(text):
    if not text.isdigit() or not 0 < int(text) < 65536:
        raise UsageError()
    return int(text)


def parse_args(args, environ):
    """(name, addr, port) from the command line and the environment."""
    values = {}
    for arg in args:
        key, eq, value = arg.partition("=")
        if key not in ("--announce", "--addr", "--port") or not eq or key in values:
            raise UsageError()
        values[key] = value
    name = values.get("--announce", "")
    addr = values.get("--addr", "")
    # A blank in either would make the reply "NAME ADDR" ambiguous.
    if not name or not addr or any(c.isspace() for c in name + addr):
        raise UsageError()
    if "--port" in values:
        port = parse_port(values["--port"])
    elif environ.get(PORT_VARIABLE):
        port = parse_port(environ[PORT_VARIABLE])
    else:
        port = DEFAULT_PORT
    return name, addr, port


def local_address(ancillary, client):
    """The address of this host that the client's datagram reached (dotted quad)."""
    for level, kind, data in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(data) >= PKTINFO.size:
            _, local, _ = PKTINFO.unpack(data[:PKTINFO.size])
            if local != b"\0\0\0\0":
                return socket.inet_ntoa(local)
    # Without the packet's details: the address this host would answer the client from.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(client)
        return probe.getsockname()[0]
    finally:
        probe.close()


def answer(sock, name, addr):
    """Answers one waiting datagram when it is the query for name."""
    try:
        data, ancillary, _, client = sock.recvmsg(2048, socket.CMSG_SPACE(PKTINFO.size))
    except OSError:
        return  # an error report for an earlier reply; nothing to answer
    if data.rstrip(b"\r\n") != (name + "?").encode():
        return
    try:
        reached = local_address(ancillary, client)
    except OSError:
        return
    advertised = addr
    if addr == "@" or addr.startswith("@:"):
        advertised = reached + addr[1:]
    reply = (name + " " + advertised).encode()
    # From the address the client asked, so that a client with a connected socket gets it.
    source = PKTINFO.pack(0, socket.inet_aton(reached), b"\0\0\0\0")
    try:
        sock.sendmsg([reply], [(socket.IPPROTO_IP, IP_PKTINFO, source)], 0, client)
    except OSError:
        try:
            sock.sendto(reply, client)
        except OSError:
            pass


def serve(name, addr, port):
    """Answers queries until standard input ends; the exit status."""
    try:
        os.fstat(0)
    except OSError:
        return 0  # no standard input: it has ended already
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        sock.bind(("", port))
    except OSError:
        sock.close()
        return 1
    poller = select.poll()
    poller.register(0, select.POLLIN)
    poller.register(sock.fileno(), select.POLLIN)
    try:
        while True:
            for fd, events in poller.poll():
                if fd == 0:
                    # Whatever comes is not for us; only its end matters.
                    if events & (select.POLLERR | select.POLLNVAL):
                        return 0
                    if not os.read(0, 4096):
                        return 0
                else:
                    answer(sock, name, addr)
    finally:
        sock.close()


def main(args=None, environ=None):
    try:
        name, addr, port = parse_args(sys.argv[1:] if args is None else args,
                                      os.environ if environ is None else environ)
    except UsageError:
        sys.stderr.write(USAGE + "\n")
        return 2
    # Stopped from a terminal, it just ends: no traceback on an output it must not write.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    return serve(name, addr, port)


if __name__ == "__main__":
    sys.exit(main())
