// Feeds arbitrary bytes to the request parse and the completion rule, as a client could.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/ZmHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string request(reinterpret_cast<const char*>(data), size);
    unsigned long contentLength = 0, headerEnd = 0, searched = 0, extra = 0;
    bool whole = ZmHttpIsRequestComplete(request, contentLength, headerEnd, searched, extra);
    if (whole && (headerEnd > request.size() || extra > request.size())) abort();

    // The same bytes arriving in two reads give the same answer as in one.
    std::string grown = request.substr(0, size / 2);
    unsigned long length2 = 0, headerEnd2 = 0, searched2 = 0, extra2 = 0;
    ZmHttpIsRequestComplete(grown, length2, headerEnd2, searched2, extra2);
    grown = request;
    bool whole2 = ZmHttpIsRequestComplete(grown, length2, headerEnd2, searched2, extra2);
    if (whole2 != whole || headerEnd2 != headerEnd || length2 != contentLength) abort();
    ZmHttpIsRequestTooLarge(request, contentLength, headerEnd);

    ZmHttpParamMap map;
    if (ZmHttpExtractRequest(request, map) == 1) {
        auto it = map.find("_TransferOffset_");
        if (it != map.end() && std::stoul(it->second) > request.size()) abort();
        if (map.find("0") == map.end()) abort();
    }
    return 0;
}
