// A file or folder named by its path, with tests and operations on it. The path is used as it
// is: relative paths are taken against the current folder at the time of each call, nothing is
// normalised. An empty path stands for no file. The object holds no open file.
//
// Path splitting searches from the end for "/" and "."; positions count KVTString units.
// Commands (touch, cp, mkdir, wget) run through kp::run_program with an argument list, never a
// shell. Failures are reported only as false, an empty result or an empty KVTFile.
#pragma once

#include <cstdint>
#include <vector>

#include "KVTString.h"

class KVTFile {
public:
    KVTFile() = default;
    // Keeps the path up to its first NUL unit, as a KVTString copy does.
    explicit KVTFile(const KVTString& path);
    KVTFile(const KVTFile& other) = default;
    KVTFile& operator=(const KVTFile& other) = default;
    virtual ~KVTFile() = default;

    KVTString GetPath() const;
    // True when stat of the path succeeds: folders, sockets and unreadable files exist.
    bool Exists() const;

    // Replaces the path; returns 0.
    int SetPath(const KVTString& path);
    bool HasPath() const;
    bool operator==(const KVTFile& other) const;
    bool operator!=(const KVTFile& other) const;

    // One trailing backslash is ignored.
    bool IsDirectory() const;
    // Bytes of a file; entries (without "." and "..") of a folder; 0 when stat fails.
    uint64_t GetSize() const;
    bool IsEmpty() const;
    // "touch -c" on an existing file that is not a folder; true when the command succeeded.
    bool Touch() const;
    // Removes a file. For a folder only its removable entries go, and the result is false.
    bool Delete() const;
    // Error flag (true = failed). For an existing folder: with `remove_folder` removes the
    // (empty) folder itself; otherwise removes every entry it can and returns false. True for
    // an empty path, a path that is not a folder, or a folder that cannot be listed.
    bool DeleteContents(bool remove_folder) const;

    bool IsValidPath() const;
    // The part before the last "/", without it or (`with_separator`) with it; with no "/" the
    // whole path (without) or the empty string (with).
    KVTString GetDirectoryPart(bool with_separator) const;
    // The last component; for "a/b/" it is "b".
    KVTString GetFileName() const;
    KVTString GetBaseName() const;
    KVTString GetExtension() const;
    bool ChangeFileName(const KVTString& name);
    bool ChangeExtension(const KVTString& extension);
    bool AppendName(const KVTString& name);
    bool RemoveFileName();
    bool IsValidName() const;
    // The folder the file name sits in exists ("." for a bare name).
    bool ParentExists() const;

    // Mode 0775. With `create_parents` every missing folder along the path is made.
    bool CreateDirectory(bool create_parents) const;
    // With `create_parents`: creates missing folders, then creates or empties the file.
    // Without: the parent must exist and the file must not. Links are never followed.
    bool CreateFile(bool create_parents) const;

    // The running executable's path, or (`with_file_name` false) its folder; empty when unknown.
    static KVTString GetExecutablePath(bool with_file_name);
    static KVTFile GetTempDirectory();
    // A new folder "%x-%x-%x-%x-%x%x" + suffix inside `folder` (or "/tmp"); empty on failure.
    static KVTFile CreateTempDirectory(const KVTFile& folder, const KVTString& suffix);
    static KVTFile CreateTempDirectory(const KVTString& suffix);
    // A new empty file prefix + six generated characters + "." + extension inside `folder`
    // (or "/tmp"); empty on failure.
    static KVTFile CreateTempFile(const KVTFile& folder, const KVTString& prefix,
                                  const KVTString& extension);
    static KVTFile CreateTempFile(const KVTString& prefix, const KVTString& extension);

    // Renames the file within its folder; this object keeps its old path.
    bool Rename(const KVTString& new_name) const;
    // The destination is replaced as a whole or not at all: the bytes go to a temporary file
    // beside it, which is renamed into place. Only a missing destination or a regular file is
    // replaced; a symbolic link, folder, socket, FIFO or device node gives false, unchanged.
    bool Copy(const KVTFile& destination, bool fail_if_exists) const;
    // Copy, then Delete of the source; onto the file itself it succeeds and touches nothing.
    bool Move(const KVTFile& destination, bool fail_if_exists) const;
    // Error flag (true = failed). Appends the matching entries that are not folders, as names
    // or (`with_folder`) as folder + "/" + name.
    bool FindFiles(std::vector<KVTString>& found, const KVTString& prefix, const KVTString& middle,
                   const KVTString& extension, bool with_folder) const;
    // True when every command and copy succeeded.
    bool CopyDirectory(const KVTFile& destination, bool copy_at_once, bool fail_if_exists) const;
    // Fetches `url` with wget into `file` (in `folder`); 0 when wget succeeded, else 1.
    static int Download(const KVTString& url, const KVTFile& folder, const KVTFile& file);

private:
    KVTString path_;
};
