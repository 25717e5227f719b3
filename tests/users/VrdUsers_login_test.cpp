// Logins: the site password check (validator, exempt logins, challenges, a validator program
// that restores the password itself), credential decoding, session ids and their log form,
// the login modes, level-0 and unsafe logins, idle sessions, the per-address challenge cap
// and the end of a session.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <list>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "engine/VrdRequest.h"
#include "foundation/ZmFiles.h"
#include "support/ConfigText.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "users/VrdUsers.h"
#include "users/ZmSearchFilter.h"
#include "users/ZmUserInfo.h"

namespace {

// The first octet sits in the lowest byte, and session ids print the number in this form, as
// "0500000a".
constexpr unsigned long long kHere = 0x0500000a;   // 10.0.0.5
// Used to issue a challenge to one host that is then answered from another.
constexpr unsigned long long kThere = 0x0600000a;  // 10.0.0.6
// WriteValidator puts this between single quotes in a Python literal, so it must hold no quote or
// backslash. It must also be no longer than the challenges, because the script, unlike Credential,
// does not wrap around the challenge.
constexpr char kPassword[] = "s3cret pw";

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned so that a byte of 0x80 or more cannot produce a negative index into the
    // digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The "c" text a client sends: hex of challenge, "|" and the response (a marker, then per
// password byte the hex of byte XOR challenge byte).
std::string Credential(const std::string& challenge, const std::string& password)
{
    std::string xored;
    // The challenge repeats when the password is longer, and must not be empty, since its size is
    // the divisor.
    for (size_t i = 0; i < password.size(); ++i)
        xored += static_cast<char>(password[i] ^ challenge[i % challenge.size()]);
    // The XOR result is hexed before the whole text is hexed again, because it may contain a zero
    // byte or a "|" that would upset decoding. For challenge "12ab" and password "x", 0x78 XOR
    // 0x31 is 0x49, so the text "12ab|x49" is sent as "313261627c783439".
    return Hex(challenge + "|x" + Hex(xored));
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A site validator that restores the password from the challenge and the response and
// accepts "ann" with kPassword only.
std::string WriteValidator(const zmtest::ScratchDir& dir)
{
    // The script reads login, challenge and response as three lines from standard input, skips the
    // response's marker character, undoes the XOR and answers through its exit status, 0 for
    // accepted. The mode 0755 makes it executable.
    return dir.write("validator.py",
                     "#!/usr/bin/python3\n"
                     "import sys\n"
                     "login, challenge, response = (sys.stdin.readline().rstrip('\\n') "
                     "for _ in range(3))\n"
                     "digits = response[1:]\n"
                     "password = bytes(int(digits[2 * i:2 * i + 2], 16) ^ ord(challenge[i])\n"
                     "                 for i in range(len(digits) // 2))\n"
                     "sys.exit(0 if (login, password) == ('ann', b'" +
                         std::string(kPassword) + "') else 1)\n",
                     0755);
}

// A registry over a scratch users directory with its crews loaded.
struct Registry {
    // Loading is left to a separate method because ASSERT macros cannot be used in a constructor.
    explicit Registry(const std::string& crews) : users(dir.path() + "/users/") { Load(crews); }
    // Can be called again on the same registry, which keeps its records and sessions while the
    // crews change. A failed ASSERT leaves only this method; the calling test goes on.
    void Load(const std::string& crews)
    {
        std::unique_ptr<ZmJsonDict> config = zmtest::ParseConfigDict(crews, "crews.config");
        std::string message;
        ASSERT_EQ(users.RebuildCrewDefs(config.get(), message), 0) << message;
    }
    std::string UsersDir() const { return dir.path() + "/users/"; }

    // Must stay declared before `users`, whose constructor takes its path from here. The directory
    // is then also destroyed after the registry.
    zmtest::ScratchDir dir{"zmlogin"};
    VrdUsers users;
};

// Builds the crews text from fragments that are not escaped: `exempt` and `banned` arrive with
// their JSON quotes, while `validator` is quoted here and so must contain no quote or backslash.
// "_shared_" is a valid login so that its refusal elsewhere comes from its name and not from the
// crews.
std::string Crews(const std::string& validator, const char* exempt = "",
                  const char* banned = "")
{
    std::string text = std::string(R"({ "Crews": { "ValidLogins": ["ann", "bob", "_shared_"],)") +
                       R"( "PwExemptLogins": [)" + exempt + R"(], "BannedLogins": [)" + banned +
                       "] }";
    // An empty validator omits the member, which is how tests get a registry without password
    // checks.
    if (!validator.empty()) text += R"(, "SitePasswordValidator": ")" + validator + "\"";
    return text + " }";
}

// Goes through the combinations of validator, exemption and challenge state, checking the answer,
// the `validated` output and the log line. Credentials without a validator, or a validator without
// credentials, are refused as a disagreement of the two sides.
TEST(VrdUsersLogin, SitePasswordCheck)
{
    // States of the challenge before the checked call: not sent, issued to this host, issued to
    // another host, never issued, or issued and already answered once.
    enum Challenge { kNone, kIssued, kOtherHost, kUnissued, kUsed };
    struct Case {
        const char* name;
        bool validator;
        bool exempt;
        Challenge challenge;  // kNone: no "c"
        const char* password;
        bool accepted;
        // Separate from acceptance: without a validator the login is accepted with 0, whereas an
        // exemption or a confirmed password gives 1.
        int validated;
        const char* line;  // expected log line (level and text), or "" for none
    };
    const Case cases[] = {
        {"no validator, no credentials", false, false, kNone, "", true, 0, ""},
        {"exempt, no credentials", true, true, kNone, "", true, 1, ""},
        {"exempt, unissued challenge not looked at", true, true, kUnissued, kPassword, true, 1,
         ""},
        {"validator, no credentials", true, false, kNone, "", false, 0,
         "NOTICE Site password policies disagree: password hashing returns null, but backend "
         "validator is defined"},
        {"credentials, no validator", false, false, kIssued, kPassword, false, 0,
         "NOTICE Site password policies disagree: password hashing is enabled, but backend "
         "validator is undefined"},
        {"unissued challenge", true, false, kUnissued, kPassword, false, 0,
         "NOTICE login denied for 'ann' received login request with unissued challenge"},
        {"challenge of another host", true, false, kOtherHost, kPassword, false, 0,
         "NOTICE login denied for 'ann' login challenge from mismatched host"},
        {"challenge answered twice", true, false, kUsed, kPassword, false, 0,
         "NOTICE login denied for 'ann' received login request with unissued challenge"},
        {"right password", true, false, kIssued, kPassword, true, 1, ""},
        {"wrong password: the validator exits 1", true, false, kIssued, "guess", false, 0,
         "DEBUG  login denied for 'ann' - by site validator"},
    };
    zmtest::ScratchDir scratch("zmvalidator");
    const std::string validator = WriteValidator(scratch);
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new registry per row, so no challenge or crew setting carries over.
        Registry r(Crews(c.validator ? validator : "", c.exempt ? R"("ann")" : ""));
        ++serial;
        // The serial makes the text different in each row; the first gives
        // "771310x55aa12341000001".
        const std::string challenge = "7713" + std::to_string(serial) + "0x55aa1234" +
                                      std::to_string(1000000 + serial);
        if (c.challenge == kIssued || c.challenge == kUsed)
            r.users.MemorizeIssuedChallenge(challenge.c_str(), kHere);
        if (c.challenge == kOtherHost) r.users.MemorizeIssuedChallenge(challenge.c_str(), kThere);
        const std::string credential = Credential(challenge, c.password);
        // A null pointer, not an empty text, stands for a request without credentials.
        const char* given = c.challenge == kNone ? nullptr : credential.c_str();
        // Neither expected value is -1, so a call that leaves the output untouched is noticed.
        int validated = -1;
        // The first answer uses up the challenge. It runs before the capture starts, so the log
        // examined below belongs to the second answer alone.
        if (c.challenge == kUsed) r.users.checkSitePassword("ann", given, kHere, &validated);

        zmtest::LogCapture log(kZmLogTrace);
        EXPECT_EQ(r.users.checkSitePassword("ann", given, kHere, &validated), c.accepted);
        EXPECT_EQ(validated, c.validated);
        const std::string text = log.Text();
        if (*c.line != '\0') {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("login denied"), std::string::npos) << text;
            EXPECT_EQ(text.find("disagree"), std::string::npos) << text;
        }
        // The secret reaches the validator only.
        EXPECT_EQ(text.find(credential.substr(credential.size() - 8)), std::string::npos);
        // The clear password is searched for in addition to the tail of the credential. Those last
        // eight digits are the hex of four response characters, which in turn carry the last two
        // password bytes.
        EXPECT_EQ(text.find(kPassword), std::string::npos);
    }
}

// Both logins answer one challenge. "ann" can only succeed second if the exempt "bob" did not use
// it up.
TEST(VrdUsersLogin, ExemptLoginLeavesTheChallenge)
{
    zmtest::ScratchDir scratch("zmvalidator");
    Registry r(Crews(WriteValidator(scratch), R"("bob")"));
    const std::string challenge = "88123450x66bb";
    r.users.MemorizeIssuedChallenge(challenge.c_str(), kHere);
    int validated = 0;
    // "x" is not the password the validator accepts, so this passes through the exemption alone.
    EXPECT_TRUE(r.users.checkSitePassword("bob", Credential(challenge, "x").c_str(), kHere,
                                          &validated));
    EXPECT_TRUE(r.users.checkSitePassword("ann", Credential(challenge, kPassword).c_str(), kHere,
                                          &validated));
}

TEST(VrdUsersLogin, CredentialDecoding)
{
    struct Case {
        const char* name;
        std::string text;
        std::string challenge;
        std::string secret;
    };
    // 601 characters, more than the 512 that are decoded: 300 times "a", the "|" and 211 times "b"
    // remain, since 300 + 1 + 211 = 512.
    const std::string longText = std::string(300, 'a') + "|" + std::string(300, 'b');
    // The challenge runs to the first "|" and the secret starts after the last, so "a|b|c" loses
    // its "b". Decoding stops quietly at a "00" pair, a non-digit or a lone final digit, and keeps
    // what it has read by then. "4A4b7C4D" decodes to "JK|M".
    const Case cases[] = {
        {"challenge and secret", Hex("12ab|x0f0e"), "12ab", "x0f0e"},
        {"upper-case digits", "4A4b7C4D", "JK", "M"},
        {"\"00\" ends the text", Hex("12ab") + "00" + Hex("|x99"), "12ab", ""},
        {"no \"|\": an empty secret", Hex("12ab"), "12ab", ""},
        {"a lone last digit is dropped", Hex("12|x9") + "3", "12", "x9"},
        {"a non-digit ends the text", Hex("12|x") + "zz" + Hex("77"), "12", "x"},
        {"first \"|\" and last \"|\"", Hex("a|b|c"), "a", "c"},
        {"at most 512 pairs", Hex(longText), std::string(300, 'a'), std::string(211, 'b')},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrdUsers::Credentials decoded;
        VrdUsers::DecodeCredentials(c.text.c_str(), decoded);
        EXPECT_EQ(decoded.challenge, c.challenge);
        EXPECT_EQ(decoded.secret, c.secret);
    }
    // A null text is accepted and gives an empty challenge.
    VrdUsers::Credentials none;
    VrdUsers::DecodeCredentials(nullptr, none);
    EXPECT_STREQ(none.challenge, "");
}

// First checks the shape of new ids, their masked form and their recall, then which ids of other
// shapes can still be recalled. The second part uses a record that the first one stored.
TEST(VrdUsersLogin, SessionIds)
{
    // The third field is the marker 0, a serial of at least four hexadecimal digits and 16 random
    // ones.
    const std::regex newForm("[0-9a-f]+-[0-9a-f]{8}-0[0-9a-f]{4,}[0-9a-f]{16}");
    struct Case {
        const char* name;
        int64_t created;
        unsigned long long address;
        uint32_t serial;
        const char* shown;  // the id without its 16 random digits
    };
    // Serials are padded to four digits but not cut: 0x2f becomes "002f" and 0x10000 takes five
    // digits, each behind the marker 0.
    const Case cases[] = {
        {"first serial", 0x6790a1b2, 0x0100007f, 1, "6790a1b2-0100007f-00001"},
        {"another address", 0x6790a1b2, 0x0500000a, 0x2f, "6790a1b2-0500000a-0002f"},
        {"serial past 0xffff", 0x6790a1b2, 0x0100007f, 0x10000, "6790a1b2-0100007f-010000"},
    };
    std::set<std::string> randomParts;
    // The directory does not exist, so storing and recalling sessions here has to work from memory
    // alone.
    VrdUsers users("/nonexistent/users/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = VrdUsers::MakeSessionId(c.created, c.address, c.serial);
        EXPECT_TRUE(std::regex_match(id, newForm)) << id;
        EXPECT_EQ(id.substr(0, id.size() - 16), c.shown);
        randomParts.insert(id.substr(id.size() - 16));
        EXPECT_EQ(VrdUsers::MaskedSessionId(id), std::string(c.shown) + "...");

        // The password marker is the first character after the last "-".
        ZmUserInfo* user;
        const char* stored;
        {
            JxScopedLock lock(users.userMapLock);
            // The map owns the record; `user` stays usable after the lock is released because the
            // entry is not replaced.
            user = (users.userMap[c.name] = std::make_unique<ZmUserInfo>(c.name, 3)).get();
            stored = users.addUserSession(user, id.c_str(), 100, 1);
        }
        // Skips the "-" and the marker 0, then puts 1 in its place, since the session was added as
        // password-validated. "00001" and its random digits must be stored as "10001" and the same
        // digits.
        const std::string validated = "1" + id.substr(id.rfind('-') + 2);
        EXPECT_EQ(std::string(stored).substr(id.rfind('-') + 1), validated);
        EXPECT_STREQ(users.RecallUserForSession(stored, c.address), c.name);
        // A session belongs to the address in its id; the neighbouring address gets nothing, even
        // with the right text.
        EXPECT_EQ(users.RecallUserForSession(stored, c.address + 1), nullptr);
    }
    // One entry per id, so a smaller set means two ids shared their random part.
    EXPECT_EQ(randomParts.size(), std::size(cases)) << "the random digits repeat";

    // Ids of the older form (no random digits) and third fields of up to 32 digits restore.
    struct Recall {
        const char* name;
        std::string id;
        bool known;
        const char* shown;
    };
    // The limit counts the whole third field, marker included: "1" and 31 more digits make 32 and
    // are known, one digit more is not. Without the 16 random digits of the new form, only the
    // first four characters of the id are shown. A null `shown` leaves the masked form unchecked.
    const Recall recalls[] = {
        {"older form: all of it is the secret", "18c3a-0100007f-10001", true, "18c3..."},
        {"32 digits", "18c3a-0100007f-1" + std::string(31, 'e'), true, nullptr},
        {"33 digits", "18c3a-0100007f-1" + std::string(32, 'e'), false, nullptr},
        {"not hexadecimal", "18c3a-0100007f-1000g", false, "18c3..."},
    };
    for (const Recall& c : recalls) {
        SCOPED_TRACE(c.name);
        {
            JxScopedLock lock(users.userMapLock);
            // "first serial" is the name of the first row above, which left its record in the map.
            // Renaming or removing that row would make this pointer null.
            users.addUserSession(users.userMap["first serial"].get(), c.id.c_str(), 100, 0);
        }
        EXPECT_EQ(users.RecallUserForSession(c.id.c_str(), 0x0100007f) != nullptr, c.known);
        if (c.shown != nullptr) {
            EXPECT_EQ(VrdUsers::MaskedSessionId(c.id), c.shown);
        }
    }
}

// A login from 10.0.0.5 at a fixed time.
struct LoginRequest {
    // The time becomes the first field of the session id, so the default makes ids begin with
    // "6790a1b2".
    explicit LoginRequest(double time = 0x6790a1b2) : request(-1, kHere, nullptr)
    {
        request.creationTime = time;
    }
    VrdRequest request;
};

// Covers first the table of modes, then a renewal, then a repeated test login. The rows share two
// registries and run in order, because serials and used challenges carry over from row to row.
TEST(VrdUsersLogin, NewLoginSessionInEachMode)
{
    zmtest::ScratchDir scratch("zmvalidator");
    Registry open(Crews(""));
    Registry checked(Crews(WriteValidator(scratch), R"("bob")"));
    // Issued a single time: the password row consumes it, and the next row sends the same
    // credentials and must be refused.
    checked.users.MemorizeIssuedChallenge("5512340x77", kHere);
    const std::string credential = Credential("5512340x77", kPassword);

    struct Case {
        const char* name;
        Registry* registry;
        const char* login;
        // In test mode this holds the wanted session id instead of credentials.
        const char* credentials;
        VrdUsers::UserCreationMode mode;
        const char* expect;  // regular expression of the id, or null: refused
    };
    // The marker after the second "-" is 0 without a validator and 1 for an exemption or a checked
    // password. Serials count per registry, which is why "ann" gets 0002 in `checked` after "bob"
    // took 0001. The renewal row passes no record and is refused for that.
    const Case cases[] = {
        {"no validator: marker 0", &open, "ann", nullptr, VrdUsers::CredentialLoginMode,
         "6790a1b2-0500000a-00001[0-9a-f]{16}"},
        {"exempt: marker 1", &checked, "bob", nullptr, VrdUsers::CredentialLoginMode,
         "6790a1b2-0500000a-10001[0-9a-f]{16}"},
        {"password: marker 1", &checked, "ann", credential.c_str(), VrdUsers::CredentialLoginMode,
         "6790a1b2-0500000a-10002[0-9a-f]{16}"},
        {"challenge used up", &checked, "ann", credential.c_str(), VrdUsers::CredentialLoginMode,
         nullptr},
        {"test session", &open, "bob", "5f00-100007f-1", VrdUsers::TestLoginMode,
         "5f00-100007f-1"},
        {"a recall makes no session", &open, "ann", nullptr, VrdUsers::RecallSessionMode,
         nullptr},
        {"a renewal needs the verified record", &open, "bob", nullptr, VrdUsers::RenewLoginMode,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginRequest login;
        zmtest::LogCapture log(kZmLogTrace);
        const bool test = c.mode == VrdUsers::TestLoginMode;
        // The third argument changes meaning with the mode: the client's host name normally, the
        // session id for a test login. A test login also has no request.
        const char* id = c.registry->users.NewLoginSession(
            c.login, test ? nullptr : c.credentials, test ? c.credentials : "client.example",
            test ? nullptr : &login.request, c.mode, nullptr);
        const std::string host = test ? "localhost" : "client.example";
        if (c.expect == nullptr) {
            EXPECT_EQ(id, nullptr);
            EXPECT_NE(log.Text().find("NOTICE login DENIED for: '" + std::string(c.login) + "@" +
                                      host + "'"),
                      std::string::npos)
                << log.Text();
            continue;
        }
        ASSERT_NE(id, nullptr) << log.Text();
        EXPECT_TRUE(std::regex_match(id, std::regex(c.expect))) << id;
        // The acceptance line carries the masked id, so a log reader can tell sessions apart
        // without being able to use them.
        EXPECT_NE(log.Text().find("NOTICE login accepted for: '" + std::string(c.login) + "@" +
                                  host + " [" + VrdUsers::MaskedSessionId(id) + "]'"),
                  std::string::npos)
            << log.Text();
        if (!test) {
            // The last 16 characters are the random digits.
            EXPECT_EQ(log.Text().find(std::string(id).substr(strlen(id) - 16)),
                      std::string::npos) << "random digits in the log";
            // A successful login also enters the record into the request.
            ASSERT_NE(login.request.user, nullptr);
            EXPECT_EQ(login.request.user->name, c.login);
        }
        const std::string base = c.registry->UsersDir() + c.login;
        for (const std::string& dir :
             {base + "/sessions/" + id, base + "/filters", base + "/preferences"})
            EXPECT_TRUE(Exists(dir)) << dir;
        // A test session is recalled from 0x0100007f, the address its id writes as "100007f",
        // without the leading zero.
        EXPECT_STREQ(c.registry->users.RecallUserForSession(id, test ? 0x0100007f : kHere),
                     c.login);
    }

    // A renewal: a new id in the same record, as password-validated as the one it renews.
    LoginRequest first;
    const char* old = checked.users.NewLoginSession("bob", nullptr, "client.example",
                                                    &first.request, VrdUsers::CredentialLoginMode,
                                                    nullptr);
    ASSERT_NE(old, nullptr);
    // 14 seconds after the first login, so the new id begins with "6790a1c0" and differs from the
    // old one in its time as well.
    LoginRequest renew(0x6790a1c0);
    // A renewal needs the record and the id being renewed; no credentials are passed, because the
    // old session vouches for the login.
    renew.request.user = first.request.user;
    renew.request.sessionId = old;
    const char* renewed = checked.users.NewLoginSession(
        "bob", nullptr, "client.example", &renew.request, VrdUsers::RenewLoginMode,
        renew.request.user);
    ASSERT_NE(renewed, nullptr);
    // The marker 1 is inherited from the old session; the 20 digits after it are the four of the
    // serial and the 16 random ones.
    EXPECT_TRUE(std::regex_match(renewed, std::regex("6790a1c0-0500000a-1[0-9a-f]{20}")))
        << renewed;
    // The request now carries the new id, so the rest of its handling uses the renewed session.
    EXPECT_EQ(renew.request.sessionId, renewed);
    // Renewing does not end the old session: both ids lead to the same record.
    for (const char* id : {old, renewed}) {
        EXPECT_EQ(checked.users.VerifyUserLogin("bob", id, nullptr, 0x6790a1d0,
                                                VrdUsers::RecallSessionMode, 0, nullptr),
                  first.request.user) << id;
    }

    // The test session again: the same session, touched.
    const char* again = open.users.NewLoginSession("bob", nullptr, "5f00-100007f-1", nullptr,
                                                   VrdUsers::TestLoginMode, nullptr);
    ASSERT_NE(again, nullptr);
    JxScopedLock lock(open.users.userMapLock);
    // Logging in again with the same test id reuses its entry, and the refused renewal of "bob"
    // left none behind.
    EXPECT_EQ(open.users.userMap["bob"]->sessions.size(), 1u);
}

// A ban arriving with a reload must close both ways in: the session that already exists and each
// mode that would make a new one.
TEST(VrdUsersLogin, BannedAtTheLastLoadLogsInInNoMode)
{
    Registry r(Crews(""));
    const char* test = r.users.NewLoginSession("ann", nullptr, "5f00-100007f-7", nullptr,
                                               VrdUsers::TestLoginMode, nullptr);
    ASSERT_NE(test, nullptr);
    // Copied, so that the test does not depend on the registry keeping its own text after the
    // reload.
    const std::string session = test;
    ZmUserInfo* ann = r.users.VerifyUserLogin("ann", session.c_str(), nullptr, time(nullptr),
                                              VrdUsers::RecallSessionMode, 0, nullptr);
    ASSERT_NE(ann, nullptr);
    r.Load(Crews("", "", R"("ann")"));
    // The reload changes the level in the existing record, which is why the pointer taken earlier
    // shows it.
    EXPECT_EQ(ann->level, 0);

    EXPECT_EQ(r.users.VerifyUserLogin("ann", session.c_str(), nullptr, time(nullptr),
                                      VrdUsers::RecallSessionMode, 0, nullptr),
              nullptr);
    LoginRequest login;
    // The request is filled in as a renewal would need it, so the refusal comes from the level and
    // not from a missing record or id.
    login.request.user = ann;
    login.request.sessionId = session;
    const struct {
        const char* name;
        VrdUsers::UserCreationMode mode;
        const char* third;
        VrdRequest* request;
        ZmUserInfo* user;
    } modes[] = {
        {"credentials", VrdUsers::CredentialLoginMode, "client", &login.request, nullptr},
        {"renewal", VrdUsers::RenewLoginMode, "client", &login.request, ann},
        {"test session", VrdUsers::TestLoginMode, "5f00-100007f-8", nullptr, nullptr},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(r.users.NewLoginSession("ann", nullptr, m.third, m.request, m.mode, m.user),
                  nullptr);
    }
}

// 14 times 86400 seconds is 1209600. A session idle for exactly that long is accepted, and one
// second more ends it.
TEST(VrdUsersLogin, SessionIdleForFourteenDaysIsGone)
{
    const struct {
        const char* name;
        int64_t idle;
        bool accepted;
    } cases[] = {
        {"idle 14 days", 1209600, true},
        {"idle 14 days and a second", 1209601, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry r(Crews(""));
        ZmUserInfo* ann;
        const char* id;
        {
            JxScopedLock lock(r.users.userMapLock);
            ann = (r.users.userMap["ann"] = std::make_unique<ZmUserInfo>("ann", 3)).get();
            // Added by hand with last use at 1000, so the idle time is fixed by the `now` given to
            // VerifyUserLogin and not by the clock.
            id = r.users.addUserSession(ann, "18c3a-0100007f-00001", 1000, 0);
        }
        EXPECT_EQ(r.users.VerifyUserLogin("ann", id, nullptr, 1000 + c.idle,
                                          VrdUsers::RecallSessionMode, 0, nullptr) != nullptr,
                  c.accepted);
        JxScopedLock lock(r.users.userMapLock);
        // Checking an expired session also removes it; a refusal that left the entry in place
        // would fail here.
        EXPECT_EQ(ann->sessions.size(), c.accepted ? 1u : 0u) << "dropped from the record";
    }
}

TEST(VrdUsersLogin, UnsafeLoginsAreRefusedInEveryMode)
{
    // "_shared_" is listed in "ValidLogins", so only its name can refuse it. The others hold a
    // newline, a delete character or a slash, name the parent directory, or are empty; a login
    // also names a directory under the users directory.
    const char* logins[] = {"_shared_", "a\nb", "del\x7f", "a/b", "..", ""};
    Registry r(Crews(""));
    for (const char* name : logins) {
        SCOPED_TRACE(name);
        zmtest::LogCapture log(kZmLogNotice);
        LoginRequest login;
        EXPECT_EQ(r.users.NewLoginSession(name, nullptr, "client", &login.request,
                                          VrdUsers::CredentialLoginMode, nullptr),
                  nullptr);
        EXPECT_EQ(r.users.NewLoginSession(name, nullptr, "5f00-100007f-9", nullptr,
                                          VrdUsers::TestLoginMode, nullptr),
                  nullptr);
        EXPECT_EQ(log.Text().find("login accepted"), std::string::npos);
        // The name is logged in its escaped form, so the newline in "a\nb" cannot start a log line
        // of its own.
        EXPECT_NE(log.Text().find("NOTICE login DENIED for: '" + zmLogSafeText(name) +
                                  "@localhost'\n"),
                  std::string::npos)
            << log.Text();
        // A record of such a name (made by hand) verifies as none.
        {
            JxScopedLock lock(r.users.userMapLock);
            // A reference to the map slot, so the assignment below puts the record into the map
            // itself.
            auto& user = r.users.userMap[name];
            user = std::make_unique<ZmUserInfo>(name, 3);
            r.users.addUserSession(user.get(), "18c3a-0100007f-00009", 1000, 0);
        }
        // The session exists and is not idle, since 1000 is also its last use, so the name is what
        // causes the refusal.
        EXPECT_EQ(r.users.VerifyUserLogin(name, "18c3a-0100007f-00009", nullptr, 1000,
                                          VrdUsers::RecallSessionMode, 0, nullptr),
                  nullptr);
    }
    std::list<std::string> made;
    // None of the refused attempts may have left a directory for its login.
    EXPECT_EQ(ZmGetDirectoryEntries(r.UsersDir().c_str(), made, 3, nullptr), 0);
}

TEST(VrdUsersLogin, OneAddressHoldsAtMost64Challenges)
{
    zmtest::ScratchDir scratch("zmvalidator");
    Registry r(Crews(WriteValidator(scratch)));
    // Address and index together make each challenge text distinct; address 1 and index 0 give
    // "9110x100000".
    auto challenge = [](int address, int i) {
        return "91" + std::to_string(address) + "0x" + std::to_string(100000 + i);
    };
    // Answers from the address the challenge was issued to, with the right password, so false
    // means the challenge is no longer held. A true result has also consumed it.
    auto answer = [&](int address, int i) {
        int validated = 0;
        return r.users.checkSitePassword(
            "ann", Credential(challenge(address, i), kPassword).c_str(),
            static_cast<unsigned long long>(address), &validated);
    };
    // Issued before the flood from address 1, which makes it the oldest of all; a limit applied
    // across addresses would drop it first.
    r.users.MemorizeIssuedChallenge(challenge(2, 0).c_str(), 2);
    // Counts from 0 to 64, so 65 are issued and the cap is passed by exactly one.
    for (int i = 0; i <= 64; ++i) r.users.MemorizeIssuedChallenge(challenge(1, i).c_str(), 1);
    EXPECT_FALSE(answer(1, 0)) << "the oldest of 65 is forgotten";
    EXPECT_TRUE(answer(1, 1));
    EXPECT_TRUE(answer(1, 64));
    EXPECT_TRUE(answer(2, 0)) << "another address keeps its challenge";

    // Consumed challenges free their places: 62 held, two more, and none is forgotten.
    for (int i = 0; i < 2; ++i) r.users.MemorizeIssuedChallenge(challenge(1, 65 + i).c_str(), 1);
    // Index 2 is the oldest still held. With 62 + 2 = 64 the cap is reached but not passed, so it
    // must remain.
    EXPECT_TRUE(answer(1, 2));

    // The overall bound: past 10000 held, all are forgotten at the next issue.
    Registry many(Crews(WriteValidator(scratch)));
    // Fifty per address stays below the cap of 64, so only the overall bound is tested. The 10001
    // challenges are spread over addresses 1000 to 1200.
    for (int i = 0; i <= 10000; ++i)
        many.users.MemorizeIssuedChallenge(challenge(1000 + i / 50, i).c_str(), 1000 + i / 50);
    // This issue finds more than 10000 held, clears them and then stores its own, which the last
    // check can therefore still answer.
    many.users.MemorizeIssuedChallenge(challenge(7, 0).c_str(), 7);
    int validated = 0;
    EXPECT_FALSE(many.users.checkSitePassword(
        "ann", Credential(challenge(1000, 0), kPassword).c_str(), 1000, &validated));
    EXPECT_TRUE(many.users.checkSitePassword(
        "ann", Credential(challenge(7, 0), kPassword).c_str(), 7, &validated));
}

TEST(VrdUsersLogin, EndSessionRemovesEverything)
{
    // Called before the first filter is created, as the test uses filters outside the program that
    // would normally set them up.
    ZmFilterSystemInit();
    Registry r(Crews(""));
    LoginRequest login;
    const char* made = r.users.NewLoginSession("ann", nullptr, "client", &login.request,
                                               VrdUsers::CredentialLoginMode, nullptr);
    ASSERT_NE(made, nullptr);
    // The copy outlives the session, whose own text may go when EndSession removes it.
    const std::string id = made;
    ZmUserInfo* ann = login.request.user;
    auto* filter = new ZmSearchFilter;
    filter->name = "mine";
    filter->refcount = 2;  // one for the slot, one for the test
    {
        JxScopedLock lock(r.users.userMapLock);
        // Placed in the session under the lock; from here on the session holds one of the two
        // references.
        ann->sessions[id].jobFilter = filter;
    }
    const std::string dir = r.UsersDir() + "ann/sessions/" + id;
    ASSERT_TRUE(Exists(dir));

    r.users.EndSession("ann", id.c_str());
    EXPECT_EQ(r.users.RecallUserForSession(id.c_str(), kHere), nullptr) << "index entry";
    {
        JxScopedLock lock(r.users.userMapLock);
        EXPECT_EQ(ann->sessions.count(id), 0u) << "record entry";
    }
    // The test's own reference keeps the filter alive, so its count can be read after the session
    // is gone.
    EXPECT_EQ(filter->refcount, 1) << "cached filter released";
    EXPECT_FALSE(Exists(dir));
    // Gives back the reference the test kept.
    ZmFilterRecycle(filter, false);

    // A session no longer in memory still loses its directory.
    const std::string stale = r.UsersDir() + "ann/sessions/18c3a-0500000a-00042";
    // The parent directory is there from the login above. Only the last part is made by hand, with
    // no entry in the record or the index.
    ASSERT_EQ(mkdir(stale.c_str(), 0755), 0);
    r.users.EndSession("ann", "18c3a-0500000a-00042");
    EXPECT_FALSE(Exists(stale));
}

TEST(VrdUsersLogin, LoadWithoutValidatorIsSevere)
{
    const struct {
        const char* name;
        // Inserted into the crews text as written; the `${NAME-text}` form stands for the text
        // when the variable is not set.
        std::string validator;
        const char* debug;
        bool severe;
    } cases[] = {
        {"none", "", "DEBUG  password validator: (not enabled)", true},
        {"PAM", "internal:PAM", "DEBUG  password validator: internal:PAM", false},
        {"shown unexpanded", "internal:PAM:${ZM_NO_SUCH_VARIABLE_ZM-zembrel}",
         "DEBUG  password validator: internal:PAM:${ZM_NO_SUCH_VARIABLE_ZM-zembrel}", false},
        {"expanding to nothing", "${ZM_NO_SUCH_VARIABLE_ZM}",
         "DEBUG  password validator: (not enabled)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Started before the registry, because the lines looked for are written while its
        // constructor loads the crews.
        zmtest::LogCapture log(kZmLogDebug);
        Registry r(Crews(c.validator));
        EXPECT_NE(log.Text().find(c.debug), std::string::npos) << log.Text();
        // Compares whether the line was found with whether it is expected, so one statement covers
        // presence and absence. A setting that expands to nothing counts as none and must be
        // reported too.
        EXPECT_EQ(log.Text().find("SEVERE no SitePasswordValidator in crews.config: dashboard "
                                  "logins are not password-checked\n") != std::string::npos,
                  c.severe) << log.Text();
    }

    // The stock file checks passwords with PAM.
    zmtest::LogCapture log(kZmLogDebug);
    // Loads the configuration file from the source tree, so a change there that drops or alters
    // the validator fails this test.
    Registry stock(zmtest::ScratchDir::read(ZM_SOURCE_DIR "/config/crews.config"));
    std::string setting;
    EXPECT_TRUE(stock.users.GetPasswordValidator(&setting));
    EXPECT_EQ(setting, "internal:PAM");
    EXPECT_EQ(log.Text().find("SEVERE"), std::string::npos) << log.Text();
}

}  // namespace
