// MonAntenna: the reader thread, the two datagram forms and the bound on the monitor's inbox.
#include "users/MonAntenna.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdHandler.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSystem.h"

namespace {

constexpr unsigned kAntennaStackMiB = 8;
constexpr int kPollTimeoutMs = 55000;
constexpr size_t kDatagramBuffer = 4096;  // one byte stays for the terminating zero
constexpr double kDropReportSeconds = 60.0;

constexpr char kObjectTag[] = "{\"ts-0.3\"";
constexpr size_t kObjectTagLength = sizeof kObjectTag - 1;
constexpr char kPlainTag[] = "tstate=";
constexpr size_t kPlainTagLength = sizeof kPlainTag - 1;

// The default of "MaxStatusBacklog", for an antenna without an engine.
const unsigned long kDefaultBound = static_cast<unsigned long>(VrdSettings{}.maxStatusBacklog);

void* antennaThreadEntry(void* argument)
{
    static_cast<MonAntenna*>(argument)->AntennaReadLoop();
    return nullptr;
}

// The status text as query text whose decoding gives the text back with the query parser's
// usual decoding: only "&" (which would start another parameter) and "?" (which an internal
// request's parser turns into "&") are hidden.
std::string asOneQueryValue(const char* text, size_t length)
{
    std::string out;
    out.reserve(length + 16);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '&')
            out += "%26";
        else if (text[i] == '?')
            out += "%3F";
        else
            out += text[i];
    }
    return out;
}

// Finds the owner and the status text of an object-form datagram (after its tag): the
// owner from two bytes after the first "[" to the next double quote, the status from two
// bytes after that quote to the next "]". False when a part is missing.
bool splitObjectForm(const char* afterTag, std::string& owner, const char** status,
                     size_t* statusLength)
{
    const char* open = strchr(afterTag, '[');
    if (open == nullptr || open[1] == '\0') return false;
    const char* ownerStart = open + 2;
    const char* quote = strchr(ownerStart, '"');
    if (quote == nullptr || quote[1] == '\0') return false;
    const char* statusStart = quote + 2;
    const char* close = strchr(statusStart, ']');
    if (close == nullptr) return false;
    owner.assign(ownerStart, quote);
    *status = statusStart;
    *statusLength = static_cast<size_t>(close - statusStart);
    return true;
}

}  // namespace

MonAntenna::MonAntenna(const char* name, int socket, VrdHandler* target, VrdEventMaster* engine)
    : name(name), socket(socket), target(target), engine(engine)
{
}

MonAntenna::~MonAntenna()
{
    socket.store(-1);
    if (thread) {
        if (stopPipe[1] >= 0) {
            ssize_t n = write(stopPipe[1], "x", 1);
            (void)n;  // a full pipe already holds a wake-up
        }
        JxThreadForget(thread.get());
        pthread_join(thread->thread, nullptr);
    }
    for (int fd : stopPipe)
        if (fd >= 0) close(fd);
}

void MonAntenna::startAntennaThread()
{
    if (socket.load() == -1 || thread) return;
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        zmLogLastError(kZmLogSevere, errno, "%s: stop pipe", name.c_str());
        stopPipe[0] = stopPipe[1] = -1;
    }
    thread = std::make_unique<JxThread>();
    if (JxThreadStart(thread.get(), antennaThreadEntry, this, kAntennaStackMiB) != 0)
        thread.reset();
}

void MonAntenna::AntennaReadLoop()
{
    zmLog(kZmLogDebug, "thread start: %s", name.c_str());
    for (int s = socket.load(); s != -1; s = socket.load()) {
        pollfd entries[2] = {{s, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        const int ready = poll(entries, stopPipe[0] >= 0 ? 2 : 1, kPollTimeoutMs);
        if (socket.load() == -1) break;
        if (ready >= 1 && (entries[0].revents & POLLIN) != 0) recvOneUDPmsg(s);
        reportDrops(ZmGetTimeValAsDoubleSecs(nullptr));
    }
}

void MonAntenna::recvOneUDPmsg(int sock)
{
    char buffer[kDatagramBuffer];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(sock, buffer, sizeof buffer - 1, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) return;
    buffer[n] = '\0';

    std::string owner;
    const char* status = nullptr;
    size_t statusLength = 0;
    if (strncmp(buffer, kObjectTag, kObjectTagLength) == 0) {
        if (!splitObjectForm(buffer + kObjectTagLength, owner, &status, &statusLength)) return;
    } else if (strncmp(buffer, kPlainTag, kPlainTagLength) == 0) {
        status = buffer + kPlainTagLength;
        statusLength = strlen(status);
    } else {
        return;
    }
    if (statusLength == 0) return;

    const unsigned long bound = inboxBound();
    lastBound = bound;
    if (target->InboxLength() >= bound) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    const std::string query = "q=bulletin&tstate=" + asOneQueryValue(status, statusLength);
    auto* request = new VrdRequest("/monitor", query.c_str(), 0.0, engine);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    request->peerAddr = from.sin_addr.s_addr;
    request->peerAddrText = dotted;
    request->activityUser = std::move(owner);
    target->QueueRequest(request, true);
}

unsigned long MonAntenna::inboxBound() const
{
    if (engine == nullptr) return kDefaultBound;
    return static_cast<unsigned long>(engine->GetMaxStatusBacklog());
}

void MonAntenna::reportDrops(double now)
{
    const uint64_t total = DroppedCount();
    if (total == droppedReported || now - lastReport < kDropReportSeconds) return;
    zmLog(kZmLogInfo, kDropReportFormat,
          static_cast<unsigned long long>(total - droppedReported),
          static_cast<unsigned long long>(total), lastBound);
    droppedReported = total;
    lastReport = now;
}
