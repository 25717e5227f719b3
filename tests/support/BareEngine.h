// An engine object with no handler built, so that requests it hands over come back as the
// router's "engine: no such handler running": the usher's routing and "/ctrl" without their
// destinations. One per test program, made on first use and torn down (engine, options,
// scratch directory) when the program's tests have run.
//
// Used from the test thread only.
#pragma once

#include <memory>

#include "support/ScratchDir.h"

class VrdEventMaster;
class VrdOptions;

namespace zmtest {

class BareEngine {
public:
    static BareEngine& Shared();
    ~BareEngine();
    BareEngine(const BareEngine&) = delete;
    BareEngine& operator=(const BareEngine&) = delete;

    // The options' web directory is dir() + "/web/"; its configuration handler reads dir().
    const ScratchDir& dir() const { return dir_; }
    VrdOptions* options() const { return options_.get(); }
    VrdEventMaster* engine() const { return engine_.get(); }

private:
    BareEngine();

    ScratchDir dir_;
    std::unique_ptr<VrdOptions> options_;  // with its configuration handler
    std::unique_ptr<VrdEventMaster> engine_;  // dies first: it uses the options
};

}  // namespace zmtest
