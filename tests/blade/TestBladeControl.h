// TestBladeControl: the test blade's control interface on its "lp" port, which the engine's
// blade-side actions call:
//
//   "/blade/ctrl?wake=1"             ask for work at once
//   "/blade/ctrl?nimby=V&pv=STAMP"   keep V as the nimby setting of the blade's next requests
//   "/blade/jdelete?...&jid=J&cids=C.R,...&cid=C,..."
//                                    kill the named commands of job J ("cids", else "cid");
//                                    their exits are reported with the signal code and
//                                    "swept=1"; 404 when the blade runs none of them
//
// Any other "/blade/ctrl" request is answered 200, any other path 404. A test can make a
// control port answer 500 to everything, or hold its port without listening, so that the
// engine's calls are refused.
//
// AnswerControl and ServeControlConnection run on the thread that owns the blade (the farm's
// loop). TestBladeControlServer is a stand-in blade's port with a thread of its own, which
// calls its ControlActions; those must then be safe to call from that thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testblade {

// What a control request asks of a blade.
class ControlActions {
public:
    virtual ~ControlActions() = default;
    // Asks for work at once instead of after its wait.
    virtual void Wake() = 0;
    // The nimby value sent in later requests; empty: none.
    virtual void SetNimby(const std::string& value) = 0;
    // Kills the named commands of job jid: cids is "cid.rev,..." (a revision may be
    // missing). Returns how many of them the blade ran or held.
    virtual int Sweep(unsigned long long jid, const std::string& cids) = 0;
};

enum class ControlMode {
    Answer,        // carry the requests out
    Fail500,       // answer every request 500, do nothing
    NotListening,  // the port is bound but not listening: connections are refused
};

struct ControlAnswer {
    int status = 404;
    std::string body;
};

// The answer to one request target ("/blade/ctrl?wake=1"), carrying it out on blade.
ControlAnswer AnswerControl(const std::string& target, ControlActions& blade);

// The target of the one request read from the connected socket fd (at most a second for it
// to arrive); empty when none came.
std::string ReadControlTarget(int fd);
// Answers that request as mode says (an empty target: 404) and closes fd.
void AnswerControlConnection(int fd, const std::string& target, ControlActions& blade,
                             ControlMode mode);
// Both: reads, answers, closes; returns the target.
std::string ServeControlConnection(int fd, ControlActions& blade, ControlMode mode);

// A TCP socket bound to port (0: any free one) on all addresses, or on the loopback address
// only; listening unless mode is NotListening. Returns the socket, or -1 with errno set;
// *boundPort receives the port it got.
int OpenControlSocket(int port, bool loopbackOnly, ControlMode mode, int* boundPort);

// A stand-in blade's control port on 127.0.0.1 and a free port, served by its own thread
// until destruction. Every request target it received is kept, in arrival order.
class TestBladeControlServer {
public:
    TestBladeControlServer(ControlActions& blade, ControlMode mode = ControlMode::Answer);
    ~TestBladeControlServer();
    TestBladeControlServer(const TestBladeControlServer&) = delete;
    TestBladeControlServer& operator=(const TestBladeControlServer&) = delete;

    bool ok() const { return fd_ >= 0; }
    int Port() const { return port_; }
    // "127.0.0.1:port", as the engine names a blade's control port.
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Between Answer and Fail500; a port made NotListening stays so.
    void SetMode(ControlMode mode) { mode_ = mode; }
    std::vector<std::string> Targets();

private:
    void serve();

    ControlActions& blade_;
    std::atomic<ControlMode> mode_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> targets_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace testblade
