// The UDP status listener: blades report task state and progress in short datagrams sent to
// the engine's listener port, and the "status-antenna" thread turns each datagram of a
// known form into an internal "/monitor" request with the query "bulletin", queued at the
// back of the monitor's inbox.
//
// Two forms are read, anything else is dropped without a log line:
//   tstate=<status text>
//   {"ts-0.3": ["<owner>",<status text>]}
// The status text becomes the "tstate" parameter whole (decoded like query text; an "&" in
// it starts no other parameter), the sender's address the request's peer, the owner (empty
// for the plain form) the request's activity owner. The monitor scans the status text.
//
// One instance, built by the engine object on the main thread once the UDP socket is open,
// and owned by it. The socket belongs to the engine; the antenna only reads it. The reader
// thread is the only reader of the socket and shares nothing with other threads but the
// target's inbox (its lock, taken by QueueRequest and InboxLength) and the drop count (an
// atomic). Destruction stops and joins the reader thread.
//
// The monitor's inbox is bounded for datagrams: once it holds "MaxStatusBacklog" requests,
// datagrams are dropped and counted, and the count is logged at "INFO" at most once a
// minute, so that a flood cannot grow the engine's memory without end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/JxThread.h"

class VrdEventMaster;
class VrdHandler;

class MonAntenna {
public:
    // Starts nothing; startAntennaThread starts the reader. socket -1: no socket. engine may
    // be null (then the default bound applies).
    MonAntenna(const char* name, int socket, VrdHandler* target, VrdEventMaster* engine);
    // Stops and joins the reader thread; leaves the socket open.
    ~MonAntenna();
    MonAntenna(const MonAntenna&) = delete;
    MonAntenna& operator=(const MonAntenna&) = delete;

    // When the socket is not -1, starts the reader thread (8 MiB stack, process signals
    // blocked). Main thread, once.
    void startAntennaThread();
    // The reader loop: waits for input on the socket (at most 55 s a round) and handles one
    // datagram each time it is readable, as long as the socket is not -1.
    void AntennaReadLoop();
    // Reads one datagram (at most 4095 bytes, without waiting) and queues its request.
    void recvOneUDPmsg(int socket);

    // Datagrams dropped so far because the target's inbox was at its bound. Any thread.
    uint64_t DroppedCount() const { return dropped.load(std::memory_order_relaxed); }

    // The log line of the drop count: dropped since the last line, dropped in all, the bound.
    static constexpr const char kDropReportFormat[] =
        "status antenna: %llu datagrams dropped (%llu in all), the monitor's inbox is at its "
        "bound of %lu";

    std::string name;
    std::atomic<int> socket;
    std::unique_ptr<JxThread> thread;
    VrdHandler* target;
    VrdEventMaster* engine;

private:
    // The bound on the target's inbox: "MaxStatusBacklog", or its default without an engine.
    unsigned long inboxBound() const;
    // Reader thread: logs the drops not yet reported, at most once a minute.
    void reportDrops(double now);

    int stopPipe[2] = {-1, -1};  // a byte on it ends the reader's wait
    std::atomic<uint64_t> dropped{0};
    uint64_t droppedReported = 0;  // reader thread only, as is lastReport
    double lastReport = 0.0;
    unsigned long lastBound = 0;
};
