// The IPMI library's levelled log lines: function, source file and line of the caller.
#pragma once

#include "KVTLog.h"

#define KVTIPMI_LOG(level, ...) \
    KVTLogWrite(KVTString(__func__), KVTString(__FILE_NAME__), __LINE__, level, __VA_ARGS__)
