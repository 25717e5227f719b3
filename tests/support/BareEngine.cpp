#include "support/BareEngine.h"

#include <gtest/gtest.h>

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
class BareEngineTeardown : public ::testing::Environment {
public:
    void TearDown() override { sharedSlot().reset(); }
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
