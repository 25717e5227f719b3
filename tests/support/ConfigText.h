// Configuration text in the engine's dialect, parsed for a test: the dictionary, or null
// (with a test failure) when the text does not parse or is not a dictionary.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/ZmJson.h"

namespace zmtest {

inline std::unique_ptr<ZmJsonDict> ParseConfigDict(const std::string& text,
                                                   const char* fileName = "test.config")
{
    std::string error;
    ZmJsonThing* thing = ZmJsonParseBuf(text.c_str(), error, fileName, nullptr, nullptr, nullptr,
                                        kZmJsonConfigFile);
    EXPECT_TRUE(thing != nullptr && thing->m_kind == kZmJsonKindDict) << error;
    if (thing != nullptr && thing->m_kind != kZmJsonKindDict) {
        delete thing;
        thing = nullptr;
    }
    return std::unique_ptr<ZmJsonDict>(static_cast<ZmJsonDict*>(thing));
}

}  // namespace zmtest
