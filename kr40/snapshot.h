#pragma once

#include <json/value.h>

#include "kr40/record.h"

namespace kr40 {

// Writes what the value snapshot shows of `record` into `document`: the
// numbers, "开关机", the alarm texts and "AlertArray", and "更新时间". Members
// already there are replaced, others are left as they are.
void write_snapshot(const KR40_Data_t& record, Json::Value& document);

}  // namespace kr40
