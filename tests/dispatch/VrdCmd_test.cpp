// Commands built from their database records, state letters and names, interned keys,
// assigned blades, category signatures, and the commands of a live job: state changes with
// the SQL they queue, exits, automatic retries, held limits.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdCmdPool.h"
#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdTask.h"
#include "engine/VrdHandler.h"
#include "engine/VrdRequest.h"
#include "queue/VrdQueueEditor.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "support/ScratchDir.h"

namespace {

// Parses a test record and hands its ownership to the caller. The checks do not stop the test: a
// failed parse returns null, and the kind check lets null pass so that the failure is reported
// once.
std::unique_ptr<ZmJsonDict> parseRecord(const std::string& text)
{
    std::string error;
    ZmJsonThing* parsed = ZmJsonParseBuf(text.c_str(), error);
    EXPECT_NE(parsed, nullptr) << error << " in " << text;
    EXPECT_TRUE(parsed == nullptr || parsed->m_kind == kZmJsonKindDict);
    return std::unique_ptr<ZmJsonDict>(static_cast<ZmJsonDict*>(parsed));
}

// The fields a record sets, in one comparable line.
std::string summary(const VrdCmd& c)
{
    // The fixed part always shows the same fields, and the optional ones are added only when they
    // are set. A field that a record sets by mistake therefore shows up as extra text in the
    // comparison. Null keys print as "(null)", which keeps them apart from empty ones.
    char buf[512];
    snprintf(buf, sizeof buf,
             "cid=%d rev=%u kind=%u local=%u x=%u slots=%u-%u hosts=%u-%u st=%s logs=%u disp=%u xd=%u pin=%u",
             c.cid, c.rev, c.kind, c.local, c.expands, c.minSlots, c.maxSlots, c.minHosts, c.maxHosts,
             VrdCmd::StateNames[c.state], c.hasLogs, c.dispatched, c.expanded, c.resumePin);
    std::string out = buf;
    out += " svc=" + std::string(c.serviceKey ? c.serviceKey : "(null)");
    out += " tags=" + std::string(c.limitTags ? c.limitTags : "(null)");
    out += " env=" + std::string(c.Rare().envKey ? c.Rare().envKey : "(null)");
    out += " argv=" + c.argv;
    if (!c.Rare().msg.empty()) out += " msg=" + c.Rare().msg;
    if (!c.Rare().expandFile.empty()) out += " xf=" + c.Rare().expandFile;
    if (!c.Rare().resumeWhile.empty()) out += " yield=" + c.Rare().resumeWhile;
    if (!c.Rare().refId.empty()) out += " ref=" + c.Rare().refId + (c.definesId ? "(def)" : "(use)");
    if (c.Rare().boundBlade != nullptr) out += " bound=" + std::string(c.Rare().boundBlade);
    for (const std::string& b : c.assignedBlades) out += " on=" + b;
    if (!c.Rare().retryCodes.empty()) {
        out += " retryrc=";
        for (int code : c.Rare().retryCodes) out += std::to_string(code) + ",";
    }
    if (c.Rare().minRunSecs != 0 || c.Rare().maxRunSecs != 0 || c.startTime != 0 || c.stopTime != 0) {
        // Times are printed with one decimal, so 100.25 appears as 100.2: it lies exactly halfway
        // and is rounded to the even digit.
        snprintf(buf, sizeof buf, " run=%g-%g times=%.1f-%.1f", c.Rare().minRunSecs, c.Rare().maxRunSecs,
                 c.startTime, c.stopTime);
        out += buf;
    }
    return out;
}

// Stands in for the "stateRecorder" shipper: keeps what QueueDispatchUpdateSQL queues.
class StateSqlSink : public VrdHandler {
public:
    StateSqlSink() : VrdHandler("stateRecorder", 0) {}
    // A handler owns the request it is given, so this one has to delete it even though it does
    // nothing else with it.
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { delete request; }
    // The texts queued since the last call, in order.
    std::vector<std::string> Drain()
    {
        // Empties the inbox in the calling thread, with no handler involved. Taking a request
        // passes its ownership on, so the text is copied before the request is deleted. A take
        // that yields null just goes back to the length check.
        std::vector<std::string> texts;
        uint64_t left = 0;
        while (inbox.Length() > 0) {
            VrdRequest* request = inbox.Take(&left);
            if (request == nullptr) continue;
            texts.push_back(request->payload);
            delete request;
        }
        return texts;
    }
};

// One queue editor for the whole program: it owns the pool and the limits registry, and
// its worker lives until the process ends.
StateSqlSink* sqlSink()
{
    // The sink is created first because the editor's constructor receives it. Neither is ever
    // deleted, so no destructor runs at exit under a worker that may still be active. The first
    // call also sets up what the fixtures reach through s_theQueueEditor.
    static StateSqlSink* sink = new StateSqlSink();
    static VrdQueueEditor* editor = new VrdQueueEditor("qmanager", nullptr, sink, nullptr, nullptr, nullptr);
    (void)editor;
    return sink;
}

class CmdRecordTest : public ::testing::Test {
protected:
    // Called for its effect: records are taken from the command pool, which exists only once the
    // editor does.
    void SetUp() override { sqlSink(); }
};

TEST_F(CmdRecordTest, FieldsFromRecord)
{
    // These three members are the least a record needs; without a usable ID, tags or argument list
    // it is refused. Every other member can be left out.
    const std::string base = "\"cid\": 5, \"tags\": [\"lic\"], \"argv\": [\"r\", 1]";
    // Tags are joined with a blank before each, so a single tag reads " lic". An absent service
    // gives an empty key, whereas an absent environment key stays null.
    const std::string plain = "cid=5 rev=0 kind=0 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 "
                              "svc= tags= lic env=(null) argv=[\"r\",1]";
    // The slot rows show the exchange: 4 and 2 load as 2-4, and a minimum of 4 without a maximum
    // loads as 0-4, because the absent maximum counts as 0. For a local command the same members
    // give the host range. An "iid" of 65539, which is 65536 + 3, loads as revision 3. A text
    // among the retry codes counts as 0, so [3, "z", -1] gives 3, 0, -1.
    struct Case {
        const char* name;
        std::string record;
        std::string expected;
    } cases[] = {
        {"plain", base, plain},
        {"slots exchanged", base + ", \"minSlots\": 4, \"maxSlots\": 2",
         "cid=5 rev=0 kind=0 local=0 x=0 slots=2-4 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"slots exchanged keep the whole minimum", base + ", \"minSlots\": 300, \"maxSlots\": 2",
         "cid=5 rev=0 kind=0 local=0 x=0 slots=2-300 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"minimum alone stays a minimum", base + ", \"minSlots\": 4",
         "cid=5 rev=0 kind=0 local=0 x=0 slots=0-4 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"local slots are hosts", base + ", \"type\": \"L\", \"minSlots\": 2, \"maxSlots\": 4",
         "cid=5 rev=0 kind=0 local=1 x=0 slots=0-0 hosts=2-4 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"type RPD", base + ", \"type\": \"RPD\"",
         "cid=5 rev=0 kind=3 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"type RPE", base + ", \"type\": \"RPE\"",
         "cid=5 rev=0 kind=4 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"type RP", base + ", \"type\": \"RP\"",
         "cid=5 rev=0 kind=2 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"type RPX expands", base + ", \"type\": \"RPX\"",
         "cid=5 rev=0 kind=2 local=0 x=1 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"type RD", base + ", \"type\": \"RD\"",
         "cid=5 rev=0 kind=1 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"unknown type letters", base + ", \"type\": \"QQQ\"", plain},
        {"state a: active with logs", base + ", \"state\": \"a\", \"iid\": 65539",
         "cid=5 rev=3 kind=0 local=0 x=0 slots=0-0 hosts=0-0 st=Active logs=1 disp=1 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"state R loads Blocked", base + ", \"state\": \"R\"", plain},
        {"done expander is expanded", base + ", \"type\": \"RRX\", \"state\": \"D\"",
         "cid=5 rev=0 kind=0 local=0 x=1 slots=0-0 hosts=0-0 st=Done logs=0 disp=0 xd=1 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1]"},
        {"texts, lists and times",
         "\"cid\": 9, \"tags\": [\"A\", 3, \"b\"], \"argv\": [], \"service\": \"linux\", \"msg\": \"hi\", "
         "\"expandfile\": \"x.json\", \"resumewhile\": [\"y\"], \"retryrc\": [3, \"z\", -1], \"minrunsecs\": 1.5, "
         "\"maxrunsecs\": 60, \"starttime\": 100.25, \"stoptime\": 200.5, \"resumepin\": 1",
         "cid=9 rev=0 kind=0 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=1 svc=linux tags= A b "
         "env=(null) argv=[] msg=hi xf=x.json yield=[\"y\"] retryrc=3,0,-1, run=1.5-60 times=100.2-200.5"},
        {"wrong kinds count as absent", base + ", \"service\": 7, \"msg\": [], \"minSlots\": \"3\", \"blade\": 1", plain},
        {"envkey list", base + ", \"envkey\": [\"a\", \"b\"]",
         "cid=5 rev=0 kind=0 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=[\"a\",\"b\"] argv=[\"r\",1]"},
        {"envkey text is one quoted string", base + ", \"envkey\": \"abc\"",
         "cid=5 rev=0 kind=0 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=[\"abc\"] argv=[\"r\",1]"},
        {"envkey text cannot add members", base + ", \"envkey\": \"x\\\"], \\\"uid\\\": [\\\"root\"",
         "cid=5 rev=0 kind=0 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=[\"x\\\"], \\\"uid\\\": [\\\"root\"] argv=[\"r\",1]"},
        {"blade binds", base + ", \"blade\": \"b7\", \"refersto\": \"r1\"",
         "cid=5 rev=0 kind=0 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1] ref=r1(use) bound=b7 on=b7/b7:9005"},
        {"empty blade binds nothing", base + ", \"blade\": null", plain},
        {"id defines", base + ", \"id\": \"r2\"",
         "cid=5 rev=0 kind=0 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1] ref=r2(def)"},
        {"refersto wins over id", base + ", \"id\": \"r2\", \"refersto\": \"r3\"",
         "cid=5 rev=0 kind=0 local=0 x=0 slots=0-0 hosts=0-0 st=Blocked logs=0 disp=0 xd=0 pin=0 svc= tags= lic "
         "env=(null) argv=[\"r\",1] ref=r3(use)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = parseRecord("{" + c.record + "}");
        // No job is passed, so a record alone has to be enough to build a command, and nothing is
        // taken over from a job.
        VrdCmd* cmd = VrdCmd::CreateFromCmdDict(record.get(), nullptr);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(summary(*cmd), c.expected);
        // The record goes back to the pool, and the next row may get the same one. The rows thus
        // also depend on the pool clearing a record when it hands it out.
        VrdCmdPool::RecycleCmd(cmd);
    }
}

// A refused record gives no command but one notice in the log. The line shows what had been read
// up to the refusal, which is why the ID and tags appear when they were valid while the command
// text is empty. Tags that are all numbers leave the tag text empty and are refused like missing
// tags.
TEST_F(CmdRecordTest, RefusedRecords)
{
    zmtest::ScratchDir dir("cmdrefused");
    std::string log = dir.file("engine.log");
    ASSERT_EQ(zmLogSetLogFile(log.c_str()), 0);
    // The refusals are logged at notice level, so the log level must let notices through.
    zmLogSetLogLevel(kZmLogNotice);
    struct Case {
        const char* name;
        const char* record;
        const char* line;
    } cases[] = {
        {"no cid", "{\"tags\": [\"a\"], \"argv\": []}", "bad Cmd: 0 lim( a) cmd=''"},
        {"cid zero", "{\"cid\": 0, \"tags\": [\"a\"], \"argv\": []}", "bad Cmd: 0 lim( a) cmd=''"},
        {"no tags", "{\"cid\": 3, \"argv\": []}", "bad Cmd: 3 lim() cmd=''"},
        {"no string tags", "{\"cid\": 3, \"tags\": [1, 2], \"argv\": []}", "bad Cmd: 3 lim() cmd=''"},
        {"no argv", "{\"cid\": 4, \"tags\": [\"a\"]}", "bad Cmd: 4 lim( a) cmd=''"},
        {"argv not a list", "{\"cid\": 4, \"tags\": [\"a\"], \"argv\": \"x\"}", "bad Cmd: 4 lim( a) cmd=''"},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = parseRecord(c.record);
        EXPECT_EQ(VrdCmd::CreateFromCmdDict(record.get(), nullptr), nullptr);
        std::string all = zmtest::ScratchDir::read(log);
        // The log grows from row to row. Only the part added by this row is searched, since two
        // rows can expect the same line.
        std::string fresh = all.substr(seen);
        seen = all.size();
        EXPECT_NE(fresh.find(std::string("NOTICE ") + c.line), std::string::npos) << fresh;
    }
    // The scratch directory is removed when the test ends, so the log must no longer point into
    // it.
    zmLogSetLogFile("stderr");
}

TEST(VrdCmdStates, LettersAndNames)
{
    // Either case of a letter reads as the same state, and a letter that stands for no state reads
    // as Blocked. So does "R": readiness is worked out again after loading and not taken from the
    // record.
    struct Case {
        int letter;
        VrdCmdState read;
    } reads[] = {
        {'A', Active}, {'a', Active}, {'C', Cleaning}, {'c', Cleaning}, {'E', Error},  {'e', Error},
        {'D', Done},   {'d', Done},   {'B', Blocked},  {'R', Blocked},  {'r', Blocked}, {'?', Blocked},
    };
    for (const Case& c : reads) EXPECT_EQ(VrdCmd::File2CmdStateMap(c.letter), c.read) << char(c.letter);

    // Ready is written as "B", the same as Blocked, so the two cannot be told apart in a stored
    // record.
    struct Row {
        VrdCmdState state;
        const char* name;
        const char* dbName;
        char written;
    } rows[] = {
        {Blocked, "Blocked", "blocked", 'B'}, {Ready, "Ready", "ready", 'B'},  {Active, "Active", "active", 'A'},
        {Cleaning, "Cleaning", "cleaning", 'C'}, {Error, "Error", "error", 'E'}, {Done, "Done", "done", 'D'},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(VrdCmd::StateNames[r.state], r.name);
        EXPECT_STREQ(VrdCmd::DBStateNames[r.state], r.dbName);
        EXPECT_EQ(VrdCmd::CmdState2FileMap(r.state, 0), r.written);
        // Setting bit 0x20 turns an ASCII capital into its small letter: 'A' is 0x41 and becomes
        // 'a', 0x61. The small letter records that the command has logs.
        EXPECT_EQ(VrdCmd::CmdState2FileMap(r.state, 1), r.written | 0x20);
        // A written letter reads back as the state (Ready is never loaded).
        if (r.state != Ready) {
            EXPECT_EQ(VrdCmd::File2CmdStateMap(VrdCmd::CmdState2FileMap(r.state, 1)), r.state);
        }
    }
    // Both name tables end with a null entry after the six states, so a loop over them can stop
    // there.
    EXPECT_EQ(VrdCmd::StateNames[6], nullptr);
    EXPECT_EQ(VrdCmd::DBStateNames[6], nullptr);
}

TEST(VrdCmdKeys, Interning)
{
    // The keys are compared as pointers throughout this test. Equal texts must give the same
    // address, since other code may compare keys without looking at their characters.
    const char* a = VrdCmd::FindOrCreateKey(std::string("linux64"));
    EXPECT_EQ(a, VrdCmd::FindOrCreateKey("linux64", false));
    EXPECT_STREQ(a, "linux64");
    std::string copy = "linux64";
    // The string has storage of its own, so an equal pointer shows that the lookup goes by the
    // text and not by the address passed in.
    EXPECT_EQ(a, VrdCmd::FindOrCreateKey(copy));
    EXPECT_NE(a, VrdCmd::FindOrCreateKey(std::string("Linux64")));
    // The empty text: a catalog entry through the string form, the shared literal otherwise.
    const char* emptyEntry = VrdCmd::FindOrCreateKey(std::string());
    // Null and an empty text give the same shared pointer here. It differs from the catalog's
    // empty entry, so two empty keys can have different addresses, and emptiness has to be tested
    // by content.
    const char* emptyShared = VrdCmd::FindOrCreateKey(nullptr, false);
    EXPECT_NE(emptyEntry, emptyShared);
    EXPECT_EQ(emptyShared, VrdCmd::FindOrCreateKey("", false));
    EXPECT_STREQ(emptyShared, "");
    // With the second argument true the first and last characters are left off before the lookup,
    // so "[abc]" finds "abc". A text too short to lose both gives the shared empty key.
    EXPECT_EQ(VrdCmd::FindOrCreateKey("[abc]", true), VrdCmd::FindOrCreateKey(std::string("abc")));
    EXPECT_EQ(VrdCmd::FindOrCreateKey("x", true), emptyShared);
}

// The environment key is stored as list text. When a record has none, or an empty one, the
// caller's fallback is returned unchanged, and that may be null.
TEST(VrdCmdKeys, EnvKeyFallback)
{
    auto none = parseRecord("{\"cid\": 1}");
    EXPECT_STREQ(VrdCmd::FormatEnvKey(none.get(), "[]"), "[]");
    EXPECT_EQ(VrdCmd::FormatEnvKey(none.get(), nullptr), nullptr);
    auto emptyText = parseRecord("{\"envkey\": \"\"}");
    EXPECT_EQ(VrdCmd::FormatEnvKey(emptyText.get(), nullptr), nullptr);
    auto list = parseRecord("{\"envkey\": [\"a\", \"b\"]}");
    // Compares addresses: the list is written without a blank after the comma and then interned,
    // so it gives the same pointer as the text looked up directly.
    EXPECT_EQ(VrdCmd::FormatEnvKey(list.get(), nullptr), VrdCmd::FindOrCreateKey(std::string("[\"a\",\"b\"]")));

    // Without a job, a command's empty or "[]" key gives none.
    VrdCmd cmd;
    // Null tells the caller that there is no key. The text "[]" is treated the same way, as an
    // empty list adds nothing.
    EXPECT_EQ(cmd.GetEnvKey(), nullptr);
    cmd.MutableRare().envKey = VrdCmd::FindOrCreateKey(std::string("[]"));
    EXPECT_EQ(cmd.GetEnvKey(), nullptr);
    cmd.MutableRare().envKey = VrdCmd::FindOrCreateKey(std::string("[\"k\"]"));
    EXPECT_STREQ(cmd.GetEnvKey(), "[\"k\"]");
}

TEST(VrdCmdBlades, AssembleAndTest)
{
    VrdCmd cmd;
    cmd.cid = 12;
    cmd.rev = 3;
    cmd.SetAssignedBlade("blade7", "192.0.2.7", 9005);
    cmd.SetAssignedBlade("Blade8", "192.0.2.8", 9006);  // replaces
    ASSERT_EQ(cmd.assignedBlades.size(), 1u);
    EXPECT_EQ(cmd.assignedBlades[0], "Blade8/192.0.2.8:9006");
    // An entry without a slash has no separate address part, so the functions below have to use
    // the whole entry.
    cmd.assignedBlades.push_back("noslash:1");

    std::string list = "x";
    cmd.AssembleCmdBlades(list);
    EXPECT_EQ(list, "x/12.3,192.0.2.8:9006/12.3,noslash:1");

    // The given name must match up to the slash or colon in the entry, whatever its case. "Blade"
    // fails because the entry goes on with "8". On a hit the text is replaced by ID and address,
    // here without the revision; on a miss it is left as it was.
    struct Case {
        const char* name;
        const char* blade;
        bool found;
        const char* out;
    } cases[] = {
        {"exact name", "Blade8", true, "/12,192.0.2.8:9006"},
        {"case-blind", "blade8", true, "/12,192.0.2.8:9006"},
        {"prefix of a longer name", "Blade", false, "unchanged"},
        {"longer than the entry", "Blade8/192.0.2.8:9006x", false, "unchanged"},
        {"name before a colon", "noslash", true, "/12,noslash:1"},
        {"other blade", "blade9", false, "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "unchanged";
        EXPECT_EQ(cmd.TestActiveCmdBlades(c.blade, out), c.found);
        EXPECT_EQ(out, c.out);
    }

    // Names are cut at 500 characters each.
    std::string longName(700, 'n');
    cmd.SetAssignedBlade(longName.c_str(), "a", 1);
    // The name of 700 characters is cut to 500, while address and port still follow it in full, so
    // the entry keeps its form.
    EXPECT_EQ(cmd.assignedBlades[0], std::string(500, 'n') + "/a:1");
}

// The signature lets commands with the same needs be treated as one category. It has to differ as
// soon as service, slots, reference or a pinned blade differ, and must not depend on what is
// particular to one command.
TEST(VrdCmdSignature, InterchangeableCommandsShareOne)
{
    auto makeCmd = [](VrdCmd& c, const char* svc, uint16_t minSlots, const char* ref) {
        c.serviceKey = VrdCmd::FindOrCreateKey(svc, false);
        c.limitTags = VrdCmd::FindOrCreateKey(std::string(" lic"));
        c.MutableRare().refId = ref;
        c.minSlots = minSlots;
    };
    VrdCmd a, b, c, d, e;
    makeCmd(a, "linux", 1, "");
    makeCmd(b, "linux", 1, "");
    makeCmd(c, "linux", 2, "");
    makeCmd(d, "linux", 1, "ref");
    makeCmd(e, "linux", 1, "");
    // The pin and the blade it points to are set together: a command tied to one blade cannot
    // stand in for one that may run on others.
    e.resumePin = 1;
    e.MutableRare().boundBlade = VrdCmd::FindOrCreateKey(std::string("b1"));
    b.cid = 99;  // ids, orderings and states do not enter the signature
    b.state = Done;
    EXPECT_NE(a.GetCategorySignatureHash(), 0u);
    EXPECT_EQ(a.GetCategorySignatureHash(), b.GetCategorySignatureHash());
    EXPECT_NE(a.GetCategorySignatureHash(), c.GetCategorySignatureHash());
    EXPECT_NE(a.GetCategorySignatureHash(), d.GetCategorySignatureHash());
    EXPECT_NE(a.GetCategorySignatureHash(), e.GetCategorySignatureHash());
    // Cached: a later change does not move it.
    uint64_t before = a.GetCategorySignatureHash();
    // The first call stores the hash, so every field that enters it has to be settled before
    // anyone asks. A later change goes unnoticed, as here with seven slots instead of one.
    a.minSlots = 7;
    EXPECT_EQ(a.GetCategorySignatureHash(), before);
}

}  // namespace

// ---- commands of a live job: state changes, exits, retries, limits ----

namespace {

// Half a second is exact in binary, so sums such as this time plus 12.5 can be compared for
// equality and print with clean decimals.
const double kReportTime = 1700000000.5;

// A job 7 of "ann" with task 1 (commands 1 and 2) and task 2 (command 3); commands 1 and 3
// start Ready.
class CmdJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creates the editor on the first use, which must come before the job is built: the job
        // needs the editor's tier list, lock and command pool.
        sink_ = sqlSink();
        auto record = parseRecord("{\"jid\": 7, \"user\": \"ann\", \"spoolhost\": \"ws1\", \"spooladdr\": \"10.0.0.9\"}");
        auto cmds = parseRecord(
            "{\"1\": {\"cid\": 1, \"tags\": [\"lic\"], \"argv\": [\"a\"], \"service\": \"linux\"},"
            " \"2\": {\"cid\": 2, \"tags\": [\"lic\"], \"argv\": [\"b\"], \"service\": \"linux\", \"retryrc\": [0, 5]},"
            " \"3\": {\"cid\": 3, \"tags\": [\"lic\"], \"argv\": [\"c\"], \"service\": \"linux\"}}");
        std::string error;
        // The fixture keeps the parsed tree because the node list passed to the job is a part of
        // it and not a copy.
        tree_.reset(ZmJsonParseBuf(
            "{\"t\": [{\"data\": {\"tid\": 1, \"cids\": [1, 2]}}, {\"data\": {\"tid\": 2, \"cids\": [3]}}]}", error));
        ZmJsonList* nodes = static_cast<ZmJsonList*>(static_cast<ZmJsonDict*>(tree_.get())->GetThing("t"));
        VrdQueueEditor* editor = VrdQueueEditor::s_theQueueEditor;
        {
            // The job is constructed with the job set's lock held, within this block only; the
            // lock is free again before the test body runs.
            JxScopedLock hold(editor->jobSetLock);
            job_ = new VrdJob(record.get(), cmds.get(), nodes, 2, editor->tierList, "");
        }
        // Drops any SQL queued by the loading, so that a test sees only what its own actions
        // queue.
        sink_->Drain();
    }
    void TearDown() override
    {
        // The job is deleted before the sink is emptied, so SQL queued by the deletion does not
        // reach the next test, which shares the same sink.
        delete job_;
        sink_->Drain();
    }
    VrdCmd* cmd(int cid) { return job_->cmds[cid]; }
    // An exit or status report from blade7.
    std::unique_ptr<VrdRequest> report(const char* query)
    {
        auto req = std::make_unique<VrdRequest>("/task", query, kReportTime, nullptr);
        req->SetPeerInfo("blade7", "192.0.2.7", 9005);
        return req;
    }
    // Dispatches a Ready command the way the dispatch test does.
    void dispatch(VrdCmd* c, uint16_t slots)
    {
        // The order matters. The command leaves the ready list before its state changes, and
        // revision, slots and blade are set before CmdUpdateState because the start record it
        // queues contains them. It joins the assigned commands only once it is Active. A failed
        // assertion here ends this helper but not the test that called it.
        auto req = report("q=nextcmd&hnm=blade7");
        job_->RemoveReadyCmd(c, false);
        c->rev++;
        c->slotsInUse = slots;
        c->SetAssignedBlade("blade7", "192.0.2.7", 9005);
        ASSERT_EQ(c->CmdUpdateState(Active, req.get(), true), Active);
        job_->AddAssignedCmd(c, kReportTime);
    }

    StateSqlSink* sink_ = nullptr;
    std::unique_ptr<ZmJsonThing> tree_;
    VrdJob* job_ = nullptr;
};

// Ends each text with a line break, so one comparison checks the number of queued statements as
// well as their order and content.
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& t : texts) out += t + "\n";
    return out;
}

TEST_F(CmdJobTest, LoadedReadyCommands)
{
    EXPECT_EQ(cmd(1)->state, Ready);
    // Command 2 follows command 1 in the same task, so it has to wait. Command 3 is the first of
    // its own task and can start beside it.
    EXPECT_EQ(cmd(2)->state, Blocked);
    EXPECT_EQ(cmd(3)->state, Ready);
    // The command has no key of its own, so it answers with the job's, and that is the text "[]"
    // and not null.
    EXPECT_STREQ(cmd(1)->GetEnvKey(), "[]");  // the job's key
}

TEST_F(CmdJobTest, DispatchAndExitRecordSql)
{
    dispatch(cmd(1), 2);
    // The statement carries the job, task, command, slots and blade, then revision 1, which the
    // helper had raised from 0 before the state change.
    EXPECT_EQ(joined(sink_->Drain()),
              "SELECT ZembrelCommandStart(7, 1, 1, 2,'blade7','', 1, TO_TIMESTAMP(1700000000.500), 't')\n");
    EXPECT_EQ(cmd(1)->startTime, kReportTime);
    EXPECT_EQ(job_->tasks[1]->startTime, kReportTime);
    EXPECT_TRUE(cmd(1)->dispatched);

    dispatch(cmd(3), 1);
    EXPECT_EQ(joined(sink_->Drain()),
              "SELECT ZembrelCommandStart(7, 2, 3, 1,'blade7','', 1, TO_TIMESTAMP(1700000000.500), 'f')\n");

    // Command 1 ends well: its task goes on with command 2.
    ASSERT_EQ(job_->FindAssignedCmd(1, 1, true), cmd(1));
    auto exit = report("q=exit&rc=0&secs=12.5&maxrss=2048&hnm=blade7");
    cmd(1)->ApplyExitCode(0, 0, exit.get(), 0, 0, nullptr);
    EXPECT_EQ(cmd(1)->state, Done);
    // The successful end of command 1 moves the next command of the task on within the same call;
    // nothing else has to be triggered.
    EXPECT_EQ(cmd(2)->state, Ready);
    // The stop time is worked out from the report, not from the clock: 1700000000.5 plus 12.5
    // seconds gives 1700000013.000 in the SQL below. The reported "maxrss" of 2048 is recorded
    // there as 2.00000.
    EXPECT_EQ(cmd(1)->stopTime, kReportTime + 12.5);
    // The end is recorded at the run's stop time; the task is not done, so the state is "ready".
    EXPECT_EQ(joined(sink_->Drain()),
              "SELECT ZembrelCommandStop(7,1,1,0,'ready',TO_TIMESTAMP(1700000013.000),'f','f',2.00000,0.00000, "
              "0.0000,0.0000,12.5000, 0.0000)\n");
}

TEST_F(CmdJobTest, ExitCodesAreClamped)
{
    // The sign is dropped and kept as the kind of exit instead: -9 is stored as 9 with kind
    // killed. 20002 is stored as 2. Codes up to 32675 are kept, and larger ones become 32765,
    // which still fits the 16-bit field. INT_MIN has no positive counterpart in an int, and it too
    // ends at 32765.
    struct Case {
        const char* name;
        int reported;
        int16_t stored;
        unsigned kind;
        VrdCmdState state;
    } cases[] = {
        {"success", 0, 0, kVrdExitExited, Done},
        {"killed", -9, 9, kVrdExitKilled, Error},
        {"large", 40000, 32765, kVrdExitExited, Error},
        {"threshold", 32675, 32675, kVrdExitExited, Error},
        {"above threshold", 32676, 32765, kVrdExitExited, Error},
        {"20002 is 2", 20002, 2, kVrdExitExited, Error},
        {"most negative", INT_MIN, 32765, kVrdExitKilled, Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrdCmd* one = cmd(3);
        // All rows use the same command, so it is put back to Ready by hand before the helper
        // dispatches it again.
        one->state = Ready;
        one->exitCode = 0;
        dispatch(one, 1);
        job_->FindAssignedCmd(3, 0, true);
        // The exit is applied without a request, so null is a valid argument here. Both attempt
        // counts are 0, so a failure stays an error and the stored code can be read.
        one->ApplyExitCode(c.reported, 0, nullptr, 0, 0, nullptr);
        EXPECT_EQ(one->exitCode, c.stored);
        EXPECT_EQ(one->exitKind, c.kind);
        EXPECT_EQ(one->state, c.state);
        // Back to Ready for the next row (a retry of the command).
        one->CmdUpdateState(Ready, nullptr, false);
        // The move back to Ready clears the stored exit code; a command waiting for a new run
        // shows no result of the old one.
        EXPECT_EQ(one->exitCode, 0);
    }
}

// Calls the retry test again and again with the same exit code until it refuses, and so measures
// how many attempts a set of rules allows.
TEST_F(CmdJobTest, AutoRetryRules)
{
    // A code listed in "retryrc" uses the attempts meant for listed codes, and it is retried even
    // when it is 0 or a stop code. Other codes use the general attempts, and success and stop
    // codes end there. With code 5 listed, general attempts 4 and listed attempts 1, one retry is
    // given. A reported -9 does not match a listed 9. While the job restarts, nothing is retried.
    struct Case {
        const char* name;
        int code;
        std::vector<int32_t> retryrc;
        int autoAttempts;
        int rcAttempts;
        std::vector<int> stop;
        bool restarting;
        int retries;  // how many exits in a row are retried
    } cases[] = {
        {"success", 0, {}, 3, 3, {}, false, 0},
        {"success listed", 0, {0}, 0, 2, {}, false, 2},
        {"failure, no attempts", 3, {}, 0, 5, {}, false, 0},
        {"failure", 3, {}, 2, 0, {}, false, 2},
        {"negative attempts", 3, {}, -1, 0, {}, false, 0},
        {"stop code", 3, {}, 2, 0, {3}, false, 0},
        {"stop code listed", 3, {3}, 0, 1, {3}, false, 1},
        {"listed uses the retryrc attempts", 5, {5}, 4, 1, {}, false, 1},
        {"attempts clamped to the counter", 3, {}, 100, 0, {}, false, kVrdMaxAutoRetries},
        {"restarting job", 3, {}, 2, 0, {}, true, 0},
        {"signed code as reported", -9, {9}, 0, 2, {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrdCmd* one = cmd(3);
        // The counter belongs to the command and goes up with each retry granted, so every row has
        // to start again from 0.
        one->autoRetryCount = 0;
        one->MutableRare().retryCodes = c.retryrc;
        job_->restarting = c.restarting;
        std::vector<int> stop = c.stop;
        int retried = 0;
        // The limit on the loop lies just above the largest number of retries, so a rule that
        // never refuses fails the row and does not hang the test.
        while (retried <= kVrdMaxAutoRetries + 1 &&
               one->testAutoRetry(c.code, job_, c.autoAttempts, c.rcAttempts, &stop)) {
            retried++;
        }
        EXPECT_EQ(retried, c.retries);
        EXPECT_EQ(static_cast<int>(one->autoRetryCount), c.retries);
        job_->restarting = 0;
    }
}

TEST_F(CmdJobTest, FailedExitRetriesAutomatically)
{
    dispatch(cmd(3), 1);
    sink_->Drain();
    job_->FindAssignedCmd(3, 0, true);
    auto exit = report("q=exit&rc=3&secs=1&hnm=blade7");
    // Two automatic attempts are allowed. The failure is applied and the retry started within this
    // one call, so the Error state cannot be seen from outside.
    cmd(3)->ApplyExitCode(3, 0, exit.get(), 2, 0, nullptr);
    EXPECT_EQ(cmd(3)->state, Ready);
    EXPECT_EQ(cmd(3)->autoRetryCount, 1u);
    EXPECT_EQ(cmd(3)->exitCode, 0);
    // A command waiting for its retry is bound to no blade; the next dispatch may choose a
    // different one.
    EXPECT_TRUE(cmd(3)->assignedBlades.empty());
    std::vector<std::string> sql = sink_->Drain();
    ASSERT_FALSE(sql.empty());
    // The failed run is recorded with its code 3 and state 'error' before the retry clears both,
    // so the database keeps a run that the command itself no longer shows.
    EXPECT_EQ(sql[0].rfind("SELECT ZembrelCommandStop(7,2,3,3,'error',", 0), 0u) << sql[0];

    // A swept report is never retried.
    cmd(3)->autoRetryCount = 0;
    dispatch(cmd(3), 1);
    job_->FindAssignedCmd(3, 0, true);
    auto swept = report("q=exit&rc=3&swept=1&hnm=blade7");
    cmd(3)->ApplyExitCode(3, 0, swept.get(), 2, 0, nullptr);
    EXPECT_EQ(cmd(3)->state, Error);
}

TEST_F(CmdJobTest, RequeueRecordsTheInterruptedRun)
{
    dispatch(cmd(1), 1);
    sink_->Drain();
    job_->FindAssignedCmd(1, 0, true);
    // The mode is set on the task while its command is still running. The exit that follows then
    // counts as the end of an interrupted run, and the command does not stay in Error.
    job_->tasks[1]->retryMode = kVrdTaskRetryRequeue;
    auto requeue = report("q=requeue&hnm=blade7");
    cmd(1)->ApplyExitCode(224, 0, requeue.get(), 0, 0, nullptr);
    EXPECT_EQ(cmd(1)->state, Blocked);
    // The code 224 is kept only in the queued SQL, which is checked below; the command is cleared
    // for its next run.
    EXPECT_EQ(cmd(1)->exitCode, 0);
    // The mode is used up by the exit. If it stayed, the next state change of the task's commands
    // would be turned back to Blocked as well.
    EXPECT_EQ(job_->tasks[1]->retryMode, kVrdTaskRetryNone);
    std::vector<std::string> sql = sink_->Drain();
    ASSERT_FALSE(sql.empty());
    EXPECT_EQ(sql[0].rfind("SELECT ZembrelCommandStop(7,1,1,224,'error',", 0), 0u) << sql[0];
}

// A pending mode of the task wins over the state the caller asks for, and the return value tells
// which state was really reached. A caller must therefore use that value and not assume its own.
TEST_F(CmdJobTest, TaskModesOverrideTheTarget)
{
    // Requeue and resume both lead to Blocked even when Done was asked for, but only resume raises
    // the pass, from 0 to 1. Skip turns a start into Done without a run.
    struct Case {
        const char* name;
        unsigned mode;
        bool skip;
        VrdCmdState asked;
        VrdCmdState reached;
        int resumePass;
    } cases[] = {
        {"requeue", kVrdTaskRetryRequeue, false, Done, Blocked, 0},
        {"resume", kVrdTaskRetryResume, false, Done, Blocked, 1},
        {"skip", kVrdTaskRetryNone, true, Active, Done, 0},
        {"plain", kVrdTaskRetryNone, false, Blocked, Blocked, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrdCmd* one = cmd(2);
        // State and pass are changed by each row on the same command, so they are set back first.
        one->state = Blocked;
        one->resumePass = 0;
        VrdTask* task = job_->tasks[1];
        task->retryMode = c.mode;
        task->skip = c.skip;
        EXPECT_EQ(one->CmdUpdateState(c.asked, nullptr, false), c.reached);
        EXPECT_EQ(one->resumePass, c.resumePass);
        task->retryMode = kVrdTaskRetryNone;
        task->skip = 0;
    }
}

TEST_F(CmdJobTest, LimitsHeldAndReleased)
{
    VrdLimitDict* registry = VrdQueueEditor::s_theQueueEditor->limitDict.get();
    VrdCmd* one = cmd(3);
    // The blade has to be assigned before the limits are restored, because each held limit notes
    // the blade it is counted for.
    one->SetAssignedBlade("blade7", "192.0.2.7", 9005);
    // The list may be separated by blanks or commas. Names are taken in small letters and counted
    // once each, so "LicA licb,lica" gives two limits, lica and licb.
    one->IncrLimitsFromCheckpoint(job_, "LicA licb,lica");
    ASSERT_EQ(one->heldLimits.size(), 2u);
    std::string names;
    one->fmtAssignedLimitNames(names);
    EXPECT_EQ(names, "lica,licb");
    VrdLimit* a = nullptr;
    {
        VrdLimitDict::ScopedLock hold(registry);
        // The lookup goes by interned key, so the name has to pass through the key catalog first.
        a = registry->FindLimitByName(VrdCmd::FindOrCreateKey(std::string("lica")));
    }
    ASSERT_NE(a, nullptr);
    // One held limit is counted in four places: for the site, for the owner, for the job and by
    // blade. The release has to undo each of them.
    EXPECT_EQ(a->siteCount, 1);
    EXPECT_EQ(a->ownerCounts["ann"], 1);
    EXPECT_EQ(a->jobCounts[7], 1);
    EXPECT_EQ(a->bladeCount, 1);
    EXPECT_EQ(one->heldLimits[0].bladeHost, "blade7");

    one->DecrHeldLimits(job_);
    EXPECT_TRUE(one->heldLimits.empty());
    EXPECT_EQ(a->siteCount, 0);
    EXPECT_EQ(a->ownerCounts["ann"], 0);
    // The job's entry is removed and not just set to 0, so finished jobs do not pile up in the
    // map. It is tested with count because the index operator would create the entry.
    EXPECT_EQ(a->jobCounts.count(7), 0u);
    EXPECT_EQ(a->bladeCount, 0);
    one->DecrHeldLimits(job_);  // nothing held: nothing moves
    EXPECT_EQ(a->siteCount, 0);
}

// Releasing undoes all that an assignment left on the command: the held request, blades, keys,
// slots, start time and the dispatched mark. Whatever stayed would be taken for part of the next
// assignment.
TEST_F(CmdJobTest, ReleasingAnAssignment)
{
    VrdCmd* one = cmd(3);
    dispatch(one, 3);
    one->matchedKeys = "linux";
    // The command owns this request, so releasing the assignment also has to let go of it.
    one->heldRequest = std::make_unique<VrdRequest>("/task", "q=nextcmd", kReportTime, nullptr);
    EXPECT_EQ(one->unsetAssigned(job_), 0);
    EXPECT_EQ(one->heldRequest, nullptr);
    EXPECT_TRUE(one->assignedBlades.empty());
    EXPECT_TRUE(one->matchedKeys.empty());
    EXPECT_EQ(one->slotsInUse, 0);
    EXPECT_EQ(one->startTime, 0);
    EXPECT_FALSE(one->dispatched);
}

TEST_F(CmdJobTest, ReferenceBinding)
{
    VrdCmd* one = cmd(3);
    one->MutableRare().refId = "r9";
    // The reference is registered with a service but without a blade, which leaves it open for the
    // first command that runs under it.
    job_->AddReferenceID("r9", "linux", 0, nullptr);
    // The binding takes the keys from the command and the blade from the request, so both have to
    // be in place before the call.
    one->matchedKeys = "linux,gpu";
    auto req = report("q=nextcmd&hnm=blade7");
    one->updateRefersto(req.get());
    EXPECT_EQ(job_->refResolvers["r9"].boundBlade, "blade7");
    EXPECT_EQ(job_->refResolvers["r9"].boundKeys, "linux,gpu");
    auto other = report("q=nextcmd&hnm=blade8");
    // The helper names every peer blade7, so the second blade's name is put in by hand.
    other->peerName = "blade8";
    one->updateRefersto(other.get());  // already bound: stays
    EXPECT_EQ(job_->refResolvers["r9"].boundBlade, "blade7");
}

TEST_F(CmdJobTest, SnapshotOfACommand)
{
    VrdCmd* one = cmd(3);
    dispatch(one, 2);
    VrdCmdSnapshot s;
    // This is set before the snapshot is taken, to show that copying the command does not reset
    // it.
    s.secs = 4;
    s.SnapshotCmd(one);
    EXPECT_EQ(s.cid, 3u);
    EXPECT_EQ(s.tid, 2u);
    EXPECT_EQ(s.jid, 7u);
    EXPECT_EQ(s.state, Active);
    EXPECT_EQ(s.owner, "ann");
    EXPECT_EQ(s.spoolAddr, "10.0.0.9");
    EXPECT_EQ(s.envKey, "[]");
    EXPECT_EQ(s.dirmaps, "[]");
    EXPECT_EQ(s.projects, "");
    EXPECT_EQ(s.bladeList, "\"blade7/192.0.2.7:9005\"");
    EXPECT_EQ(s.slots, 2);
    EXPECT_EQ(s.rev, 1);
    EXPECT_EQ(s.argv, "[\"c\"]");
    EXPECT_EQ(s.secs, 4);  // resource figures are left alone
    // The projects are put in order when they are set: "b,a" comes out as "a,b".
    std::string projects = "b,a";
    job_->SetJobProject(&projects);
    s.SnapshotCmd(one);
    EXPECT_EQ(s.projects, "a,b");

    // Each snapshot again carries the environment key and projects in force at the time.
    struct Step {
        const char* name;
        void (*change)(VrdJob*, VrdCmd*);
        const char* envKey;
        const char* projects;
    } steps[] = {
        {"job key", [](VrdJob* j, VrdCmd*) { j->envKey = VrdCmd::FindOrCreateKey(std::string("[\"j\"]")); },
         "[\"j\"]", "a,b"},
        {"command key",
         [](VrdJob*, VrdCmd* c) { c->MutableRare().envKey = VrdCmd::FindOrCreateKey(std::string("[\"c\"]")); },
         "[\"c\"]", "a,b"},
        {"command key back to none", [](VrdJob*, VrdCmd* c) { c->MutableRare().envKey = nullptr; }, "[\"j\"]", "a,b"},
        {"projects dropped", [](VrdJob* j, VrdCmd*) { j->SetJobProject(nullptr); }, "[\"j\"]", ""},
        {"other projects", [](VrdJob* j, VrdCmd*) {
             std::string other = "c";
             j->SetJobProject(&other);
         }, "[\"j\"]", "c"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(job_, one);
        // The same snapshot is filled each time, so a value that was not refreshed would still
        // show the text of the step before.
        s.SnapshotCmd(one);
        EXPECT_EQ(s.envKey, step.envKey);
        EXPECT_EQ(s.projects, step.projects);
    }
}

}  // namespace

namespace {

// Activity lines stay with the job while a retry batch is under way, which lets the test
// read them before they would go to the monitor.
TEST_F(CmdJobTest, ActivityLines)
{
    job_->retryBatch = 1;
    job_->activityText.clear();
    dispatch(cmd(1), 2);
    // The line holds the report's time, then job 7, task 1 and command 1, with "A" for the start.
    // The blade's name and address stand together, and the port and the two slots follow as
    // numbers of their own.
    EXPECT_EQ(job_->activityText,
              "[1700000000.500,0,7,1,1,\"A\",512,\"blade7/192.0.2.7\",9005,2,1,0,0, 0.000,90.000],\n");
    job_->activityText.clear();
    job_->FindAssignedCmd(1, 0, true);
    auto exit = report("q=exit&rc=0&secs=2&hnm=blade7");
    // The exit carries the flag for logs, and the stop time is again start plus run time:
    // 1700000000.5 and 2 seconds give 1700000002.500.
    cmd(1)->ApplyExitCode(0, kVrdExitFlagHasLogs, exit.get(), 0, 0, nullptr);
    // Ended at its stop time, with logs, not the task's last command.
    EXPECT_EQ(job_->activityText,
              "[1700000002.500,0,7,1,1,\"D\",1,\"blade7/192.0.2.7\",9005,2,0,0,0, 0.000,90.000],\n");
    // Set back before the fixture deletes the job, so the job is not torn down in the middle of a
    // batch.
    job_->retryBatch = 0;
}

// A command's text follows the same steps as a std::string: set, shortened, grown, cleared,
// and set from a part of itself.
TEST(VrdCmdText, BehavesAsAString)
{
    struct Step {
        const char* name;
        int from;  // >= 0: assign the text's own characters from this offset on; < 0: `text`
        const char* text;
        bool clear;
    };
    // Each step starts from the text the one before it left, so growing, shrinking and clearing
    // are tested on used storage. Offset 7 skips "a text " and leaves the part that begins with
    // "longer".
    const Step steps[] = {
        {"empty before any text", -1, "", false},
        {"first text", -1, "[\"render\", \"-f\", \"12\"]", false},
        {"shorter", -1, "linux", false},
        {"cleared", -1, "", true},
        {"empty", -1, "", false},
        {"again after clearing", -1, "linux,gpu", false},
        {"longer than ever", -1, "a text longer than any before it, so that it needs more room", false},
        {"its own tail", 7, "", false},
        {"its own whole", 0, "", false},
    };
    VrdCmdText text;
    std::string want;
    EXPECT_TRUE(text.empty());
    // Even without any text the pointer must lead to an empty string and must not be null, since
    // callers pass it on as a C string.
    EXPECT_STREQ(text.c_str(), "");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.clear) {
            text.clear();
            want.clear();
        } else if (step.from >= 0) {
            // The view points into the text's own storage. The assignment has to read its source
            // before that storage is freed or overwritten, and has to cope with the two ranges
            // overlapping.
            text = std::string_view(text).substr(static_cast<size_t>(step.from));
            want = want.substr(static_cast<size_t>(step.from));
        } else {
            text = step.text;
            want = step.text;
        }
        EXPECT_EQ(text, want);
        EXPECT_EQ(text.size(), want.size());
        EXPECT_EQ(text.empty(), want.empty());
        EXPECT_STREQ(text.c_str(), want.c_str());
        // Also checks joining with a plain string in front, which a type that only converts to a
        // view would not offer by itself.
        EXPECT_EQ("<" + text, "<" + want);
    }
}

}  // namespace
