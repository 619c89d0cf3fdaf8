/*
 * Implements KVTFile on POSIX. Most queries convert the stored UTF-16 path to UTF-8 through
 * os_path, which refuses an empty path or one holding a NUL, and then call stat, lstat, mkdir,
 * rename or an external command. Path edits such as ChangeFileName, ChangeExtension and
 * RemoveFileName work on the string alone and find the last component with name_span. Copy opens a
 * regular source, sends its bytes with sendfile to a hidden temporary file beside the destination,
 * sets its mode and renames it into place; the temporary is removed on any failure. Move and
 * CopyDirectory are built on Copy.
 */
#include "KVTFile.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "DebugLog.h"
#include "fd_io.h"
#include "platform.h"

namespace {

// Only '/' splits components. A backslash is an ordinary unit, except for the one trailing
// backslash that IsDirectory drops.
constexpr char16_t kSeparator = u'/';
// mkdir applies the process umask, so with umask 022 folders get 0755.
constexpr mode_t kFolderMode = 0775;
// CreateFile's exclusive open uses this mode, and the umask applies there. Copies to a new
// destination also use it, but there fchmod sets it exactly.
constexpr mode_t kNewFileMode = 0644;
// sendfile moves at most this much per call; the copy loops until the source is drained.
constexpr size_t kCopyChunk = 128 * 1024;
// IsValidPath checks a copy of this set with '/' taken out, so a whole path may hold separators
// while a single name may not.
const KVTString kForbiddenNameChars(u"\\/?*<\">|");

// The path as the operating system takes it. An empty path names nothing, and one holding a
// NUL unit would silently name a shorter path.
std::optional<std::string> os_path(const KVTString& path) {
    if (path.empty()) return std::nullopt;
    std::string bytes = path.ToUTF8String();
    // The check runs on the converted bytes, because c_str() would end the path at the first NUL.
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    return bytes;
}

// stat follows symbolic links, so a dangling link counts as missing.
bool stat_path(const KVTString& path, struct stat& st) {
    std::optional<std::string> p = os_path(path);
    return p && ::stat(p->c_str(), &st) == 0;
}

// Exit status 0 from kp::run_program is success; any other value is failure.
bool command_succeeded(const std::vector<std::string>& argv) {
    return kp::run_program(argv) == 0;
}

// Entry names of a folder without "." and ".."; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> list_folder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    // directory_iterator never yields "." or "..", so no filtering is needed. increment(ec)
    // reports an error through ec instead of throwing, and the check after the loop then drops the
    // partial list.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) return std::nullopt;
    return names;
}

// Where the last component starts and ends (trailing separators excluded).
struct NameSpan {
    size_t begin;
    size_t end;
};

// Worked cases: for "a/b//", end stops at 3, and rfind from index 2 finds the '/' at 1, giving
// {2,3}, which is "b". A path with no separator starts at 0. For "" or "///" the result is {0,0},
// meaning no name.
NameSpan name_span(const KVTString& path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == kSeparator) --end;
    if (end == 0) return {0, 0};
    size_t slash = path.rfind(kSeparator, end - 1);
    return {slash == KVTString::npos ? 0 : slash + 1, end};
}

bool holds_any_of(const std::u16string& text, const KVTString& set) {
    return text.find_first_of(set) != std::u16string::npos;
}

// Removes the temporary file of a copy unless it was renamed into place.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    // Called only after the rename has moved the file away. Clearing the path makes the destructor
    // skip its unlink.
    void release() { path_.clear(); }

private:
    std::string path_;
};

bool send_all(int out, int in) {
    for (;;) {
        // With a null offset, sendfile reads from and advances the source's own file position, so
        // each call continues where the last one stopped. A return of 0 means end of file, EINTR
        // retries, and any other error fails the whole copy.
        ssize_t n = ::sendfile(out, in, nullptr, kCopyChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
    }
}

kp::UniqueFd open_regular_source(const std::string& path) {
    // O_NONBLOCK keeps open from hanging on a FIFO before fstat can reject it. Anything that is
    // not a regular file yields an empty UniqueFd.
    kp::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return in;
}

// What a copy may rename over: nothing, or a regular file. A symbolic link would become a file
// with its target left untouched, and a root tool must never turn a socket, FIFO or device
// node (/dev/null, say) into a file.
bool replaceable(const std::string& destination) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    // lstat failed: only "does not exist" lets the copy go ahead. Permission or other errors
    // refuse it.
    return errno == ENOENT;
}

// A replaced destination keeps its permission bits; a new one gets 0644. Its owner and its
// other hard links are not kept: the rename puts a new file in its place.
mode_t destination_mode(const std::string& destination) {
    struct stat st {};
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits of st_mode.
    if (::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return kNewFileMode;
}

// A short hidden name in the destination's folder: the rename stays within one file system,
// and a destination name close to the length limit still leaves room for it.
std::string temporary_beside(const std::string& destination) {
    size_t slash = destination.rfind('/');
    std::string folder = slash == std::string::npos ? "." : destination.substr(0, slash);
    // For "/var/x/file" the template is "/var/x/.kvtcopy.XXXXXX"; for a bare "file" it is
    // "./.kvtcopy.XXXXXX". mkostemp fills in the six X.
    return folder + "/.kvtcopy.XXXXXX";
}

bool rename_into_place(const std::string& from, const std::string& to, bool no_replace) {
    if (no_replace) {
        // RENAME_NOREPLACE makes the rename itself fail if the destination is present, even one
        // that appeared after Copy checked. Plain rename replaces atomically.
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool copy_file(const std::string& source, const std::string& destination, bool no_replace) {
    kp::UniqueFd in = open_regular_source(source);
    if (!in.valid() || !replaceable(destination)) return false;
    std::string temp = temporary_beside(destination);
    // mkostemp rewrites the X in temp in place and creates the file exclusively, so temp then
    // holds the real name that the guard must remove.
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) return false;
    TempFileGuard guard(temp);
    // The mode is set on the descriptor before the rename, so the file shows up at the destination
    // with its final permissions. A failed fchmod fails the copy.
    bool written = send_all(out, in.get()) && ::fchmod(out, destination_mode(destination)) == 0;
    // close can report a write error, so its result counts too.
    bool closed = ::close(out) == 0;
    // Looked at again just before the rename: the destination may have changed meanwhile.
    if (!written || !closed || !replaceable(destination) ||
        !rename_into_place(temp, destination, no_replace))
        return false;
    guard.release();
    return true;
}

std::string temp_folder_name() {
    std::random_device source;
    auto draw = [&source] { return source() & 0x7FFFFFFFu; };
    // Each draw keeps 31 bits. b, c and f fall in 0x4000..0x4FFF and d falls in 0x8000..0xBFFE.
    // The longest name is 8+4+4+4+(8+4) hex digits plus 4 dashes, which is 36 characters, well
    // within the 64-byte buffer.
    unsigned a = draw(), b = (draw() & 0xFFF) + 0x4000, c = (draw() & 0xFFF) + 0x4000;
    unsigned d = draw() % 0x3FFF + 0x8000, e = draw(), f = (draw() & 0xFFF) + 0x4000;
    char name[64];
    int n = std::snprintf(name, sizeof name, "%x-%x-%x-%x-%x%x", a, b, c, d, e, f);
    return std::string(name, static_cast<size_t>(n));
}

}  // namespace

KVTFile::KVTFile(const KVTString& path) : path_(path) {}

KVTString KVTFile::GetPath() const {
    return path_;
}

bool KVTFile::Exists() const {
    struct stat st {};
    return stat_path(path_, st);
}

int KVTFile::SetPath(const KVTString& path) {
    path_ = path;
    return 0;
}

bool KVTFile::HasPath() const {
    return !path_.empty();
}

bool KVTFile::operator==(const KVTFile& other) const {
    // Compares the stored units exactly: "a/b" and "./a/b" differ, as do any two spellings of one
    // file.
    return static_cast<const std::u16string&>(path_) ==
           static_cast<const std::u16string&>(other.path_);
}

bool KVTFile::operator!=(const KVTFile& other) const {
    return !(*this == other);
}

bool KVTFile::IsDirectory() const {
    KVTString path = path_;
    if (!path.empty() && path.back() == u'\\') path.pop_back();
    struct stat st {};
    // A trailing '/' needs no stripping, since stat accepts it on a folder.
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

// For a folder the result is its entry count: 3 for two files and one subfolder, and 0 if it
// cannot be listed. stat follows links, so a link to a folder counts the target's entries.
uint64_t KVTFile::GetSize() const {
    struct stat st {};
    if (!stat_path(path_, st)) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    std::optional<std::vector<std::string>> names = list_folder(path_.ToUTF8String());
    return names ? names->size() : 0;
}

bool KVTFile::IsEmpty() const {
    // A missing file also counts as empty, since GetSize then returns 0.
    return HasPath() && GetSize() == 0;
}

bool KVTFile::Touch() const {
    std::optional<std::string> p = os_path(path_);
    if (!p || !Exists() || IsDirectory()) return false;
    // "-c" keeps touch from creating the file if it vanished after the checks. "--" keeps a path
    // that starts with "-" from being read as an option.
    return command_succeeded({"touch", "-c", "--", *p});
}

bool KVTFile::Delete() const {
    std::optional<std::string> p = os_path(path_);
    // lstat: a link to a folder is removed as a link, never followed to empty that folder.
    struct stat st {};
    if (!p || ::lstat(p->c_str(), &st) != 0) return false;
    // std::remove on anything but a folder unlinks it, so a symbolic link is removed itself.
    if (!S_ISDIR(st.st_mode)) return std::remove(p->c_str()) == 0;
    (void)DeleteContents(false);
    // The folder itself stays, so a folder never counts as deleted, whatever DeleteContents
    // managed to remove.
    return false;
}

bool KVTFile::DeleteContents(bool remove_folder) const {
    if (!IsDirectory()) return true;
    const std::string folder = path_.ToUTF8String();
    // remove on a folder is rmdir, which fails unless the folder is empty. The result is true when
    // it failed.
    if (remove_folder) return std::remove(folder.c_str()) != 0;
    std::optional<std::vector<std::string>> names = list_folder(folder);
    if (!names) return true;
    // Goes one level only: files and links go, while subfolders go only if already empty. Each
    // failure is ignored.
    for (const std::string& name : *names) (void)std::remove((folder + "/" + name).c_str());
    return false;
}

bool KVTFile::IsValidPath() const {
    if (path_.empty()) return false;
    KVTString forbidden = kForbiddenNameChars;
    // Erasing '/' from the copy lets "a/b" pass, while "a\b" or "a*b" still fails.
    forbidden.erase(forbidden.find(kSeparator), 1);
    return !holds_any_of(path_, forbidden);
}

KVTString KVTFile::GetDirectoryPart(bool with_separator) const {
    size_t slash = path_.rfind(kSeparator);
    // Trailing separators are not skipped: "a/b/c" gives "a/b" (or "a/b/"), but "a/b/" gives "a/b"
    // (or "a/b/").
    if (slash == KVTString::npos) return with_separator ? KVTString() : path_;
    return KVTString(path_.substr(0, with_separator ? slash + 1 : slash));
}

KVTString KVTFile::GetFileName() const {
    NameSpan s = name_span(path_);
    return KVTString(path_.substr(s.begin, s.end - s.begin));
}

KVTString KVTFile::GetBaseName() const {
    KVTString name = GetFileName();
    // Splits at the last dot: "x.tar.gz" has base "x.tar" and extension "gz", and ".profile" has
    // an empty base and extension "profile".
    size_t dot = name.rfind(u'.');
    return dot == KVTString::npos ? name : KVTString(name.substr(0, dot));
}

KVTString KVTFile::GetExtension() const {
    KVTString name = GetFileName();
    size_t dot = name.rfind(u'.');
    return dot == KVTString::npos ? KVTString() : KVTString(name.substr(dot + 1));
}

bool KVTFile::ChangeFileName(const KVTString& name) {
    // Only the span of the last component is replaced, so trailing separators stay: "a/b/" with
    // "c" becomes "a/c/". A path of separators only has no name and is refused.
    NameSpan s = name_span(path_);
    if (name.empty() || s.begin == s.end) return false;
    path_.replace(s.begin, s.end - s.begin, name);
    return true;
}

bool KVTFile::ChangeExtension(const KVTString& extension) {
    if (extension.empty()) return false;
    NameSpan s = name_span(path_);
    // dot counts from the start of the name, so s.begin + dot + 1 is its position in the whole
    // path. For "d/x.txt" with "log": begin 2, dot 1, end 7, so units 4..6 become "log", giving
    // "d/x.log". With no dot, the extension goes at s.end, before any trailing separators.
    size_t dot = GetFileName().rfind(u'.');
    if (dot == KVTString::npos) {
        path_.insert(s.end, KVTString(u".") + extension);
    } else {
        path_.replace(s.begin + dot + 1, s.end - (s.begin + dot + 1), extension);
    }
    return true;
}

bool KVTFile::AppendName(const KVTString& name) {
    if (name.empty() || path_.empty() || !name.IsValidFileName()) return false;
    // Adds a separator only when the path lacks one: "a" or "a/" with "b" both give "a/b".
    if (path_.back() != kSeparator) path_ += kSeparator;
    path_ += name;
    return true;
}

bool KVTFile::RemoveFileName() {
    if (path_.empty()) return false;
    NameSpan s = name_span(path_);
    // Erases from the separator before the last component to the end: "a/b/c" becomes "a/b",
    // "a/b/" becomes "a", and a bare name or "///" becomes empty.
    path_.erase(s.begin > 0 ? s.begin - 1 : 0);
    return true;
}

bool KVTFile::IsValidName() const {
    KVTString name = GetFileName();
    return !path_.empty() && !name.empty() && !holds_any_of(name, kForbiddenNameChars);
}

bool KVTFile::ParentExists() const {
    NameSpan s = name_span(path_);
    if (s.begin == s.end) return false;
    struct stat st {};
    // The prefix keeps its separator: "a/b" stats "a/", "/x" stats "/", and a bare name stats the
    // current folder.
    return stat_path(s.begin == 0 ? KVTString(".") : KVTString(path_.substr(0, s.begin)), st);
}

bool KVTFile::CreateDirectory(bool create_parents) const {
    std::optional<std::string> p = os_path(path_);
    // An existing folder gives false, not success.
    if (!p || IsDirectory()) return false;
    while (p->size() > 1 && p->back() == '/') p->pop_back();
    // Starting at index 1 skips a leading '/', so "/a/b/c" tries "/a" and then "/a/b". Their
    // errors, such as EEXIST, are ignored, and only the final mkdir decides the result.
    for (size_t slash = p->find('/', 1); create_parents && slash != std::string::npos;
         slash = p->find('/', slash + 1)) {
        std::string part = p->substr(0, slash);
        if (part.back() != ':') (void)::mkdir(part.c_str(), kFolderMode);
    }
    return ::mkdir(p->c_str(), kFolderMode) == 0;
}

bool KVTFile::CreateFile(bool create_parents) const {
    std::optional<std::string> p = os_path(path_);
    if (!p) return false;
    int fd = -1;
    if (create_parents) {
        NameSpan s = name_span(path_);
        // Parents are made on a best-effort basis; a failure there shows up as the open failing.
        if (s.begin > 0) (void)KVTFile(KVTString(path_.substr(0, s.begin))).CreateDirectory(true);
        fd = OpenOwnFileForWriting(*p);
    } else {
        // O_EXCL fails if anything already has the name, a dangling link included, so no link is
        // followed.
        fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kNewFileMode);
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

KVTString KVTFile::GetExecutablePath(bool with_file_name) {
    std::optional<std::string> exe = kp::executable_path();
    if (!exe) return KVTString();
    // std::min turns a missing '/' (npos) into size(), so nothing is erased. "/opt/x/bin" becomes
    // "/opt/x".
    if (!with_file_name) exe->erase(std::min(exe->rfind('/'), exe->size()));
    return KVTString(exe->c_str());
}

KVTFile KVTFile::GetTempDirectory() {
    return KVTFile(KVTString(kp::system_path("/tmp").c_str()));
}

KVTFile KVTFile::CreateTempDirectory(const KVTFile& folder, const KVTString& suffix) {
    if (!folder.IsDirectory()) return KVTFile();
    KVTFile created(folder.path_ + u"/" + KVTString(temp_folder_name().c_str()) + suffix);
    std::optional<std::string> p = os_path(created.path_);
    // mkdir fails if the name is taken, so an existing folder is never reused. No new name is
    // tried.
    if (!p || ::mkdir(p->c_str(), kFolderMode) != 0) return KVTFile();
    return created;
}

KVTFile KVTFile::CreateTempDirectory(const KVTString& suffix) {
    return CreateTempDirectory(GetTempDirectory(), suffix);
}

KVTFile KVTFile::CreateTempFile(const KVTFile& folder, const KVTString& prefix,
                                const KVTString& extension) {
    if (!folder.IsDirectory()) return KVTFile();
    // Made where it stays, under its final name: nothing else can be replaced on the way.
    KVTString suffix = KVTString(u".") + extension;
    std::optional<std::string> tmpl = os_path(folder.path_ + u"/" + prefix + u"XXXXXX" + suffix);
    if (!tmpl) return KVTFile();
    // The template is folder/prefixXXXXXX.extension, and mkostemps gets the UTF-8 byte length of
    // ".extension" so that only the six X before it are replaced. For extension "txt" that length
    // is 4.
    int fd = ::mkostemps(tmpl->data(), static_cast<int>(suffix.ToUTF8String().size()), O_CLOEXEC);
    if (fd < 0) return KVTFile();
    ::close(fd);
    return KVTFile(KVTString(tmpl->c_str()));
}

KVTFile KVTFile::CreateTempFile(const KVTString& prefix, const KVTString& extension) {
    return CreateTempFile(GetTempDirectory(), prefix, extension);
}

bool KVTFile::Rename(const KVTString& new_name) const {
    std::optional<std::string> from = os_path(path_);
    // The whole new name is checked, not only its last component: "../x" or "sub/x" would
    // move the file out of its folder.
    if (!from || new_name.empty() || holds_any_of(new_name, kForbiddenNameChars)) return false;
    if (!Exists() || IsDirectory()) return false;
    KVTFile target = *this;
    // The target is built on a copy, so path_ never changes. Trailing separators of the old path
    // carry over to the new one.
    if (!target.ChangeFileName(new_name)) return false;
    std::optional<std::string> to = os_path(target.path_);
    return to && ::rename(from->c_str(), to->c_str()) == 0;
}

bool KVTFile::Copy(const KVTFile& destination, bool fail_if_exists) const {
    std::optional<std::string> from = os_path(path_);
    std::optional<std::string> to = os_path(destination.path_);
    if (!from || !to || IsDirectory() || destination.IsDirectory() || !Exists()) return false;
    // This early check gives a quick false; RENAME_NOREPLACE still catches a destination that
    // appears later.
    if (fail_if_exists && destination.Exists()) return false;
    return copy_file(*from, *to, fail_if_exists);
}

// Moving a file onto itself (the same path, another spelling of it, or another hard link of
// the same file) would copy it and then delete the only copy: like rename(2), it succeeds and
// touches nothing.
bool KVTFile::Move(const KVTFile& destination, bool fail_if_exists) const {
    struct stat from {};
    struct stat to {};
    if (stat_path(path_, from) && stat_path(destination.path_, to) && from.st_dev == to.st_dev &&
        from.st_ino == to.st_ino)
        return true;
    // Delete runs only after Copy succeeded. If Delete then fails, the result is false although
    // the copy stays at the destination.
    return Copy(destination, fail_if_exists) && Delete();
}

bool KVTFile::FindFiles(std::vector<KVTString>& found, const KVTString& prefix,
                        const KVTString& middle, const KVTString& extension,
                        bool with_folder) const {
    std::optional<std::string> folder = os_path(path_);
    std::optional<std::vector<std::string>> names;
    if (folder) names = list_folder(*folder);
    // An unlistable folder gives true, the failure flag. A listed folder always gives false, even
    // when nothing matched.
    if (!names) return true;
    const bool take_all = prefix.empty() && middle.empty() && extension.empty();
    // With prefix "log", empty middle and extension "txt", the pattern is "log*.txt", matched
    // against the full name. Without an extension, the name up to its last dot is tested instead,
    // so "log1.txt" is tested as "log1". FNM_PERIOD keeps "*" from matching a leading dot. When
    // all three are empty, every entry that is not a folder is taken.
    KVTString pattern = prefix + u"*" + middle;
    if (!extension.empty()) pattern += KVTString(u".") + extension;
    const std::string pattern_bytes = pattern.ToUTF8String();
    for (const std::string& name : *names) {
        KVTString entry(name.c_str());
        // IsDirectory follows links, so a link to a folder is skipped as well.
        if (KVTFile(path_ + u"/" + entry).IsDirectory()) continue;
        std::string subject =
            extension.empty() ? KVTFile(entry).GetBaseName().ToUTF8String() : name;
        if (!take_all && ::fnmatch(pattern_bytes.c_str(), subject.c_str(), FNM_PERIOD) != 0)
            continue;
        found.push_back(with_folder ? KVTString(path_ + u"/" + entry) : entry);
    }
    return false;
}

bool KVTFile::CopyDirectory(const KVTFile& destination, bool copy_at_once,
                            bool fail_if_exists) const {
    // A true fail_if_exists always refuses. Both folders must already exist, and identical path
    // strings are refused.
    if (!IsDirectory() || !destination.IsDirectory() || fail_if_exists || *this == destination) {
        return false;
    }
    const std::string from = path_.ToUTF8String();
    const std::string to = destination.path_.ToUTF8String();
    std::optional<std::vector<std::string>> names = list_folder(from);
    if (!names) return false;
    if (copy_at_once) {
        // cp needs at least one source, so an empty folder succeeds at once. Otherwise every entry
        // goes to one "cp -R" with the destination last.
        if (names->empty()) return true;
        std::vector<std::string> argv = {"cp", "-R", "--"};
        for (const std::string& name : *names) argv.push_back(from + "/" + name);
        argv.push_back(to);
        return command_succeeded(argv);
    }
    bool all_copied = true;
    for (const std::string& name : *names) {
        KVTFile source(KVTString((from + "/" + name).c_str()));
        KVTFile target(KVTString((to + "/" + name).c_str()));
        // A subfolder is only created with "mkdir -p", not filled, so this path copies one level
        // deep. Every entry is tried even after a failure.
        bool ok = source.IsDirectory() ? command_succeeded({"mkdir", "-p", "--", to + "/" + name})
                                       : source.Copy(target, false);
        all_copied = all_copied && ok;
    }
    return all_copied;
}

int KVTFile::Download(const KVTString& url, const KVTFile& folder, const KVTFile& file) {
    std::optional<std::string> u = os_path(url);
    std::optional<std::string> dir = os_path(folder.path_);
    std::optional<std::string> target = os_path(file.path_);
    if (!u || !dir || !target) return 1;
    // An existing file is removed first. If Delete fails, for example on a folder, the result is 1
    // and wget never runs.
    if (file.Exists() && !file.Delete()) return 1;
    // "--" keeps a URL that starts with "-" from being read as an option.
    return command_succeeded({"wget", "-P", *dir, "-O", *target, "--", *u}) ? 0 : 1;
}
