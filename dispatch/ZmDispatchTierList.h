// Dispatch tiers: every job belongs to a named tier whose priority and scheduling mode decide
// where its jobs stand in the global dispatch order (VrdJob::operator<).
//
// One ZmDispatchTierList per engine, held by value by the queue editor; it is built with its
// one tier "default" (priority 50.0, P+FIFO, a configured item) and destroyed with the queue
// editor. Tiers are never removed: a tier the settings stop naming becomes expired and takes
// the default tier's priority, pause and mode until it is named again.
//
// Threads and locks: every call runs under the queue editor's job-set lock (configuration
// and pause on the queue editor's thread, look-ups while jobs are built or edited,
// comparisons during the assigner's walk). The list takes no lock of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

enum ZmJobSortMode {
    SortPFifo = 0,
    SortPRoundRobin = 1,
    SortPActiveCount = 2,
    SortPActiveCountRR = 3,
    SortPCheckpoint = 4,
    SortUserShare = 5,
    SortUnset = 6,  // no mode given: keep the current one
};

// One row of the mode table: the mode, its name and the text that explains it. The table
// ends with a row whose mode is SortUnset and whose texts are null.
struct ZmJobSortModeInfo {
    ZmJobSortMode mode;
    const char* name;
    const char* meaning;
};
extern const ZmJobSortModeInfo kZmJobSortModes[];

// The refusal note of a job held back by its tier's pause begins with this text.
inline constexpr const char* kZmTierPauseNotePrefix = "admin paused job tier: ";

class ZmDispatchTier {
public:
    ZmDispatchTier(const char* name, float priority, ZmJobSortMode mode, bool configItem);

    // The mode's name from the table.
    const char* GetTierSortModeName() const;

    std::string name;       // unique within the list
    std::string pauseNote;  // kZmTierPauseNotePrefix + name
    float priority;         // higher dispatches first
    ZmJobSortMode mode;
    bool configItem;        // named by the current "DispatchTiers"
    bool expired = false;   // not named by the last "DispatchTiers", unused since
    bool paused = false;    // set and cleared by the queue editor's tier pause
};

class ZmDispatchTierList {
public:
    // The list with its one tier "default" (priority 50.0, P+FIFO, configured), which is also
    // the default tier.
    ZmDispatchTierList();
    // Frees every tier.
    ~ZmDispatchTierList();
    ZmDispatchTierList(const ZmDispatchTierList&) = delete;
    ZmDispatchTierList& operator=(const ZmDispatchTierList&) = delete;

    // Rebuilds the tiers from the "DispatchTiers" JSON object and the "JobSchedulingMode"
    // name, then rewrites both texts in their normal form (the listing, and the default
    // tier's mode name with its meaning). Returns 0, or the parser's error number when
    // tiersText is not valid JSON (tiers unchanged, tiersText rewritten, modeText kept).
    int ConfigureTiers(std::string& tiersText, std::string& modeText);

    // The mode of that name (exact match); an unknown name logs a NOTICE and gives P+FIFO.
    static ZmJobSortMode resolveJobSortMode(const std::string& name);

    // The tier of that name (null or empty: "default"), made when missing. An existing tier
    // takes a mode other than SortUnset, a given priority and a true configItem, and stops
    // being expired. A new tier takes what is given, else the default tier's priority and
    // mode, and is appended.
    ZmDispatchTier* FindOrCreateTier(const char* name, ZmJobSortMode mode, float* priority,
                                     bool configItem);
    // The tier of that name, or null (also for a null or empty name).
    ZmDispatchTier* FindTierByName(const char* name) const;

    // Every tier, the default one included, becomes expired and loses its configItem mark.
    void markTiersExpired();
    // Every expired tier takes the default tier's priority, pause and mode.
    void RevertExpiredToDefault();

    // Writes the tier listing JSON (sorting the list by priority first when needed).
    void enumerateTiersAsList(std::string& out);

    // Jobs keep pointers to their tiers: a tier stays where it was made until the list dies.
    std::vector<std::unique_ptr<ZmDispatchTier>> tiers;  // insertion order until sorted
    ZmDispatchTier* defaultTier = nullptr;               // also in tiers
    bool sorted = false;                                 // tiers are in listing order
};
