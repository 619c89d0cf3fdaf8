// Diagnostics of the secure-update disk code: one line each on standard error, the source file,
// a colon, the source line, a blank and the message. The permission reader sends standard error
// to /dev/null before it starts, so a run of the package never shows them.
#pragma once

#include <string_view>

void SecureUpdateDiag(const char* file, int line, std::string_view message);

#define SECUPD_DIAG(message) SecureUpdateDiag(__FILE_NAME__, __LINE__, (message))
