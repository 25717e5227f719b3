// Typed reads of the members of a database record (a JSON dictionary): a member of the
// wrong kind counts as absent, numbers are truncated toward zero. Used by the job and task
// builders; no state, any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/ZmJson.h"

inline ZmJsonThing* vrdRecordMember(ZmJsonDict* record, const char* key, int kind)
{
    if (record == nullptr) return nullptr;
    ZmJsonThing* thing = record->GetThing(key);
    return (thing != nullptr && thing->m_kind == kind) ? thing : nullptr;
}

inline const std::string* vrdRecordString(ZmJsonDict* record, const char* key)
{
    ZmJsonThing* thing = vrdRecordMember(record, key, kZmJsonKindString);
    return thing ? &static_cast<ZmJsonString*>(thing)->m_text : nullptr;
}

inline ZmJsonList* vrdRecordList(ZmJsonDict* record, const char* key)
{
    return static_cast<ZmJsonList*>(vrdRecordMember(record, key, kZmJsonKindList));
}

inline ZmJsonDict* vrdRecordDict(ZmJsonDict* record, const char* key)
{
    return static_cast<ZmJsonDict*>(vrdRecordMember(record, key, kZmJsonKindDict));
}

// True when the member is a number; *value is its truncated value.
inline bool vrdRecordDouble(ZmJsonDict* record, const char* key, double* value)
{
    ZmJsonThing* thing = vrdRecordMember(record, key, kZmJsonKindNumber);
    if (thing == nullptr) return false;
    *value = static_cast<ZmJsonNumber*>(thing)->m_value;
    return true;
}

// A number truncated into the range of int64_t (NaN reads as the fallback).
inline int64_t vrdTruncate(double value, int64_t fallback)
{
    if (std::isnan(value)) return fallback;
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(value);
}

inline int64_t vrdRecordInt(ZmJsonDict* record, const char* key, int64_t fallback)
{
    double value = 0;
    if (!vrdRecordDouble(record, key, &value)) return fallback;
    return vrdTruncate(value, fallback);
}

// A list element as a number: a non-number element reads as `other`.
inline int64_t vrdListInt(ZmJsonThing* element, int64_t other)
{
    if (element == nullptr || element->m_kind != kZmJsonKindNumber) return other;
    return vrdTruncate(static_cast<ZmJsonNumber*>(element)->m_value, other);
}

inline int32_t vrdClampInt32(int64_t value)
{
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Task and command ids beyond this are refused: ids index direct tables, and an expand
// result (written by a job's own command) must not make the engine allocate without bound.
inline constexpr int64_t kVrdMaxTableId = 4 * 1024 * 1024;
