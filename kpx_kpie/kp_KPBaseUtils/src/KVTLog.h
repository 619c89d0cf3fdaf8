// The levelled logger: one process-wide configuration, an internal log that takes every line
// and a user log that takes the lines its level selects. Every open, write, close and change of
// the configuration happens under one mutex, so lines from different threads never mix.
#pragma once

#include "KVTFile.h"
#include "KVTString.h"
#include "KVTTime.h"

enum KVTLogLevel : int {
    KVT_LOG_NONE = 0,
    KVT_LOG_FATAL = 1,
    KVT_LOG_ERROR = 2,
    KVT_LOG_WARN = 3,
    KVT_LOG_INFO = 4,
    KVT_LOG_TRACE = 5,
    KVT_LOG_DEBUG = 6,
};

class KVTLogConfig {
public:
    KVTString GetName() const { return name_; }
    bool SetName(const KVTString& name);
    // Kept and copied; nothing reads it.
    int GetInternalLogLevel() const { return internal_log_level_; }
    bool SetInternalLogLevel(int level);
    // Selects what is echoed into the user log; 0 means no user log.
    int GetUserLogLevel() const { return user_log_level_; }
    bool SetUserLogLevel(int level);
    KVTFile GetUserLogFile() const { return user_log_file_; }
    bool SetUserLogFile(const KVTFile& file);
    KVTFile GetInternalLogFile() const { return internal_log_file_; }
    bool SetInternalLogFile(const KVTFile& file);

private:
    KVTString name_;
    int internal_log_level_ = 0;
    int user_log_level_ = 0;
    KVTFile user_log_file_;
    KVTFile internal_log_file_;
};

// Created on first use, never destroyed.
KVTMutex* GetLogMutex();

// Opens the internal log, and the user log when the user level is not 0, each only while it is
// closed: appended to when the file exists, created otherwise. Only regular files are taken,
// never through a symbolic link. A failure prints "Error in Initialize opening user log file:
// <path>" on standard error and makes the result false. The configuration is installed in
// any case; a log already open stays the one written.
bool Initialize(const KVTLogConfig& config);

// Writes one line "<name> <level> : <date> <time> <function>() <file>:<line> <message>" to the
// internal log and echoes it to the user log when the level selects it. Nothing is written
// unless both logs are open. The first echoed TRACE line closes the user log file and moves
// the user log to standard error for the rest of the process. A level outside 0-6 is written
// with its number and never echoed. Each line is flushed.
void KVTLogWrite(const KVTString& function, const KVTString& file, int line, int level,
                 const char* format, ...) __attribute__((format(printf, 5, 6)));

// Closes both logs (a user log on standard error stays); later writes are dropped until the
// next Initialize. Returns true.
bool CloseLogFiles();
