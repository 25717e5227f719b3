// The engine's IPv4 socket layer and its small HTTP/1.0 client.
//
// Listeners, accept, connect, send and receive with time-outs, file sending, a probe of
// held connections and the texts of socket and resolver result codes. Every function runs
// on its caller's thread and is safe to call from many threads at once; no function keeps
// state beyond the process-wide send deadline. Waits are bounded by the time-outs given.
//
// Result codes: 0 success, a positive errno (104 also when the peer closed before sending
// anything), 110 a wait ran out of time, -7 poll error, -8 peer hung up, 10000 plus the
// resolver error for host look-ups. Addresses are IPv4 in network byte order, ports in
// host order.
#pragma once

#include <netinet/in.h>

#include <string>

enum : int {
    kZmSockPollError = -7,
    kZmSockPeerHangup = -8,
    kZmSockResolverBase = 10000,
};

// The machine's host name (at most 511 characters). Returns 0 or errno.
int zmGetHostName(std::string& name);

// A TCP ("t...") or UDP listener bound to addr:port (addr 0: all interfaces). A backlog
// below 1 means the system maximum. Returns the socket or -1 (logged).
int zmCreateListener(int port, const char* kind, unsigned int addr, int backlog, bool announce);

// The listen backlog for `backlog`: itself when at least 1, else the number in the
// somaxconn file at `somaxconnPath` capped at 32767, 128 when it holds none.
int zmListenBacklog(int backlog, const char* somaxconnPath);

// Writes "%d.%d.%d.%d" into buf (at least 16 bytes) and returns buf.
char* zmGetDottedQuad(unsigned int addr, char* buf);
// The address of a dotted-quad text, 0 when it is none.
unsigned int zmDottedQuadToAddr(const char* text);

// The bound port, or -1.
int zmGetLocalPort(int sock);
// The peer's address, 0 when it cannot be read.
unsigned int zmGetPeerAddr(int sock);

// Resolves `host` (a dotted quad is taken as it is) into addr's address only; the caller
// sets family and port. Returns 0 or 10000 + the resolver error, errText "gethostbyname".
int zmGetHostByName(const char* host, sockaddr_in& addr, std::string& errText);

// Connects to host:port; timeoutSecs 0 blocks, otherwise the socket is non-blocking (and
// stays so) and the connect waits at most timeoutSecs. Returns the socket, or -1 with *err
// set and errText naming the step, the host and the code's text.
int zmTcpConnect(const char* host, int port, int* err, std::string& errText, int timeoutSecs);

// The time a whole send (zmTcpSend, zmSendFile) may take, in seconds (at least 1; 30 until
// set). Set at each settings load; any thread may read it.
void zmSetSendDeadlineSeconds(int seconds);
int zmGetSendDeadlineSeconds();
// The calling thread's own send deadline in seconds, in place of the process-wide one
// (0: the process-wide one again).
void zmSetThreadSendDeadlineSeconds(int seconds);

// Sends every byte without blocking the socket, within the send deadline however much
// goes out on the way; past it the result is 110. Returns 0 or the error number; the
// error text goes to *errText when given, else to the log.
int zmTcpSend(int sock, const char* data, unsigned long length, const char* peerName,
              std::string* errText);
// zmTcpSend with its own deadline of deadlineSecs seconds (at least 1).
int zmTcpSendWithin(int sock, const char* data, unsigned long length, const char* peerName,
                    std::string* errText, int deadlineSecs);

// Appends what arrives to text. In http mode it returns once the header block and the
// body its "Content-Length" declares have arrived; otherwise at the end of the stream.
int zmTcpReceive(int sock, std::string& text, int timeoutSecs, bool http);

// Waits until the socket is readable (or writable, with forWrite). Returns 0, 110, -7, -8
// or an errno.
int zmTcpWaitForActivity(int sock, std::string& errText, int timeoutSecs, bool forWrite);

// Sends a file within the send deadline (110 past it; the socket is non-blocking during
// the send and gets its mode back after): count > 0 the first count bytes,
// count < 0 the last -count bytes (when fewer than the size), else the whole file. A file
// that shrank before its range went out ends with ENODATA. Returns 0 or an errno.
int zmSendFile(std::string path, int sock, int count);

// Accepts a connection (close-on-exec, non-blocking, keep-alive) and reports its peer.
// Returns the socket or -1; resource and unexpected failures are logged and sleep
// sleepSecs first so that the acceptor does not spin.
int zmAcceptNewConnection(int listenSock, unsigned int* peerAddr, int sleepSecs);

// True when a held connection is judged unusable (its state cannot be read, or it has
// failed). Never blocks.
bool zmGetSockInvalid(int sock, const char* label);

// Writes the text of a result code into buf (at most size bytes) and returns buf.
char* zmGetSysSocketErrText(int code, char* buf, int size);

// HTTP/1.0 GET of `path` on `host` ("name" or "name:port"; port 0 takes the port after the
// ':', 80 when there is none). Returns 0 for status 200, another status, 500 for a reply
// without a status line, or an error code; `reply` receives the body or the error text.
// A host or path holding CR, LF or a blank is refused (EINVAL) and nothing is sent.
// extraHeader, when given, is one more header line ("Name: value", no line end); one
// holding CR, LF or NUL is refused the same way.
int zmHttpFetchURL(const char* host, int port, const char* path, std::string& reply,
                   const std::string* extraHeader = nullptr);
