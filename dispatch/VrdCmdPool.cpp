// VrdCmdPool: handing out and taking back command records.
#include "dispatch/VrdCmdPool.h"

VrdCmdPool* VrdCmdPool::theCmdPool = nullptr;

VrdCmdPool::VrdCmdPool()
{
    theCmdPool = this;
}

VrdCmdPool::~VrdCmdPool()
{
    {
        JxScopedLock hold(poolLock);
        // The free list holds only pointers into these arrays, so deleting the blocks frees every
        // record and the list is merely cleared.
        for (VrdCmd* block : blocks) delete[] block;
        blocks.clear();
        freeList.clear();
        if (theCmdPool == this) theCmdPool = nullptr;
    }
}

VrdCmd* VrdCmdPool::NewCmdFromPool()
{
    JxScopedLock hold(poolLock);
    if (freeList.empty()) {
        VrdCmd* block = new VrdCmd[kBlockSize];
        blocks.push_back(block);
        // Record 1 is handed out first, records 2 onwards follow in order.
        freeList.reserve(freeList.size() + kBlockSize - 1);
        // Pushed from 1023 down to 1, so that the next pop_back yields block[1], then block[2].
        for (int i = kBlockSize - 1; i >= 1; --i) freeList.push_back(&block[i]);
        return &block[0];
    }
    VrdCmd* cmd = freeList.back();
    freeList.pop_back();
    cmd->ResetDefaults();
    return cmd;
}

void VrdCmdPool::RecycleCmd(VrdCmd* cmd)
{
    VrdCmdPool* pool = theCmdPool;
    if (pool == nullptr || cmd == nullptr) return;
    JxScopedLock hold(pool->poolLock);
    // The list isn't searched for duplicates: a record must be returned once only, or two callers
    // would get it.
    pool->freeList.push_back(cmd);
}
