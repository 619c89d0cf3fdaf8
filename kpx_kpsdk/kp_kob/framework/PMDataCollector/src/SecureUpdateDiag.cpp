/*
 * Writes each SECUPD_DIAG message as one line on standard error.
 */
#include "SecureUpdateDiag.h"

#include <cstdio>

void SecureUpdateDiag(const char* file, int line, std::string_view message) {
    std::fprintf(stderr, "%s:%d %.*s\n", file, line, static_cast<int>(message.size()),
                 message.data());
}
