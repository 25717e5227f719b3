// VrdEventMaster: the intake loop on the main thread, the acceptor thread, reading requests
// off their connections, the periodic tick and the ordered shutdown.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "engine/VrdStatistics.h"
#include "foundation/JxThread.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSocket.h"
#include "foundation/ZmSubprocess.h"
#include "foundation/ZmSystem.h"
#include "queue/VrdShipper.h"
#include "dispatch/VrdAssigner.h"
#include "users/MonLister.h"

namespace {

constexpr int kInitialPollTimeoutMs = 100;
constexpr int kPollTimeoutCeilingMs = 10000;
constexpr size_t kInitialPollEntries = 64;
constexpr size_t kReceiveChunk = 16384;
const char kBufferFullBody[] =
    "{\"rc\": 503, \"msg\": \"engine busy: too much request data buffered\"}\n";
constexpr unsigned kAcceptorStackMiB = 8;
// Seconds a send of the intake thread may wait, only while "generalReply" cannot take over
// a reply the client reads slowly.
constexpr int kIntakeSendDeadlineSecs = 2;
// Longest wait for every worker to end before its session is destroyed.
constexpr int kWorkerJoinPasses = 3000;  // of 10 ms
constexpr useconds_t kWorkerJoinPause = 10000;
// The state recorder may run on while it makes progress; this long without any ends it.
constexpr double kStateRecorderStallSecs = 30.0;

// What the acceptor shares with the intake loop. Each holds a reference, since the acceptor
// may still run after the loop and the engine object are gone; the last one frees it.
struct IntakeShared {
    JxMutex lock{0};
    std::list<VrdRequest*> requests GUARDED_BY(lock);
    // Connections of each peer address not yet read whole; the acceptor refuses past the cap.
    std::unordered_map<uint32_t, int> peerConnections GUARDED_BY(lock);
    std::atomic<int> maxPerPeer{0};  // 0: no cap
    int listenSocket = -1;
    int listenerPort = 0;
    int wakeWrite = -1;
    VrdEventMaster* engine = nullptr;
    JxThread thread;
};

void* engineAcceptLoop(void* argument)
{
    std::unique_ptr<std::shared_ptr<IntakeShared>> reference(
        static_cast<std::shared_ptr<IntakeShared>*>(argument));
    IntakeShared* shared = reference->get();
    while (g_exitReason.load() == nullptr) {
        unsigned int peer = 0;
        int sock = zmAcceptNewConnection(shared->listenSocket, &peer, 5);
        if (sock == -1) continue;
        if (g_exitReason.load() != nullptr) {
            // Shutting down: nobody would read it.
            close(sock);
            break;
        }
        const int cap = shared->maxPerPeer.load();
        int open = 0;
        {
            JxScopedLock lock(shared->lock);
            int& count = shared->peerConnections[peer];
            open = count;
            if (cap <= 0 || count < cap) ++count;
        }
        if (cap > 0 && open >= cap) {
            char quad[16];
            zmLog(kZmLogDebug, "connection from %s closed: %d already open",
                  zmGetDottedQuad(peer, quad), open);
            close(sock);
            continue;
        }
        VrdRequest* request = new VrdRequest(sock, peer, shared->engine);
        zmLog(kZmLogTrace, "port %d, connect from: %s", shared->listenerPort,
              request->peerAddrText.c_str());
        {
            JxScopedLock lock(shared->lock);
            g_connectCount.fetch_add(1);
            shared->requests.push_back(request);
        }
        if (shared->wakeWrite >= 0) {
            ssize_t n = send(shared->wakeWrite, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)n;  // a full pair already holds a wake-up
        }
    }
    close(shared->listenSocket);
    close(shared->wakeWrite);
    return nullptr;
}

// The command-log server is not restarted: its end must be visible in the log.
void logCmdLogServerExit(int pid, int status)
{
    if (WIFSIGNALED(status))
        zmLog(kZmLogSevere, "cmd-log server pid=%d killed by signal %d", pid, WTERMSIG(status));
    else
        zmLog(kZmLogSevere, "cmd-log server pid=%d exited with status %d", pid,
              WEXITSTATUS(status));
}

// The time a pending request has been waiting since.
double pendingSince(const VrdRequest* request)
{
    return request->handlingTime > 0 ? request->handlingTime : request->creationTime;
}

}  // namespace

int VrdEventMaster::engineMainLoop(int tcpSocket)
{
    // The intake answers some requests itself (the 501, "/ctrl"): a client that reads
    // slowly may hold it this long at most.
    // The 413 and 503 answers are this thread's own; a slow reader must not hold it.
    VrdRequest::SetThreadReplyHandOff(generalReply);
    zmSetThreadSendDeadlineSeconds(kIntakeSendDeadlineSecs);
    std::shared_ptr<IntakeShared> shared = std::make_shared<IntakeShared>();
    std::list<VrdRequest*> pending;
    double lastTick = ZmGetTimeValAsDoubleSecs(nullptr);

    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        zmLogLastError(kZmLogSevere, errno, "intake wake-up pair");
        pair[0] = pair[1] = -1;
    } else {
        fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
        int copy = fcntl(pair[1], F_DUPFD_CLOEXEC, 0);
        wakeWriteFd.store(copy);
    }
    shared->listenSocket = tcpSocket;
    shared->listenerPort = options->listenerPort;
    shared->wakeWrite = pair[1];
    shared->engine = this;
    // Never joined: the acceptor ends on its own after the exit reason is set, perhaps only
    // after the engine object is gone.
    auto* acceptorReference = new std::shared_ptr<IntakeShared>(shared);
    if (JxThreadStart(&shared->thread, engineAcceptLoop, acceptorReference,
                      kAcceptorStackMiB) == 0) {
        JxThreadForget(&shared->thread);
        pthread_detach(shared->thread.thread);
    } else {
        delete acceptorReference;
    }

    // A connection leaves its peer's count once the loop no longer reads it.
    auto releasePeer = [shared](uint32_t peer) {
        JxScopedLock lock(shared->lock);
        auto at = shared->peerConnections.find(peer);
        if (at != shared->peerConnections.end() && --at->second <= 0)
            shared->peerConnections.erase(at);
    };

    std::vector<pollfd> entries(kInitialPollEntries);
    int timeoutMs = kInitialPollTimeoutMs;
    unsigned long long connectingTotal = 0;
    char drain[256];

    while (g_exitReason.load() == nullptr) {
        {
            JxScopedLock lock(shared->lock);
            if (!shared->requests.empty()) {
                pending.splice(pending.end(), shared->requests);
                connectingTotal = g_connectCount.load();
            }
        }
        const size_t p = pending.size();
        pendingConnectionCount.store(int(p));

        const double now = ZmGetTimeValAsDoubleSecs(nullptr);
        if (statistics != nullptr) {
            if (VrdRequest* sample = statistics->UpdateStats(p, connectingTotal, now, this))
                FwdRequestToMonitor(sample);
        }

        int period = 0;
        int readTimeout = 0;
        uint64_t bufferCap = 0;
        {
            JxScopedLock lock(optionsLock);
            period = std::max(15, options->activeTaskValidation / 2 - 5);
            readTimeout = options->requestReadTimeout;
            bufferCap = uint64_t(options->maxBufferedRequestMiB) << 20;
            shared->maxPerPeer.store(options->maxConnectionsPerPeer);
        }
        if (now - lastTick > period) {
            lastTick = now;
            periodicTick(now);
            const double cullAge = std::max(period, 115);
            for (auto it = pending.begin(); it != pending.end();) {
                if (now - pendingSince(*it) > cullAge) {
                    zmLog(kZmLogInfo, "cull unfinished http request from %s",
                          (*it)->GetAuditPeer().c_str());
                    releasePeer((*it)->peerAddr);
                    dropPending(*it);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
        }

        // Idle and half-sent connections would otherwise hold memory and descriptors until
        // the tick.
        double nextDeadline = 0;
        for (auto it = pending.begin(); it != pending.end();) {
            const double deadline = (*it)->creationTime + readTimeout;
            if (now >= deadline) {
                zmLog(options->httpDebug != 0 ? kZmLogDebug : kZmLogTrace,
                      "dropping http request from %s: not whole within %d secs\n",
                      (*it)->GetAuditPeer().c_str(), readTimeout);
                releasePeer((*it)->peerAddr);
                dropPending(*it);
                it = pending.erase(it);
            } else {
                if (nextDeadline == 0 || deadline < nextDeadline) nextDeadline = deadline;
                ++it;
            }
        }

        if (hangupFlag.exchange(0) != 0) {
            VrdRequest* reopen = new VrdRequest(VrdRequest::VrdReqLogReopen, nullptr, this, 0);
            reopen->moreFlags |= kVrdReqQuiet;
            FwdRequestToShipper(reopen, false);
        }

        const size_t count = pending.size();
        while (entries.size() < count + 2) entries.resize(entries.size() * 2);
        size_t i = 0;
        for (VrdRequest* request : pending) entries[i++] = pollfd{request->sock, POLLIN, 0};
        entries[i] = pollfd{pair[0], POLLIN, 0};

        // The back-off never sleeps past the first read deadline.
        int waitMs = timeoutMs;
        if (nextDeadline > 0) {
            const double untilMs = std::ceil((nextDeadline - now) * 1000.0);
            waitMs = std::max(1, int(std::min(double(waitMs), untilMs)));
        }
        int ready = poll(entries.data(), nfds_t(count + 1), waitMs);
        if (ready == 0) {
            if (timeoutMs < kPollTimeoutCeilingMs) timeoutMs *= 3;
            continue;
        }
        if (ready < 0) {
            if (errno != EINTR) zmLogLastError(kZmLogSevere, errno, "intake poll");
            continue;
        }
        if (entries[count].revents & POLLIN) {
            ssize_t n = read(pair[0], drain, sizeof drain);
            (void)n;
        }
        i = 0;
        for (auto it = pending.begin(); it != pending.end(); ++i) {
            const uint32_t peer = (*it)->peerAddr;
            if (harvestRequest(*it, entries[i], bufferCap)) {
                releasePeer(peer);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        timeoutMs = kInitialPollTimeoutMs;
    }

    if (pair[0] >= 0) close(pair[0]);
    zmLogCStr(kZmLogSevere, g_exitReason.load());
    if (assigner != nullptr) assigner->SetDrainFlag();
    VrdHandler::DrainQueues();
    if (!pending.empty())
        zmLog(kZmLogNotice, "shutdown: %zu unfinished connections dropped", pending.size());
    for (VrdRequest* request : pending) dropPending(request);
    pending.clear();
    {
        JxScopedLock lock(shared->lock);
        for (VrdRequest* request : shared->requests) delete request;
        shared->requests.clear();
    }
    return 0;
}

void VrdEventMaster::dropPending(VrdRequest* request)
{
    bufferedRequestBytes -= request->requestText.size();
    delete request;
}

bool VrdEventMaster::harvestRequest(VrdRequest* request, const pollfd& entry, uint64_t bufferCap)
{
    if (!(entry.revents & POLLIN)) {
        if (!(entry.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    } else {
        char buffer[kReceiveChunk];
        for (;;) {
            ssize_t n = recv(request->sock, buffer, sizeof buffer, 0);
            if (n > 0) {
                // Each request has its own cap; this one bounds what all of them hold.
                if (bufferedRequestBytes + uint64_t(n) > bufferCap) {
                    zmLog(kZmLogInfo, "request from %s refused: %llu bytes buffered",
                          request->GetAuditPeer().c_str(),
                          (unsigned long long)bufferedRequestBytes);
                    request->Reply(kBufferFullBody, strlen(kBufferFullBody), 503);
                    dropPending(request);
                    return true;
                }
                request->requestText.append(buffer, size_t(n));
                bufferedRequestBytes += uint64_t(n);
                if (!request->IsComplete()) {
                    // A request past the size cap has been answered 413.
                    if (!request->ReplyIfTooLarge()) return false;
                    dropPending(request);
                    return true;
                }
                bufferedRequestBytes -= request->requestText.size();
                zmLog(kZmLogTrace, "http full request recvd(%llu) {%d} type=%d\n",
                      (unsigned long long)request->serialNumber, request->sock,
                      int(request->type));
                VrdRequest* tracer = tracedConnection.load();
                if (tracer != nullptr && tracer->type == VrdRequest::VrdReqTraceHttp &&
                    tracedConnection.compare_exchange_strong(tracer, nullptr))
                    request->StartTracer(tracer);
                QueueRequest(request, true);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            // Readable yet nothing to read: look again at the next poll.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            break;  // the peer closed, or the connection failed
        }
    }
    zmLog(options->httpDebug != 0 ? kZmLogDebug : kZmLogTrace,
          "dropping incomplete http request from %s\n",
          request->GetAuditPeer().c_str());
    dropPending(request);
    return true;
}

void VrdEventMaster::periodicTick(double now)
{
    const int64_t tick = int64_t(now) & 0xFFFFFF;
    VrdRequest* bladeCheck = new VrdRequest(VrdRequest::VrdReqCmdValidate, nullptr, this, now);
    bladeCheck->number = tick;
    FwdRequestToBladeCatalog(bladeCheck, false);
    VrdRequest* queueCheck = new VrdRequest(VrdRequest::VrdReqCmdValidate, nullptr, this, now);
    queueCheck->number = tick;
    FwdRequestToQManager(queueCheck);

    JxScopedLock lock(subprocessLock);
    for (auto it = retainedPids.begin(); it != retainedPids.end();) {
        int status = 0;
        pid_t result = waitpid(*it, &status, WNOHANG);
        if (result > 0 && result == cmdLogServerPid) {
            zmLog(kZmLogInfo, "periodic chk: exit noted - new cmdlogger, pid=%d", int(result));
            logCmdLogServerExit(int(result), status);
            cmdLogServerPid = 0;
        }
        if (result > 0 || (result < 0 && errno != EINTR))
            it = retainedPids.erase(it);
        else
            ++it;
    }
}

void VrdEventMaster::drainStateRecorder()
{
    if (stateRecorder == nullptr) return;
    unsigned long before = stateRecorder->StatementsRun();
    unsigned long last = stateRecorder->InboxLength();
    double lastProgress = ZmGetTimeValAsDoubleSecs(nullptr);
    while (last > 0) {
        usleep(10000);
        unsigned long now = stateRecorder->InboxLength();
        double t = ZmGetTimeValAsDoubleSecs(nullptr);
        if (now < last) lastProgress = t;
        last = now;
        if (t - lastProgress > kStateRecorderStallSecs) break;
    }
    zmLog(kZmLogNotice, "stateRecorder: %lu state updates run during shutdown",
          stateRecorder->StatementsRun() - before);
}

bool VrdEventMaster::joinWorkers()
{
    for (int pass = 0; pass < kWorkerJoinPasses; ++pass) {
        int live = 0;
        for (VrdHandler* handler : VrdHandler::s_AllHandlers)
            live += handler->LiveThreadCount();
        if (live == 0) {
            for (VrdHandler* handler : VrdHandler::s_AllHandlers) handler->ReapThreads();
            return true;
        }
        usleep(kWorkerJoinPause);
    }
    for (VrdHandler* handler : VrdHandler::s_AllHandlers) {
        if (handler->LiveThreadCount() > 0)
            zmLog(kZmLogSevere, "shutdown: %d worker(s) of %s did not end",
                  handler->LiveThreadCount(), handler->Name().c_str());
    }
    return false;
}

void VrdEventMaster::closeSessions()
{
    for (ZmDatabase** slot : {&dbDispatcher, &dbBlademetrics, &dbLoader, &dbArchiver,
                              &dbProgress, &dbAnnotator}) {
        delete *slot;
        *slot = nullptr;
    }
    for (ZmDatabase*& session : spoolerSessions) {
        delete session;
        session = nullptr;
    }
    for (ZmDatabase*& session : dashboardSessions) {
        delete session;
        session = nullptr;
    }
}

void VrdEventMaster::cleanUpEngine()
{
    drainStateRecorder();
    // Workers stop before what is still queued: that much is left unhandled.
    for (VrdHandler* handler : VrdHandler::s_AllHandlers) {
        unsigned long left = handler->InboxLength();
        if (left > 0)
            zmLog(kZmLogNotice, "shutdown: %lu queued requests of %s left unhandled", left,
                  handler->Name().c_str());
    }
    VrdHandler::ClearThreads();
    const bool joined = joinWorkers();
    zmLog(kZmLogInfo, "shutdown: workers stopped");

    if (cmdLogServerPid != 0) {
        ZmTerminateProcess(cmdLogServerPid);
        zmLog(kZmLogInfo, "shutdown: cmd-log server pid=%d terminated", cmdLogServerPid);
        cmdLogServerPid = 0;
    }

    // A worker that never ended may still use its session: leave them all to the exit.
    if (!joined) return;
    // No worker touches the mailboxes any more: the held long polls end with their
    // connections.
    if (monitor != nullptr)
        zmLog(kZmLogInfo, "shutdown: %zu mailboxes closed", monitor->CloseMailboxes());
    closeSessions();
    zmLog(kZmLogInfo, "shutdown: database sessions closed");
    if (dbBootstrap != nullptr || dbServerStarted) {
        delete dbBootstrap;
        dbBootstrap = nullptr;
        ZmDatabase::ServerStop();
        zmLog(kZmLogInfo, "shutdown: database server stop done");
        dbServerStarted = false;
    }
}
