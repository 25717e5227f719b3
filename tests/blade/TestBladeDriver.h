// Drives one TestBlade by hand, without sockets, for tests of its protocol side: the request
// it would send now, canned engine answers, and a dispatch of command 9.2.6 (jid, tid, cid,
// revision 1). Test thread only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "TestBlade.h"
#include "TestBladeHttp.h"

namespace testblade {

// A request the blade would send; none when nothing is due.
struct Sent {
    bool none = true;
    std::string method, path, body;
    std::map<std::string, std::string> query;

    std::string Q(const std::string& key) const
    {
        auto it = query.find(key);
        return it == query.end() ? "(absent)" : it->second;
    }
};

inline Sent Next(TestBlade& blade, Channel channel, double now)
{
    Sent sent;
    std::optional<Outgoing> out = blade.NextRequest(channel, now);
    if (!out) return sent;
    const std::string& text = out->text;
    sent.none = false;
    const size_t start = text.find(' ') + 1;
    sent.method = text.substr(0, start - 1);
    const std::string target = text.substr(start, text.find(' ', start) - start);
    const size_t qm = target.find('?');
    sent.path = target.substr(0, qm);
    sent.query = ParseQuery(qm == std::string::npos ? "" : target.substr(qm + 1));
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) sent.body = text.substr(end + 4);
    return sent;
}

inline HttpReply Answer(int status, const std::string& body, const std::string& lmt = "")
{
    HttpReply r;
    r.status = status;
    r.body = body;
    if (!lmt.empty()) r.headers["x-zembrel-lmt"] = lmt;
    return r;
}

// The dispatch of command 6 (job 9, task 2, revision 1); expands is the JSON value.
inline std::string Dispatch(const std::string& argv, const std::string& expands = "0",
                            const std::string& udir = "/")
{
    return "{\n \"uid\": \"ann\", \"jid\": 9, \"tid\": 2, \"cid\": 6, \"rev\": 1, \"slots\": 1,\n"
           " \"cmdtype\": \"remote\", \"expands\": " + expands +
           ",\n \"recover\": 0, \"rpass\": [0, 1.00, 0],\n"
           " \"spoolhost\": \"ws\", \"spooladdr\": \"127.0.0.1\",\n \"udir\": \"" + udir +
           "\",\n \"svckey\": \"\",\n \"projects\": \"\",\n \"envkey\": [\"default\"],\n"
           " \"dirmaps\": [],\n \"runtimebounds\": [0,0],\n \"srv\": [\"b/127.0.0.1:9005\"],\n"
           " \"argv\": " + argv + ",\n \"inmsg\": \"\"\n}\r\n";
}

// A blade that has its profile, has pulsed, was refused work once and now waits.
inline void BringToWait(TestBlade& blade, double now)
{
    ASSERT_EQ(Next(blade, Channel::Work, now).path, "/Zembrel/config");
    blade.OnReply(Channel::Work, true,
                  Answer(200, "{\"BladeProfiles\": [{\"ProfileName\": \"Render\"}]}", "7"), now);
    ASSERT_EQ(Next(blade, Channel::Work, now).Q("q"), "bpulse");
    blade.OnReply(Channel::Work, true, Answer(200, "{\"rc\": 0}"), now);
    ASSERT_EQ(Next(blade, Channel::Work, now).Q("q"), "nextcmd");
    blade.OnReply(Channel::Work, true,
                  Answer(404, "{ \"rc\": 404, \"msg\": \"job queue is empty\" }\n"), now);
}

// Ticks the blade until an exit report or expand post is due on its report channel (at most
// 5 s of real time); "cstatus" notes of first output are answered on the way.
inline Sent NextReport(TestBlade& blade, double now)
{
    for (int i = 0; i < 500; ++i) {
        blade.Tick(now);
        Sent sent = Next(blade, Channel::Report, now);
        if (!sent.none && sent.Q("q") == "cstatus") {
            blade.OnReply(Channel::Report, true, Answer(200, "OK"), now);
            continue;
        }
        if (!sent.none) return sent;
        usleep(10000);
    }
    return Sent();
}

}  // namespace testblade
