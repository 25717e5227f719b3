// The shipper's request switch on requests whose connections are socket pairs, the state
// recorder on a real PostgreSQL with our schema, the pairing map at destruction, and
// address reflection through a real engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"
#include "queue/VrdShipper.h"
#include "support/ArrivalLog.h"
#include "support/BareEngine.h"
#include "support/EngineProcess.h"
#include "support/PgFixture.h"
#include "support/ScratchDir.h"
#include "dispatch/VrdBladeCatalog.h"

// Gives the bare engine the two destinations the switch forwards to.
class VrdEventMasterTestPeer {
public:
    static void SetQManager(VrdEventMaster* engine, VrdQueueEditor* editor)
    {
        engine->qmanager = editor;
    }
    static void SetBladeTrack(VrdEventMaster* engine, VrdBladeCatalog* catalog)
    {
        engine->bladeTrack = catalog;
    }
};

// Puts a request in the pairing map, where the command validation would keep it.
class VrdShipperTestPeer {
public:
    static void Pair(VrdShipper& shipper, int tick, VrdRequest* request)
    {
        JxScopedLock hold(shipper.pairingLock);
        shipper.pairingMap[tick] = request;
    }
};

namespace {

using zmtest::PgServer;

// What a forwarding destination was given: "path q=.. ldtype=.. jid=.. sock=open|closed".
class Arrivals : public zmtest::ArrivalLog {
public:
    void Add(VrdRequest* request)
    {
        std::string seen = request->path != nullptr ? *request->path : std::string("-");
        for (const char* key : {"q", "ldtype", "jid"}) {
            const char* value = request->DictFind(key, static_cast<const char*>(nullptr));
            if (value != nullptr) seen += std::string(" ") + key + "=" + value;
        }
        seen += request->sock >= 0 ? " sock=open" : " sock=closed";
        delete request;
        Push(seen);
    }

};

class ArrivingEditor : public VrdQueueEditor {
public:
    ArrivingEditor() : VrdQueueEditor("qmanager", nullptr, nullptr, nullptr, nullptr, nullptr) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { got.Add(request); }
    Arrivals got;
};

class ArrivingCatalog : public VrdBladeCatalog {
public:
    ArrivingCatalog() : VrdBladeCatalog("bladeTrack", nullptr, nullptr) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { got.Add(request); }
    Arrivals got;
};

// Handlers stay listed (and their workers alive) for the life of the program.
ArrivingEditor& editor()
{
    static ArrivingEditor* e = new ArrivingEditor();
    return *e;
}

ArrivingCatalog& catalog()
{
    static ArrivingCatalog* c = new ArrivingCatalog();
    return *c;
}

VrdEventMaster* wiredEngine()
{
    VrdEventMaster* engine = zmtest::BareEngine::Shared().engine();
    VrdEventMasterTestPeer::SetQManager(engine, &editor());
    VrdEventMasterTestPeer::SetBladeTrack(engine, &catalog());
    return engine;
}

// A client request on one end of a socket pair; the test reads the other end.
struct PairedRequest {
    PairedRequest(VrdEventMaster* engine, uint32_t peer)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        peerFd = fds[1];
        fcntl(peerFd, F_SETFL, O_NONBLOCK);
        request = new VrdRequest(fds[0], peer, engine);
    }
    ~PairedRequest()
    {
        if (peerFd >= 0) close(peerFd);
    }
    // The bytes written so far; closed is set when the request's end is shut (the request
    // was deleted or handed on without its connection).
    std::string Read(bool* closed)
    {
        std::string got;
        char buf[4096];
        *closed = false;
        for (;;) {
            ssize_t n = read(peerFd, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, size_t(n));
                continue;
            }
            *closed = n == 0;
            return got;
        }
    }

    VrdRequest* request = nullptr;
    int peerFd = -1;
};

struct SwitchCase {
    const char* name;
    VrdRequest::VrdRequestType type;
    const char* path;  // null: none
    const char* q;     // null: none
    int64_t code;      // the request's reply code
    const char* payload;
    uint32_t peer;      // network order
    const char* reply;  // expected in the bytes sent; "": nothing sent; null: not checked
    bool kept;          // neither answered nor deleted: the request is still the caller's
    const char* registry;  // what the blade registry got; null: nothing
};

const uint32_t kLoopback = htonl(0x7f000001);

TEST(VrdShipper, RequestSwitch)
{
    VrdEventMaster* engine = wiredEngine();
    VrdShipper shipper("generalReply", engine, 0, false, nullptr);
    HandlerThreadData thread(&shipper, nullptr, 0);
    using R = VrdRequest;
    const SwitchCase cases[] = {
        {"reply code 0 sends the payload as JSON", R::VrdReqReply, nullptr, nullptr, 0,
         "{\"rc\": 0, \"msg\": \"done\"}\n", kLoopback,
         "Content-Type: application/json", false, nullptr},
        {"reply code 2 is held elsewhere", R::VrdReqReply, nullptr, nullptr, 2, "x", kLoopback,
         "", true, nullptr},
        {"reply code 3 is held elsewhere", R::VrdReqReply, nullptr, nullptr, 3, "x", kLoopback,
         "", true, nullptr},
        {"another reply code is the request's disposition", R::VrdReqReply, nullptr, nullptr,
         404, "no such job", kLoopback, "no such job", false, nullptr},
        {"a refusal with code 0 is deleted without a reply", R::VrdReqDispatchRefusal, nullptr,
         nullptr, 0, "", kLoopback, "", false, nullptr},
        {"the address reflection answers the caller's address", R::VrdReqIpReflect,
         "/ipreflect", nullptr, 0, "", htonl(0x0a010203),
         "\r\n\r\n{ \"rc\": 0, \"addr\": \"10.1.2.3\" }\n\r\n", false, nullptr},
        {"\"/note\" goes to the note action even with q=nextcmd", R::VrdReqHttp, "/note",
         "nextcmd", 0, "", kLoopback, "\"no database connection\"", false, nullptr},
        {"nextcmd with code 0 ends at the blade registry", R::VrdReqHttp, "/task", "nextcmd", 0,
         "", kLoopback, nullptr, false, "/task q=nextcmd sock=closed"},
        {"nextcmd refused by the assigner ends at the blade registry", R::VrdReqHttp, "/task",
         "nextcmd", 404, "", kLoopback, nullptr, false, "/task q=nextcmd sock=closed"},
        {"exitcode is acknowledged, then ends at the blade registry", R::VrdReqHttp, "/task",
         "exitcode", 0, "", kLoopback, nullptr, false, "/task q=exitcode sock=closed"},
        {"no q: a dashboard file, outside the dashboard refused", R::VrdReqHttp, "/etc/passwd",
         nullptr, 0, "", kLoopback, "\"file path outside website area\"", false,
         nullptr},
        {"another q: a dashboard file, outside the dashboard refused", R::VrdReqIpc,
         "/etc/passwd", "nextcmdx", 0, "", kLoopback,
         "\"file path outside website area\"", false, nullptr},
        {"the engine log goes to its reply", R::VrdReqEngineLog, "/monitor", nullptr, 0, "",
         kLoopback, "(no log available, engine is not logging with --log=filename)", false,
         nullptr},
    };
    for (const SwitchCase& k : cases) {
        SCOPED_TRACE(k.name);
        PairedRequest paired(engine, k.peer);
        ASSERT_NE(paired.request, nullptr);
        VrdRequest* request = paired.request;
        request->type = k.type;
        request->number = k.code;
        request->payload = k.payload;
        if (k.path != nullptr) {
            request->requestMap["0"] = k.path;
            request->path = &request->requestMap["0"];
        }
        if (k.q != nullptr) request->requestMap["q"] = k.q;

        shipper.HandleRequest(request, &thread);

        bool closed = false;
        const std::string sent = paired.Read(&closed);
        if (k.reply != nullptr && *k.reply == '\0') {
            EXPECT_EQ(sent, "");
        } else if (k.reply != nullptr) {
            EXPECT_NE(sent.find(k.reply), std::string::npos) << sent;
        }
        EXPECT_EQ(closed, !k.kept);
        if (!closed) delete request;
        const std::vector<std::string> arrived = catalog().got.Take(catalog());
        EXPECT_EQ(arrived, k.registry != nullptr ? std::vector<std::string>{k.registry}
                                                 : std::vector<std::string>{});
    }
    EXPECT_TRUE(editor().got.Take(editor()).empty());
}

// The requests still waiting for their partner go with the shipper.
TEST(VrdShipper, DestructionFreesThePairingMap)
{
    std::vector<std::unique_ptr<PairedRequest>> waiting;
    auto shipper = std::make_unique<VrdShipper>("asyncAction", nullptr, 0, false, nullptr);
    for (int tick = 1; tick <= 2; ++tick) {
        waiting.push_back(std::make_unique<PairedRequest>(nullptr, kLoopback));
        ASSERT_NE(waiting.back()->request, nullptr);
        VrdShipperTestPeer::Pair(*shipper, tick, waiting.back()->request);
    }
    bool closed = false;
    EXPECT_EQ(waiting[0]->Read(&closed), "");
    EXPECT_FALSE(closed) << "kept while the shipper lives";
    shipper.reset();
    for (auto& w : waiting) {
        EXPECT_EQ(w->Read(&closed), "");
        EXPECT_TRUE(closed) << "freed with the shipper";
    }
}

// The real engine answers "/Zembrel/ipreflect" with the caller's address. It runs before the
// PostgreSQL fixture, which gives up root for the rest of the program.
TEST(VrdShipper, AddressReflectionThroughTheEngine)
{
    zmtest::EngineProcess engine;
    ASSERT_TRUE(engine.Start()) << engine.Log();
    std::string body;
    EXPECT_EQ(engine.Get("/Zembrel/ipreflect", &body), 200);
    // The reply layer ends every JSON body with CRLF.
    EXPECT_EQ(body, "{ \"rc\": 0, \"addr\": \"127.0.0.1\" }\n\r\n");
    EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
}

// Sends the log to a scratch file at INFO, database statements included, for the life of
// the object.
class LogCapture {
public:
    LogCapture() : path(dir.file("engine.log"))
    {
        zmLogSetLogFile(path.c_str());
        setenv("ZM_FORCE_LOG_FLUSH", "1", 1);
        zmLogSetLogLevel(kZmLogInfo);
        savedDbLevel = ZmDatabase::s_dbLogLvl.load();
        ZmDatabase::s_dbLogLvl = kZmLogNotice;
    }
    ~LogCapture()
    {
        ZmDatabase::s_dbLogLvl = savedDbLevel;
        setenv("ZM_FORCE_LOG_FLUSH", "0", 1);
        zmLogSetLogLevel(kZmLogNotice);
        zmLogSetLogFile("stderr");
    }
    std::string Text() const { return zmtest::ScratchDir::read(path); }

private:
    zmtest::ScratchDir dir{"zmshipper"};
    std::string path;
    int savedDbLevel = 0;
};

std::string psql(const std::string& sql)
{
    std::string out;
    EXPECT_EQ(PgServer::Shared().Psql(sql, out), 0) << sql << "\n" << out;
    return out;
}

struct StateCase {
    const char* name;
    const char* setup;  // run first as the superuser
    unsigned long long jid;
    const char* sql;
    const char* label;     // the statement runs under it
    const char* notice;    // logged; null: no "restart/restore failed" line
    const char* reload;    // the queue editor's request; null: none
    const char* check;     // a query that shows the statement's effect
    const char* effect;    // its output
};

TEST(VrdShipper, StateRecorderOnTheSchema)
{
    PgServer& server = PgServer::Shared();
    ASSERT_TRUE(server.ok()) << server.error();
    server.UseForSessions();
    ZmDatabase dispatcher;
    ASSERT_EQ(dispatcher.Connect("dispatcher"), 0) << dispatcher.LastError().text;
    VrdEventMaster* engine = wiredEngine();
    VrdShipper shipper("stateRecorder", engine, 0, false, &dispatcher);
    HandlerThreadData thread(&shipper, nullptr, 0);

    const StateCase cases[] = {
        {"a restored job 7 is reloaded", "INSERT INTO job_archive (jid, owner) VALUES (7, 'ann')",
         7, "SELECT ZembrelJobUndelete(7)", "DBUpdate(jrestart,dispatcher)", nullptr,
         "/queue q=load ldtype=R jid=7 sock=closed",
         "SELECT 'n=' || count(*) FROM ONLY job WHERE jid = 7", "n=1"},
        {"a failed restart of job 9 is logged, nothing reloaded", "", 9,
         "SELECT ZembrelJobRestart(9)", "DBUpdate(jrestart,dispatcher)",
         "NOTICE job 9 restart/restore failed", nullptr,
         "SELECT 'n=' || count(*) FROM job WHERE jid = 9", "n=0"},
        {"without a job id: the state label, nothing reloaded",
         "INSERT INTO job (jid, owner, elapsedsecs) VALUES (71, 'ann', 5)", 0,
         "SELECT ZembrelJobRestart(71); SELECT ZembrelJobRestart(71)",
         "DBUpdate(jStateRecorder,dispatcher)", nullptr, nullptr,
         "SELECT 'e=' || elapsedsecs FROM ONLY job WHERE jid = 71", "e=0"},
    };
    for (const StateCase& k : cases) {
        SCOPED_TRACE(k.name);
        if (*k.setup != '\0') psql(k.setup);
        LogCapture log;
        VrdRequest* request = new VrdRequest(VrdRequest::VrdReqStateRecord, nullptr, engine, 0);
        request->payload = k.sql;
        if (k.jid != 0) {
            request->number = int64_t(k.jid);
            request->flags |= kVrdReqNumberIsJobId;
        }
        const unsigned long before = shipper.StatementsRun();
        shipper.HandleRequest(request, &thread);
        EXPECT_EQ(shipper.StatementsRun(), before + 1);

        const std::string text = log.Text();
        EXPECT_NE(text.find(std::string(k.label) + " " + k.sql), std::string::npos) << text;
        EXPECT_EQ(text.find("restart/restore failed") != std::string::npos, k.notice != nullptr)
            << text;
        if (k.notice != nullptr) {
            EXPECT_NE(text.find(k.notice), std::string::npos) << text;
        }
        EXPECT_EQ(editor().got.Take(editor()),
                  k.reload != nullptr ? std::vector<std::string>{k.reload}
                                      : std::vector<std::string>{});
        const std::string out = psql(k.check);
        EXPECT_NE(out.find(k.effect), std::string::npos) << out;
    }
}

}  // namespace
