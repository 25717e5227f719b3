// MonLister: the engine statistics texts that dashboards poll and the 's' entries.
#include <algorithm>
#include <cstdio>

#include "engine/VrdRequest.h"
#include "foundation/ZmHttp.h"
#include "users/MonLister.h"

namespace {

// The index is also the block number in ring: queue lengths come first, mailbox counts second.
// Reordering the names alone would label the wrong figures.
constexpr const char* kOwnSeriesNames[] = {"mqn", "nmbox"};

// The sampler's text begins with two blanks before its first member: they become the
// object's opening brace.
void openObject(std::string& text, const std::string& members)
{
    text = members;
    // Only the first blank is overwritten; the second stays behind the brace. The comma added
    // below leads on to the monitor's own members.
    if (text.empty()) text = "{";
    else text[0] = '{';
    text += ",\n";
}

void appendFigure(std::string& out, double value)
{
    char figure[48];
    snprintf(figure, sizeof figure, "%.0lf", value);
    out += figure;
}

}  // namespace

const std::string& MonLister::updateMonitorStats(const std::string& series,
                                                 const std::string& last, int64_t queueLength)
{
    openObject(statsSeries, series);
    openObject(statsLast, last);
    // Both figures go to the same slot of their blocks, so equal positions mean equal age. With
    // ringSamples 4 and ringNext 3 they land in 3 and 7; ringNext wraps to 0, so slot 3 is the
    // newest and slot 0 the oldest.
    ring[size_t(ringNext)] = static_cast<double>(queueLength);
    ring[size_t(ringSamples) + size_t(ringNext)] = static_cast<double>(mailboxes.size());
    ringNext = (ringNext + 1) % ringSamples;
    const int newest = (ringNext + ringSamples - 1) % ringSamples;
    for (int s = 0; s < kOwnSeries; ++s) {
        char head[64];
        snprintf(head, sizeof head, "%s  \"%s\": ", s == 0 ? "" : ",\n", kOwnSeriesNames[s]);
        statsSeries += head;
        statsLast += head;
        const double* values = ring.data() + size_t(s) * size_t(ringSamples);
        statsSeries += '[';
        for (int i = 0; i < ringSamples; ++i) {
            if (i > 0) statsSeries += ',';
            // Starting at ringNext, the slot to be overwritten next, lists the samples from oldest
            // to newest.
            appendFigure(statsSeries, values[(ringNext + i) % ringSamples]);
        }
        statsSeries += ']';
        appendFigure(statsLast, values[newest]);
    }
    statsSeries += "\n}";
    statsLast += "\n}";
    return statsSeries;
}

int MonLister::handlePerfStatsUpdate(VrdRequest* request, std::string& message)
{
    if (request->payload.empty()) {
        message = "{\"rc\": -1}\n";
        return 404;
    }
    // The sampler's text is copied into statsSeries before payload is overwritten, so passing
    // payload itself works. A negative backlog counts as 0.
    request->payload = updateMonitorStats(request->payload, request->requestText,
                                          std::max<int64_t>(request->inboxBacklog, 0));
    const double when = request->handlingTime > 0.0 ? request->handlingTime
                                                    : request->creationTime;
    const int64_t now = static_cast<int64_t>(when);
    for (auto it = mailboxes.begin(); it != mailboxes.end();) {
        MonMailbox& box = *it->second;
        // True means the mailbox has expired and this loop must destroy it; box dangles after the
        // erase.
        if ((box.Mode() == 1 || box.Mode() == 2) &&
            box.AppendJournal('s', request->payload.c_str(), nullptr, nullptr, now, true)) {
            it = mailboxes.erase(it);
            continue;
        }
        ++it;
    }
    message = "{\"rc\": 0}";
    return 200;
}

int MonLister::handleLastStatsSample(VrdRequest* /*request*/, std::string& message)
{
    message = statsLast;
    return kZmHttpJson;
}

int MonLister::handleGetStatsLog(VrdRequest* /*request*/, std::string& message)
{
    // Before the first update the reader gets an empty object instead of an empty body.
    message = statsSeries.empty() ? "{}\n" : statsSeries;
    return kZmHttpJson;
}
