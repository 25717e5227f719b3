// The allocator of command records: records are made in blocks of 1024 and handed out
// again, most recently returned first, after their job is freed.
//
// One pool per engine, made and destroyed by the queue editor; theCmdPool points to it while
// it lives. poolLock guards the block list and the free list; nothing else is locked while
// it is held, so any thread may take or return a record.
#pragma once

#include <vector>

#include "dispatch/VrdCmd.h"
#include "foundation/JxMutex.h"

class VrdCmdPool {
public:
    static constexpr int kBlockSize = 1024;

    VrdCmdPool();
    // Destroys every record of every block; a later RecycleCmd does nothing.
    ~VrdCmdPool();
    VrdCmdPool(const VrdCmdPool&) = delete;
    VrdCmdPool& operator=(const VrdCmdPool&) = delete;

    // A record ready to be filled by VrdCmd::CreateFromCmdDict.
    VrdCmd* NewCmdFromPool();
    // Takes a record back unchanged; it is cleared when handed out again. Nothing happens
    // when no pool exists.
    static void RecycleCmd(VrdCmd* cmd);

    static VrdCmdPool* theCmdPool;

    JxMutex poolLock{300};
    std::vector<VrdCmd*> blocks GUARDED_BY(poolLock);    // each an array of kBlockSize records
    std::vector<VrdCmd*> freeList GUARDED_BY(poolLock);  // the back is the most recently returned
};
