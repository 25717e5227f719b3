// A queue editor in the test process on the real schema: the shared PostgreSQL server's
// "loader", "dispatcher" and "annotator" sessions, a bare engine whose monitor and
// "generalReply" shipper keep what reaches them, and a users registry with the logins
// "ann" and "bob", the wrangler "wren" and the administrator "ada". Requests are made as
// one of them, internally or as a client on a socket pair whose far end the test reads.
//
// One rig per test program, made on first use and never torn down (like the shared
// engine). Used from the test thread only; the keepers' workers only record.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "queue/VrdQueueEditor.h"
#include "queue/VrdShipper.h"
#include "support/ArrivalLog.h"
#include "support/BareEngine.h"
#include "support/ConfigText.h"
#include "support/PgFixture.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"
#include "users/MonLister.h"

// Hands the bare engine the rig's monitor, shipper, annotator session and users.
class VrdEventMasterTestPeer {
public:
    static void Wire(VrdEventMaster* engine, MonLister* monitor, VrdShipper* general,
                     ZmDatabase* annotator, std::unique_ptr<VrdUsers> users)
    {
        engine->monitor = monitor;
        engine->generalReply = general;
        engine->dbAnnotator = annotator;
        engine->users = std::move(users);
    }
};

namespace zmtest {

// One line per request: its "_URL_" (with urls) or its path and " q=" its "q"; then " | "
// and its payload and activity lines when it has any, then " @" and the activity user when
// set.
class RigArrivals : public ArrivalLog {
public:
    explicit RigArrivals(bool urls) : urls_(urls) {}
    void Add(VrdRequest* request)
    {
        const std::string path = request->path != nullptr ? *request->path : std::string("-");
        std::string seen = urls_ && path != "/marker"
                               ? std::string(request->DictFind("_URL_", "-"))
                               : path + " q=" + request->DictFind("q", "-");
        if (!request->payload.empty() || !request->activityLines.empty())
            seen += " | " + request->payload + request->activityLines;
        if (!request->activityUser.empty()) seen += " @" + request->activityUser;
        delete request;
        Push(seen);
    }

private:
    bool urls_;
};

class RigMonitor : public MonLister {
public:
    RigMonitor() : MonLister("monitor", nullptr, nullptr) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { got.Add(request); }
    RigArrivals got{false};
};

class RigShipper : public VrdShipper {
public:
    RigShipper() : VrdShipper("generalReply", nullptr, 1, false, nullptr) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { got.Add(request); }
    RigArrivals got{true};
};

class EditorRig {
public:
    static EditorRig& Get()
    {
        static EditorRig* rig = new EditorRig;
        return *rig;
    }

    bool ok() const { return editor != nullptr; }

    // An internal request of the login (null: none).
    VrdRequest* Internal(const char* path, const std::string& query, const char* login)
    {
        auto* request = new VrdRequest(path, query.c_str(), 0.0, engine);
        bind(request, login);
        return request;
    }
    // A client request of the login on a socket pair; Answer reads what it was sent.
    VrdRequest* Client(const char* path, const std::string& query, const char* login)
    {
        VrdRequest* request = Internal(path, query, login);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return request;
        request->sock = fds[0];
        if (peer_ >= 0) close(peer_);
        peer_ = fds[1];
        fcntl(peer_, F_SETFL, O_NONBLOCK);
        return request;
    }
    // The body of the last client request's reply (empty when none came); status receives
    // its HTTP status (0 when none came).
    std::string Answer(int* status = nullptr)
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; peer_ >= 0 && (n = read(peer_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, size_t(n));
        if (status != nullptr)
            *status = text.rfind("HTTP/1.", 0) == 0 && text.size() > 12 ? atoi(text.c_str() + 9) : 0;
        const size_t body = text.find("\r\n\r\n");
        return body == std::string::npos ? text : text.substr(body + 4);
    }

    std::vector<std::string> Notes() { return general.got.Take(general); }
    std::vector<std::string> Monitor() { return monitor.got.Take(monitor); }

    // Runs sql on the engine database as its superuser; its output, or "psql failed: ...".
    std::string Psql(const std::string& sql)
    {
        std::string out;
        if (PgServer::Shared().Psql(sql, out) != 0) return "psql failed: " + out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    VrdEventMaster* engine = nullptr;
    ZmDatabase* loader = nullptr;
    ZmDatabase* dispatcher = nullptr;
    ZmDatabase* annotator = nullptr;
    RigMonitor monitor;
    RigShipper general;
    VrdQueueEditor* editor = nullptr;

private:
    EditorRig()
    {
        PgServer& server = PgServer::Shared();
        if (!server.ok()) return;
        server.UseForSessions();
        loader = connect("loader");
        dispatcher = connect("dispatcher");
        annotator = connect("annotator");
        auto users = std::make_unique<VrdUsers>(BareEngine::Shared().dir().path() + "/users/");
        std::string message;
        auto crews = ParseConfigDict(
            R"({"Crews": {"ValidLogins": ["ann", "bob", "wren", "ada"],
                          "Wranglers": ["wren"], "Administrators": ["ada"]}})",
            "crews.config");
        EXPECT_EQ(users->RebuildCrewDefs(crews.get(), message), 0) << message;
        for (const char* login : {"ann", "bob", "wren", "ada"})
            records_[login] =
                std::make_unique<ZmUserInfo>(login, users->validateUserForLogin(login, false));
        engine = BareEngine::Shared().engine();
        VrdEventMasterTestPeer::Wire(engine, &monitor, &general, annotator, std::move(users));
        editor = new VrdQueueEditor("qmanager", nullptr, nullptr, loader, dispatcher, engine);
    }

    static ZmDatabase* connect(const char* role)
    {
        auto* session = new ZmDatabase();
        EXPECT_EQ(session->Connect(role), 0) << role << ": " << session->LastError().text;
        return session;
    }

    void bind(VrdRequest* request, const char* login)
    {
        if (login == nullptr) return;
        auto it = records_.find(login);
        if (it != records_.end()) request->user = it->second.get();
    }

    std::map<std::string, std::unique_ptr<ZmUserInfo>> records_;
    int peer_ = -1;
};

}  // namespace zmtest
