// Limit shares: a limit's capacity divided among projects.
//
// A limit's "Shares" setting names shares after projects and gives each a nominal part, a
// reserve and a cap, as fractions of the limit's sharing basis. Every holder counted in the
// limit is also counted in one share: the first configured share whose label (",name,")
// occurs in the job's project text, else the block's default share (label ",default,").
//
// A LimitShareBlock is owned by its limit (top level) or by the share whose sub-shares it
// holds; destroying a share destroys its sub-share block. Every operation runs under the
// limits registry's lock, taken by the caller; inside it only the key catalog's lock (when
// share names are interned) and the log lock are taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Defined with the limits registry (dispatch/VrdLimitDict.h).
enum LmtIncrMode : int;

class LimitShareBlock;
class ZmJsonDict;

// One share. Copying is not allowed: a share owns its sub-share block.
struct LmtShareParams {
    LmtShareParams() : configured(0), holders(0) {}
    ~LmtShareParams();
    LmtShareParams(const LmtShareParams&) = delete;
    LmtShareParams& operator=(const LmtShareParams&) = delete;

    // Appends the share's listing entry, counting `extra` more holders. Defined with the
    // limit listing.
    void EnumShareState(const char* name, std::string& out, int indent, int extra);

    float nominal = -1.0f;  // normal part of the basis, 0 to 1; -1 while not given
    float reserve = 0.0f;   // part held back for this share while it uses less
    float cap = 1.0f;       // the most the share reaches by borrowing
    uint32_t configured : 1;  // named by the current configuration
    uint32_t holders : 31;
    std::unique_ptr<LimitShareBlock> subShares;  // the share's own "Shares" table
};

class LimitShareBlock {
public:
    LimitShareBlock() = default;
    LimitShareBlock(const LimitShareBlock&) = delete;
    LimitShareBlock& operator=(const LimitShareBlock&) = delete;

    // Configures the block from a "Shares" dictionary (share name to settings; "default"
    // configures the default share), then balances the nominal parts.
    void InitShareBlock(const std::string& limitName, ZmJsonDict* shares);
    // Configures one share from its settings; nothing happens without settings.
    void findOrCreateShare(const std::string& limitName, const std::string& shareName,
                           ZmJsonDict* settings);
    // Rescales nominal parts that sum above 1 and gives the default share the rest.
    void sanitizeShares(const std::string& limitName);

    // Marks every named share unconfigured (recursively) before a reconfiguration.
    void PrepForReconfig();
    // Removes unconfigured shares without holders and empty sub-share blocks; true when
    // named shares remain.
    bool TidyAfterConfig();

    // Chooses the share of `projects` (a canonical project text, or null for none) and tests
    // whether one more holder of `slots` fits the pool and the share at sharing basis
    // `basis`. Returns the share to count the holder in, or null when it does not fit.
    // `borrowed` tells whether it fits only above the share's nominal part. *shareKey
    // receives the chosen share's interned label: hand exactly that to DecrShareFromBlock
    // when the holder is released. A trace line is appended to *trace when given. The
    // caller adds the holder to the returned share.
    LmtShareParams* TestSharing(const std::string& limitName, const char* projects, int slots,
                                int basis, LmtIncrMode mode, bool& borrowed,
                                const char** shareKey = nullptr, std::string* trace = nullptr);
    // Releases one holder. `text` is the label TestSharing gave, which releases exactly that
    // share; a project text (holders restored without a label) releases from the first
    // share, configured or not, whose label occurs in it ignoring case; a text matching no
    // share, or null, releases from the default share. A holder that TestSharing did not
    // place in a share must not be released here. Counts never go below 0.
    void DecrShareFromBlock(const char* text);

    // Appends the block's listing entry. Defined with the limit listing.
    void EnumerateShares(std::string& out, int indent, int basis);

    // The table order is the interned names' pointer order; any stable order serves.
    std::map<const char*, LmtShareParams> table;  // by interned share name
    LmtShareParams defaultShare;
};

// The longest share name a label carries; longer names are cut.
constexpr size_t kLmtShareLabelNameMax = 252;
