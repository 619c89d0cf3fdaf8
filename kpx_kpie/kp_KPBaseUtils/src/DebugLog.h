// The management-controller side's one process-wide diagnostic log. Whichever component opens
// it first names the file; every component writes time-stamped lines with its source file and
// line into it; writes while it is closed are dropped. No lock: callers use it from one thread
// at a time.
#pragma once

#include <string>
#include <string_view>

// Marker file whose presence in the current folder switches the optional logs on, and the
// SMBIOS reader's log name.
inline constexpr const char kDebugLogMarkerName[] = "kobdebuglog";
inline constexpr const char kBaseUtilsLogName[] = "baseutils.log";

class DebugLog {
public:
    // Created on first use, never destroyed.
    static DebugLog& Instance();

    // While open: returns 1 and changes nothing (the first opener's file stays the log).
    // Otherwise creates or empties `file_name` in the current folder and returns 0, also when
    // that failed (the log then stays closed and writes are dropped).
    int Open(const std::string& file_name);
    // Closes the log for every user. False only when writing or closing failed.
    bool Close();

    // One line "[time] : <base name in 25>:<line in 5>: <message>\n", flushed before return.
    void Write(std::string_view source_file, int line, std::string_view message);

    // Writes the stream's text as one message and empties the stream; while the log is closed
    // the stream keeps its text.
    template <typename TextStream>
    void WriteStream(std::string_view source_file, int line, TextStream& stream) {
        if (!enabled_) return;
        Write(source_file, line, stream.str());
        stream.str(std::string());
        stream.clear();
    }

    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

private:
    DebugLog() = default;
    ~DebugLog() = default;
    friend void ResetDebugLogForTesting();

    std::string file_name_ = "debug.log";
    int fd_ = -1;
    bool enabled_ = false;
    bool write_failed_ = false;
};

// The part after the last '/'; the whole text when there is none.
std::string GetFileBaseName(std::string_view path);

// Creates or empties "kobdebuglog" in the current folder; true when it could be opened.
bool CreateDebugLogMarker();

// Creates or empties a file the process writes in the current folder as root: never through a
// symbolic link (O_NOFOLLOW), never blocking on a FIFO (O_NONBLOCK), close-on-exec, mode 0644,
// and only a regular file is accepted (it is emptied only once that is known). Returns the
// descriptor, write-only and appending, or -1.
int OpenOwnFileForWriting(const std::string& name);
