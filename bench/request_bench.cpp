// Request intake on one core: typical blade requests made into route-ready requests
// (completion check, parse, credentials, peer name), as the main loop and the "usher" do.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/VrdRequest.h"

namespace {

// Puts two fixed HTTP texts, a GET and a POST with a body, through the intake steps of VrdRequest.
// Both benchmarks share IntakeOne, which assigns the text to requestText directly, so no
// connection is read. Every iteration builds and deletes its own request, which puts construction
// and destruction inside the timed figure.
const std::string kBladeWorkRequest =
    "GET /Zembrel/task?q=nextcmd&hnm=blade042&lp=9005&nimby=0&pnm=linux64"
    "&svckeys=linux%2Cprman%2Cnuke&udi=1.5&slots=8&maxslots=8&onlyprobe=0 HTTP/1.1\r\n"
    "Host: zembrel-engine:80\r\n"
    "User-Agent: ZembrelBlade/2.4\r\n"
    "X-Zembrel-Blade: 18c3a2f0-linux64\r\n"
    "Accept-Encoding: gzip\r\n"
    "Connection: close\r\n\r\n";

// Content-Length has to match the body, here 82 + 32 = 114 bytes; change both together.
const std::string kBladeStatusReport =
    "POST /Zembrel/task HTTP/1.1\r\n"
    "Host: zembrel-engine:80\r\n"
    "User-Agent: ZembrelBlade/2.4\r\n"
    "X-Zembrel-Blade: 18c3a2f0-linux64\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 114\r\n\r\n"
    "q=cstatus&jid=J10234&cid=17&rev=2&hnm=blade042&lp=9005&rc=0&secs=312.5&tuser=300.1"
    "&tsys=4.2&maxrss=812&maxvsz=2048";

void IntakeOne(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        auto* request = new VrdRequest(-1, 0x2a01a8c0, nullptr);
        request->requestText = text;
        // The chain stops at the first step that returns false, so a text must pass all three for
        // the figure to cover the full path.
        bool routable = request->IsComplete() && request->ParseRequest() &&
                        request->LocateCredentials();
        benchmark::DoNotOptimize(routable);
        benchmark::DoNotOptimize(request->GetPeerName().size());
        delete request;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BladeWorkRequest(benchmark::State& state) { IntakeOne(state, kBladeWorkRequest); }
void BM_BladeStatusReport(benchmark::State& state) { IntakeOne(state, kBladeStatusReport); }

}  // namespace

BENCHMARK(BM_BladeWorkRequest);
BENCHMARK(BM_BladeStatusReport);
BENCHMARK_MAIN();
