// Saved search filters: the built-in filter texts.
#include "users/ZmSearchFilter.h"

namespace {

const char kMyJobsFilter[] =
    "{\n"
    "\"Filtername\": \"My Jobs\",\n"
    "\"Mode\": \"All\",\n"
    "\"Rules\": [\n"
    "  {\"title\": \"Job Owner\", \"calls\": \"jobMatchOwner\", \"polarity\": \"does\", "
    "\"mode\": \"equal\", \"data\": \"@myself\"}\n"
    "]\n"
    "}\n";

}  // namespace

const char* ZmFilterGetRuleListMyJobs() { return kMyJobsFilter; }
