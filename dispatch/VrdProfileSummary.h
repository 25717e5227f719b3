// VrdProfileSummary: what dispatch keeps of one blade profile of "blade.config": the access
// rules that decide which crews may use its blades, its idle rating and the service keys
// its blades provide, framed by commas for the service-key matcher.
//
// The queue editor builds one summary per profile at each load of "blade.config" and owns
// them until the next load or its own end. Summaries are read and replaced only under the
// queue editor's job-set lock, and so is the shared access dictionary (s_sharedAccess),
// which the class owns and which summaries without access rules of their own point to.
#pragma once

#include <memory>
#include <string>
#include <vector>

class ZmJsonDict;
class ZmJsonList;

class VrdProfileSummary {
public:
    // Takes "Access" out of `profile`; a dictionary becomes the summary's own, anything
    // else falls back to `sharedAccess` (not owned). "Provides" and "UDI" fall back to the
    // defaults when absent or of the wrong kind.
    VrdProfileSummary(ZmJsonDict* profile, ZmJsonDict* sharedAccess, ZmJsonList* defaultProvides,
                      float defaultUDI);
    ~VrdProfileSummary();
    VrdProfileSummary(const VrdProfileSummary&) = delete;
    VrdProfileSummary& operator=(const VrdProfileSummary&) = delete;

    // Appends each key's name (the part before any "(") and a "," to keyList (made "," when
    // empty); a key with an "R" after its "(" is required: the index of the "," in front of
    // its name is appended to offsets.
    static void FindRequiredKeyOffsets(std::vector<const char*> keys, std::string& keyList,
                                       std::vector<int>& offsets);
    // Deletes the shared access dictionary held so far and keeps `access` (may be null).
    static void SetSharedSummaryData(ZmJsonDict* access);

    std::string keyList;       // ",name,name,"; "," for a profile without keys
    std::vector<int> requiredOffsets;
    float udi = 0.0f;
    std::unique_ptr<ZmJsonDict> ownAccess;  // the profile's own "Access", when a dictionary
    ZmJsonDict* access = nullptr;           // ownAccess, else the shared dictionary given

    static ZmJsonDict* s_sharedAccess;
};
