// The engine's unit of work: one client exchange, or one piece of work that one handler hands
// another, with every form of reply.
//
// A request is made by the acceptor (from a connection) or by any handler (internally, from a
// URL path and query text or from a type alone). It is never shared: it travels from inbox to
// inbox, each hand-over passing ownership, and whoever holds it last replies (when it has a
// connection) and deletes it. Its members are not locked; only the thread that holds the
// request touches it. The serial counter is the one engine-wide value, and it is atomic.
//
// Calls out: the engine's option getters (which take the options lock) at construction and
// parsing, the users registry (its own locks) for credentials, the log (last lock). No lock is
// held by the request itself while it calls them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ZmHttp.h"
#include "foundation/ZmLog.h"
#include "users/ZmUserInfo.h"

class VrdCmd;
class VrdCmdSnapshot;
class VrdEventMaster;
class VrdHandler;
class VrdOptions;
class VrdSvckeyMatcher;
struct VrdRefusalView;
class VrdUsers;
class ZmDatabase;

// The request map: parameters and the pseudo-keys of the HTTP layer, ordered bytewise;
// found by any text without building a key.
using ZmRequestMap = ZmHttpParamMap;

// Bits of VrdRequest::flags.
enum : uint8_t {
    kVrdReqRemapped = 0x01,         // the site URL map rewrote the path
    kVrdReqProfileResolved = 0x02,  // the blade's profile and UDI are known
    kVrdReqDispatching = 0x04,      // the request dispatched a command
    kVrdReqHoldReleased = 0x08,     // released by a holding check
    kVrdReqPlainTrace = 0x10,       // on a tracer: its trace page is plain text
    kVrdReqAfterStateSQL = 0x20,    // queued behind its state SQL: the state recorder passes it on
    kVrdReqJobQueueHalf = 0x40,     // a command validation's half made by the queue editor
    kVrdReqNumberIsJobId = 0x80,    // number holds a job id
};

// Bits of VrdRequest::moreFlags.
enum : uint8_t {
    kVrdReqProbeOnly = 0x01,  // the blade only probes for work
    kVrdReqQuiet = 0x02,      // writes no trace lines to the log
};

// What stands in for a credential in every logged or traced copy of a request or reply.
inline constexpr std::string_view kVrdCredentialMask = "********";

class VrdRequest {
public:
    // The request kinds; the shippers choose their work by it, socket and internal requests
    // (the first two) by their "q" parameter.
    enum VrdRequestType : int32_t {
        VrdReqHttp,
        VrdReqIpc,
        VrdReqWebFile,
        VrdReqReply,
        VrdReqEngineLog,
        VrdReqJobRetire,
        VrdReqHoldCmd,
        VrdReqRetryCmds,
        VrdReqJobList,
        VrdReqJobTree,
        VrdReqTaskDetails,
        VrdReqJobPackage,
        VrdReqIpReflect,
        VrdReqDispatchRefusal,
        VrdReqLoadJobs,
        VrdReqLogReopen,
        VrdReqNimbyProxy,
        VrdReqMailboxReply,
        VrdReqWakeUDI,
        VrdReqJobSweep,
        VrdReqCmdValidate,
        VrdReqBladeList,
        VrdReqBladeDetails,
        VrdReqMenuExec,
        VrdReqStateRecord,
        VrdReqTraceMatch,
        VrdReqTraceNext,
        VrdReqTraceHttp,
        VrdReqLogin,
    };

    // A client request on `sock` from `peerAddr` (IPv4, network order); made now.
    VrdRequest(int sock, uint32_t peerAddr, VrdEventMaster* engine);
    // An internal request (VrdReqIpc) whose map is parsed from `path` and `query` (null or
    // empty for none) like a URL; the path may carry its own "&" or "?" items. A time below
    // 1.0 means now; `engine` may be null.
    VrdRequest(const char* path, const char* query, double time, VrdEventMaster* engine);
    // An internal request of `type`, with a snapshot of `cmd` when one is given.
    VrdRequest(VrdRequestType type, VrdCmd* cmd, VrdEventMaster* engine, double time);
    // Delivers an attached trace, closes the socket and frees what the request owns.
    ~VrdRequest();
    VrdRequest(const VrdRequest&) = delete;
    VrdRequest& operator=(const VrdRequest&) = delete;

    // The memory comes from VrdRequestPool; each request is still constructed in full.
    static void* operator new(size_t bytes);
    static void operator delete(void* block, size_t bytes) noexcept;

    // ---- life ----

    // Ends the request's current use: delivers and frees an attached trace; frees the
    // command snapshot unless keep; closes the socket unless reuse; with clearText empties
    // the trace text and, unless keep, the map, the payload and the user record too.
    void ClearRequest(bool reuse, bool keep, bool clearText);
    // Unless keep, ends the current use (ClearRequest(false, true, true)); then merges the
    // "k=v&..." items of `query` into the map, replacing parameters of the same name.
    void ModifyRequest(const char* query, bool keep);
    void ModifyRequest(std::string& query, bool keep);

    // ---- intake (the main loop and the "usher") ----

    // Whether the request text holds a whole HTTP request.
    bool IsComplete();
    // When the request has grown past the HTTP layer's size cap, answers 413 and returns
    // true; the caller then deletes the request.
    bool ReplyIfTooLarge();
    // Parses the request text into the map; false after replying 400.
    bool ParseRequest();
    // Binds the caller's session and user record; false after replying 424 (a stale or
    // foreign session id under "/Zembrel/").
    bool LocateCredentials();

    // ---- parameters and peer ----

    // Copies a parameter into `copy` (when given) and returns its characters, or null.
    const char* DictFind(const char* key, std::string* copy);
    // A parameter's characters, or `def` when absent.
    const char* DictFind(const char* key, const char* def) const;
    bool AcceptsGZip() const;
    // The user record's login when there is a record with a non-empty login, else null.
    const char* GetLogin() const;
    // The peer's name: the "hnm" parameter (control bytes escaped as in the log) or the
    // dotted quad when none better is known.
    const std::string& GetPeerName();
    // The peer as audit lines name it: the socket's dotted quad, then " (claims NAME)" when
    // the client gave another name; safe for the log.
    std::string GetAuditPeer();
    void SetPeerInfo(const char* name, const char* addrText, int port);
    // The "_URL_" parameter as logs and status show it: credentials masked, control bytes
    // escaped; empty when absent.
    std::string GetMaskedURL() const;
    // A copy of `text` whose "Cookie:", "Set-Cookie:", "Authorization:" and
    // "X-Zembrel-Supersede:" header values and "c" and "zsid" parameter values are replaced
    // by kVrdCredentialMask. Parameter names are compared as the request parser decodes them,
    // so an encoded name is masked too.
    static std::string MaskCredentials(std::string_view text);

    // Snapshots `cmd` onto the request. With count > 0 marks the request as dispatching and
    // returns 0.0; otherwise reads the blade's resource figures from the map and returns the
    // snapshot's elapsed seconds.
    double SnapshotCmd(VrdCmd* cmd, int count);
    // The two halves of SnapshotCmd(cmd, 0), for a caller that needs the figures before the
    // command has its new state: reads the resource figures into the snapshot (made when
    // missing) and returns its elapsed seconds; copies `cmd` into the snapshot (the
    // figures left as they are).
    double ReadCmdFigures();
    void RefreshCmdSnapshot(VrdCmd* cmd);

    // ---- replies ----

    // Sends one HTTP reply on the socket (code 10: the body is a whole HTTP message). 0 on
    // success, else the send error with its text in *errText when given (else logged); 22
    // when the request has no socket or the body is null. On a hand-off thread (below) a
    // reply the socket does not take at once goes to "generalReply" with the socket, and 0
    // is returned.
    int Reply(const char* body, size_t length, ZmHttpCode code, std::string* errText = nullptr);
    // Marks the calling thread as one that must never wait for a client (the intake loop,
    // the "usher"): its replies are sent without blocking, and what is left of one is queued
    // on `shipper` ("generalReply", whose worker sends it under the send deadline) with the
    // socket. Null ends it; while it is null a reply is sent on the thread.
    static void SetThreadReplyHandOff(VrdHandler* shipper);
    // A handler's standard answer. False for codes 2 and 3 (the caller keeps the request),
    // else true (the caller deletes it).
    bool ReplyDisposition(const char* text, ZmHttpCode code, ZmLogLevel level);
    // Sends the payload as a mailbox (long-poll) reply.
    int ReplyMbox();
    // Sends `body` gzip-compressed. 0 when sent; -1 when compression failed (nothing sent,
    // the caller may reply uncompressed); 22 without a socket; else the send error.
    int ReplyUsingGZIP(const std::string& body, ZmHttpCode code);
    // Adds a "Set-Cookie:" line; days 0 gives no expiry, negative days one in the past.
    void SetReplyCookie(const char* name, const char* value, int days);
    // Turns the request into a mailbox reply carrying `text` and queues it on
    // "generalReply"; false (nothing done) without a request or an engine.
    static bool FwdMBoxToShipper(VrdRequest* request, const char* text);

    // ---- tracing ----

    // Attaches `tracer` (owned from now on; may be null) and starts the trace page.
    void StartTracer(VrdRequest* tracer);
    // Adds a time-stamped line of the non-null parts to an attached trace and logs the parts
    // at "TRACE". -1 when the request is quiet, else the log call's result.
    int TracerLog(const char* part1, const char* part2 = nullptr, const char* part3 = nullptr);
    // Adds `text` (already masked) as a block to an HTTP trace and logs it as a received
    // request (no peer) or a sent reply, at "DEBUG" when raised, else at "TRACE".
    void TracerBlock(const char* text, const char* peer, bool raised);
    // Whether trace lines would be seen: a tracer is attached and the log admits "TRACE" or
    // the tracer traces HTTP.
    bool IsTraced() const;

    // ---- URL remap and dashboard files (the "usher" thread; ReplyHttpFile on any) ----

    // Turns the parsed path into the one the router works on: "/Zembrel/..." loses the
    // prefix, everything else goes through ApplyUrlRemap under the engine's options lock.
    // True when the request has been answered (a redirect); the caller deletes it.
    bool RemapRequest(VrdOptions* options);
    // Rewrites `path` for the site URL map, "/config/" fetches and the dashboard directory.
    // True only for exactly "/zembrel", which the caller redirects. The caller holds the
    // engine's options lock (it is not recursive); `request` may be null.
    static bool ApplyUrlRemap(std::string& path, VrdOptions* options, VrdRequest* request);
    // Answers 301 to the request's own URL with a "/" added before any query.
    void sendDirectoryRedirect();
    // Whether the path begins with `prefix` followed by the end or a non-alphanumeric.
    bool MatchesHandler(const char* prefix) const;
    // Sends the file at `path` (which may change to its ".gz" twin or a directory's
    // "index.html") as the reply; range > 0 the first range bytes, < 0 the last -range.
    // Returns the file's modification time after a send; 0 after a redirect, a 304, an
    // error reply or without a socket; the current time after the dashboard-functions
    // placeholder. Takes the engine's options lock briefly for the content-type map.
    long ReplyHttpFile(std::string& path, bool cacheable, bool siteFunctions, int range);

    // ---- list filter resolution (a "uiListReply" thread) ----

    // Builds in sql the whole listing statement for the dashboard's job ('J') or blade ('B')
    // list from the parameters "owner", "jid", "jidlist" (jobs), "filter", "trunc",
    // "archives" and "metadata" (jobs); db is the calling thread's session, used to quote
    // and to compile the caller's saved filter. Unusable parameters make the condition
    // false or the row limit NULL.
    void ResolveListFilter(char kind, std::string& sql, ZmDatabase* db);

    // ---- blade request helpers (the blade's own requests, on the thread holding them) ----

    // The blade's profile name ("pnm"), or "" when there is none. The first call with a
    // queue editor also fills the profile's UDI, provided keys and required-key offsets
    // (the caller holds the editor's job-set lock); a blade's own "udi" wins over the
    // profile's.
    const char* GetProfileInfo(class VrdQueueEditor* editor);
    // The blade's UDI: its "udi" parameter, read once, else what the profile gave (0).
    float GetUDI();
    // The matched-keys text of `expression` against this blade; empty when it does not
    // match, the reason then in the payload after two blanks with reply code 404.
    std::string& TestCmdExprForMatch(std::string& expression);
    // The blade's "_ZembrelBlade_" stamp when its "blade.config" is current (a stamp
    // beginning with "*" always is); null when out of date, the request then carrying
    // "blade profile out of date: " and the peer name with reply code 41201. Without an
    // editor the engine's queue editor is used under its job-set lock.
    const char* ValidateBladeConfig(class VrdQueueEditor* editor);
    // The payload becomes `reply` (a whole HTTP message, reply code 10) with its first
    // "AAA.AAA.AAA.AAA" replaced by the peer address padded to 15 characters; -1 when
    // there is no placeholder (the plain copy stays), else 0.
    int SetTmpPayloadSubstSTUN(const std::string& reply);
    // Writes "address:port" (the port from "lp", 9005 when missing or not positive, read
    // once) into `buffer`, which holds at least 32 bytes, and returns it.
    const char* FmtWakeHostInfo(char* buffer);
    // Logs the exit line of the command whose snapshot the request carries.
    void LogLastCmdExitStatus();

    // ---- caller identity ----

    // 200 when `mode` shares a bit with the caller's access bits (1 for a guest), else 403
    // with the JSON refusal naming `what` in *text when given.
    int CheckAccessAtLevel(ZmUrlAccessMode mode, const char* what, std::string* text) const;
    // True when the peer is anywhere on the loopback net (127.x.x.x): before the crews are
    // loaded, a reload asked from the engine's own host is let through.
    bool FromLoopbackNet() const;
    // The login when the session was opened with a checked password, else null.
    const char* GetLoginWithPasswordFromSession() const;
    // Binds the request to the record of `login`, or to none when there is no such user.
    void SetRequester(const char* login);
    // Makes a fresh login challenge, records it for the caller's address and appends it.
    void AppendChallengeStr(std::string& text);

    // ---- members ----
    VrdRequestType type;
    uint64_t serialNumber = 0;
    int sock = -1;                    // -1 for an internal request and once closed
    uint32_t peerAddr = 0;            // IPv4, network order; 0 when unknown
    std::string peerAddrText;         // the same as a dotted quad
    std::string peerName;             // filled on first need by GetPeerName
    std::string requestText;          // the raw bytes read from the socket
    ZmRequestMap requestMap;
    const std::string* path = nullptr;         // the value of "0" in the map, once parsed
    ZmUserInfo* user = nullptr;                // owned by the users registry; null: a guest
    std::string sessionId;                     // the caller's verified session id
    int peerPort = 0;
    const std::string* profileName = nullptr;  // the "pnm" value, once resolved
    std::string providedKeys;
    std::vector<int> requiredKeyOffsets;
    float udi = 0.0f;
    uint8_t flags = 0;      // kVrdReq... bits above
    uint8_t moreFlags = 0;  // kVrdReqProbeOnly, kVrdReqQuiet
    VrdEventMaster* engine = nullptr;
    double creationTime = 0.0;   // seconds
    double handlingTime = 0.0;   // when the current handler's worker took the request
    uint32_t httpDebug = 0;      // the engine's "--httpdebug" at construction
    uint64_t headerLength = 0;   // where the body begins
    uint64_t expectedLength = 0; // header plus Content-Length
    uint64_t headerSearched = 0; // how far the end of the header block has been looked for
    std::string replyHeaderLines;    // "Set-Cookie:" lines, or a 301/303 Location
    std::string allowedOrigin;       // the CORS origin sent back
    std::unique_ptr<VrdCmdSnapshot> cmdSnapshot;
    std::unique_ptr<VrdSvckeyMatcher> svckeyMatcher;
    std::unique_ptr<VrdRefusalView> refusalView;  // its dispatch pass's use of the refusal memo
    std::string payload;
    int64_t number = 0;          // reply code, job id or tick, by type
    // The ZmLogLevel of a failed prepared reply; on a probe-only blade request the backlog
    // count of the job tests instead.
    int dispositionLevel = kZmLogDebug;
    std::unique_ptr<VrdRequest> tracer;
    std::unique_ptr<VrdRequest> parkedTracer;  // a tracer set aside
    std::string traceText;
    std::string activityLines;
    std::string activityUser;
    std::string pendingActivityLines;
    int64_t inboxBacklog = -1;     // requests waiting when the current handler took it
    int64_t assignerBacklog = -1;

    // Alone on its cache line: every thread that makes a request bumps it, and a neighbour
    // read by other threads (the request pool's list, when they free requests) would move
    // the line between cores with each bump.
    struct alignas(64) SerialCounter {
        std::atomic<uint64_t> value{0};
        uint64_t fetch_add(uint64_t n) { return value.fetch_add(n); }
        uint64_t load() const { return value.load(); }
    };
    static SerialCounter s_serialCount;

private:
    // The engine services the request reads (engine may be null: no engine, no service).
    static uint32_t engineHttpDebug(VrdEventMaster* engine);
    static std::string engineAllowedOrigin(VrdEventMaster* engine);
    static VrdUsers* engineUsers(VrdEventMaster* engine);
    // Queues at the back of "generalReply"; false when the engine cannot take it.
    static bool engineFwdToShipper(VrdEventMaster* engine, VrdRequest* request);
    // Sends what the socket takes without waiting; the rest goes to `shipper` as a whole
    // HTTP message with the socket.
    int sendOrHandOff(const std::string& message, VrdHandler* shipper, std::string* errText);

    void initReq();
    void tracerTimestamp();
    // Delivers the trace page to the tracer and frees it.
    void finishTrace();
    void freeSnapshot();
    void freeSvckeyMatcher();
    void closeSocket();
};
