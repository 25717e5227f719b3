// Feeds arbitrary bytes to the request parse and the completion rule, as a client could.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/ZmHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string request(reinterpret_cast<const char*>(data), size);
    unsigned long contentLength = 0, headerEnd = 0, extra = 0;
    if (ZmHttpIsRequestComplete(request, contentLength, headerEnd, extra)) {
        if (headerEnd > request.size() || extra > request.size()) abort();
    }
    ZmHttpIsRequestTooLarge(request, contentLength, headerEnd);

    std::map<std::string, std::string> map;
    if (ZmHttpExtractRequest(request, map) == 1) {
        auto it = map.find("_TransferOffset_");
        if (it != map.end() && std::stoul(it->second) > request.size()) abort();
        if (map.find("0") == map.end()) abort();
    }
    return 0;
}
