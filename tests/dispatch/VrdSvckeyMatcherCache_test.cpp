// A matcher's remembered outcomes: a repeated expression gives exactly what its first test
// gave, whatever was tested in between; expressions reading blade parameters read them anew.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dispatch/VrdSvckeyMatcher.h"

namespace {

struct Outcome {
    int32_t result;
    int32_t errorCode;
    std::string message;
    std::string matchedKeys;
};

Outcome test(VrdSvckeyMatcher& m, const std::string& expr)
{
    const int32_t r = m.TestForMatch(expr);
    return {r, m.errorCode, m.message, m.matchedKeys};
}

void expectSame(const Outcome& got, const Outcome& want, const std::string& what)
{
    EXPECT_EQ(got.result, want.result) << what;
    EXPECT_EQ(got.errorCode, want.errorCode) << what;
    EXPECT_EQ(got.message, want.message) << what;
    EXPECT_EQ(got.matchedKeys, want.matchedKeys) << what;
}

TEST(VrdSvckeyMatcherCache, RepeatsGiveTheFirstOutcome)
{
    const std::map<std::string, std::string> params{{"nslots", "8"}};
    const std::vector<std::string> exprs = {
        "linux,64bit", "windows,64bit", "linux && !nuke", "'li*' | gpu", "(linux", "linux )", "bladeA", "",
        "cuda,linux",
    };
    // Fresh matchers give the uncached outcome of each expression.
    std::vector<Outcome> want;
    for (const std::string& e : exprs) {
        VrdSvckeyMatcher fresh(&params, "bladeA", "10.0.0.5", "cpu", ",linux,64bit,nuke,cuda,", {17});
        want.push_back(test(fresh, e));
    }
    ASSERT_EQ(want.back().result, 1);  // the required key named
    ASSERT_EQ(want.front().result, 0);  // the required key missing, with its reason
    ASSERT_FALSE(want.front().message.empty());
    VrdSvckeyMatcher m(&params, "bladeA", "10.0.0.5", "cpu", ",linux,64bit,nuke,cuda,", {17});
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < exprs.size(); ++i) {
            expectSame(test(m, exprs[i]), want[i], "'" + exprs[i] + "' round " + std::to_string(round));
        }
    }
}

TEST(VrdSvckeyMatcherCache, ParameterExpressionsReadTheParametersAnew)
{
    std::map<std::string, std::string> params{{"nslots", "8"}};
    VrdSvckeyMatcher m(&params, "bladeA", "10.0.0.5", "cpu", ",linux,", {});
    EXPECT_EQ(m.TestForMatch("linux,@.nslots>4"), 1);
    params["nslots"] = "2";
    EXPECT_EQ(m.TestForMatch("linux,@.nslots>4"), 0);
}

}  // namespace
