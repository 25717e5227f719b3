#include "support/BareEngine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "engine/VrdConfiger.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"

namespace zmtest {

namespace {

std::unique_ptr<BareEngine>& sharedSlot()
{
    static std::unique_ptr<BareEngine> slot;
    return slot;
}

// Ends the shared engine after the last test, while the log and the handler list still exist
// (a static destructor would run after them).
// A test run as root may have taken the unprivileged test user as its effective user by then
// (the PostgreSQL fixture does), while the scratch directory was made as root: the sticky /tmp
// would refuse its removal.
class BareEngineTeardown : public ::testing::Environment {
public:
    void TearDown() override
    {
        const uid_t euid = geteuid();
        const gid_t egid = getegid();
        const bool regain = getuid() == 0 && euid != 0;
        if (regain && (seteuid(0) != 0 || setegid(0) != 0)) perror("BareEngine: seteuid(0)");
        sharedSlot().reset();
        if (regain && (setegid(egid) != 0 || seteuid(euid) != 0))
            perror("BareEngine: seteuid(test user)");
    }
};

::testing::Environment* const g_teardown =
    ::testing::AddGlobalTestEnvironment(new BareEngineTeardown);

}  // namespace

BareEngine& BareEngine::Shared()
{
    std::unique_ptr<BareEngine>& slot = sharedSlot();
    if (!slot) slot.reset(new BareEngine);
    return *slot;
}

BareEngine::BareEngine() : dir_("zmbare")
{
    char arg0[] = "zembrel-engine";
    char* argv[] = {arg0, nullptr};
    options_ = std::make_unique<VrdOptions>(1, argv);
    options_->webDir = dir_.path() + "/web/";
    options_->ownFatalSignalHandlers = false;
    options_->configer = std::make_unique<VrdConfiger>("configs", dir_.path(), dir_.path());
    engine_ = std::make_unique<VrdEventMaster>(options_.get(), 1);
}

// Out of line, where the engine's and the options' types are complete.
BareEngine::~BareEngine() = default;

}  // namespace zmtest
