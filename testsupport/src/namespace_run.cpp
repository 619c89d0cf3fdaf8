/*
 * Runs a built package inside a private mount and network namespace, with a case folder standing
 * in for the host folders it would touch. The constructor makes the folder with log, opt, tmp and
 * pkg subfolders, the fake commands and the default SMBIOS fixture; the setters then change the
 * fixtures. run() and run_script() generate a shell script with script(), and run_namespace()
 * starts it under unshare with a polled deadline. Its output, error and status files are read back
 * by result_of() and the log accessors after the namespace is gone. write_package must come before
 * a run, because script() and the log readers build paths from package_name_.
 */
#include "namespace_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "files.h"
#include "smbios_builder.h"

// environ goes to unshare unchanged, so the script sees the test's environment; only in_pkg_env
// gives the package a cleared one.
extern char** environ;

namespace kp::test {
namespace {

namespace fs = std::filesystem;

// Sanitizer settings of the test run reach the package, so a report fails the case.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// The fakes record "<name> <arguments>" in $KP_E2E_RECORD.
const char* const kRecordingFake = R"(#!/bin/sh
printf '%s\n' "${0##*/} $*" >> "${KP_E2E_RECORD:-/dev/null}"
)";

// Each fake becomes bin/<name>: the recording line, then this body.
struct Fake {
    const char* name;
    const char* body;  // after the recording line
};

// modprobe and rmmod exit 1, so load attempts fail; lsmod prints a header and then the case's
// lsmod file, if there is one; less stores LESS and LESSSECURE in paged.env and appends its input
// to paged.
const Fake kFakes[] = {
    {"sudo", "exit 0\n"},
    {"shutdown", "exit 0\n"},
    {"lsmod",
     "echo 'Module                  Size  Used by'\ncat \"${KP_E2E_LSMOD:-/dev/null}\" "
     "2>/dev/null\nexit 0\n"},
    {"modprobe", "exit 1\n"},
    {"rmmod", "exit 1\n"},
    {"less",
     "printf 'LESS=%s\\nLESSSECURE=%s\\n' \"${LESS-<unset>}\" \"${LESSSECURE-<unset>}\" > "
     "\"${KP_E2E_PAGED:-/dev/null}.env\"\ncat >> \"${KP_E2E_PAGED:-/dev/null}\"\nexit 0\n"},
    // Bound over the machine's own commands: nothing real is ever reached.
    {"blocked", "exit 126\n"},
};

// What the real machine offers and the namespace covers with "blocked".
constexpr const char* kCovered =
    "sudo shutdown reboot poweroff halt lsmod modprobe rmmod insmod kmod systemctl";
// Tools the package and the fake plug-in need from a PATH without sudo.
constexpr const char* kLinkedTools = "chmod cat head tr sleep echo grep";

// The mode is set after creation, so the umask does not decide it; tmp, for example, gets 01777
// like a real /tmp.
void make_dir(const std::string& path, fs::perms perms) {
    fs::create_directories(path);
    fs::permissions(path, perms);
}

// Where cases go when the given root would vanish inside the namespace.
const char* const kFallbackRoot = "/var/tmp/kp-e2e-cases";

// The namespace puts its own folders over these: a case folder below one of them (a build tree
// cloned into /tmp, say) would be out of the package's sight once they are mounted.
bool covered_in_namespace(const fs::path& path) {
    // The match is either the whole path or a prefix followed by "/", so "/tmp" and "/tmp/a" are
    // covered but "/tmpx" is not.
    for (const char* covered : {"/tmp", "/var/log", "/opt", "/mnt", "/sys", "/dev", "/proc"}) {
        const std::string prefix = covered;
        const std::string p = path.string();
        if (p == prefix || p.starts_with(prefix + "/")) return true;
    }
    return false;
}

// Absolute: the package runs from another folder inside the namespace.
std::string case_folder_under(const std::string& given_root, const std::string& name) {
    // weakly_canonical resolves symlinks in the existing part, so a root reached through a link
    // into /tmp is still sent to the fallback.
    std::string root = fs::weakly_canonical(fs::absolute(given_root)).string();
    if (covered_in_namespace(root)) root = kFallbackRoot;
    fs::create_directories(root);
    // mkdtemp replaces the six X's and creates the folder with mode 0700, which the constructor
    // then widens to 0755.
    std::string pattern = root + "/" + name + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    return buf.data();
}

// A missing file gives an empty list, for example when no fake was called.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    if (!file_exists(path)) return lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string read_if_there(const std::string& path) {
    return file_exists(path) ? read_file(path) : std::string();
}

}  // namespace

// Each single quote becomes '\'' (close, escaped quote, reopen): "it's" gives 'it'\''s', and an
// empty text gives ''.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

IsolatedCase::IsolatedCase(const std::string& root, const std::string& name)
    : folder_(case_folder_under(root, name)) {
    fs::permissions(folder_, fs::perms(0755));
    make_dir(path("log"), fs::perms(0755));
    make_dir(path("opt"), fs::perms(0755));
    make_dir(path("tmp"), fs::perms(01777));
    make_dir(path("pkg"), fs::perms(0755));
    // With the fakes and a sample SMBIOS table in place, a case can run without any further setup.
    write_fakes();
    set_smbios(smbios::sample_table());
}

IsolatedCase::~IsolatedCase() {
    // Any value, even an empty one, keeps the folder.
    if (::getenv("KP_E2E_KEEP") != nullptr) return;
    std::error_code ec;
    // Folders the package made read-only (its work folder) must not stop the removal.
    for (auto it = fs::recursive_directory_iterator(folder_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Directories get owner rwx added, because remove_all needs write and search permission on
        // a folder to delete its entries; symlinked folders are skipped. Every error lands in ec,
        // so the destructor never throws.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(folder_, ec);
    // The fallback root goes with its last case; another case still running keeps it.
    const fs::path root = fs::path(folder_).parent_path();
    // remove() fails on a folder that is not empty; ec swallows that, so only the last case to
    // finish removes the fallback root.
    if (root == kFallbackRoot) fs::remove(root, ec);
}

void IsolatedCase::write_fakes() const {
    make_dir(path("bin"), fs::perms(0755));
    make_dir(path("nosudo"), fs::perms(0755));
    for (const Fake& fake : kFakes) {
        const std::string file = path("bin/") + fake.name;
        write_file(file, std::string(kRecordingFake) + fake.body);
        fs::permissions(file, fs::perms(0755));
        // sudo and blocked get no link in nosudo, so a run without sudo finds no sudo on its PATH
        // at all.
        if (std::string_view(fake.name) != "sudo" && std::string_view(fake.name) != "blocked")
            fs::create_symlink(file, path("nosudo/") + fake.name);
    }
}

void IsolatedCase::write_package(PackageBuilder builder, const std::string& executable,
                                 const std::string& file_name) {
    // Recorded before the write: script() uses it as $PKG, and main_log() and support_log() derive
    // the log names from it.
    package_name_ = file_name;
    builder.stub_from_file(executable).write(path("pkg/" + file_name), 0755);
}

void IsolatedCase::set_smbios(const smbios::Table& table) {
    smbios::write_sysfs(path("sysfs"), table);
}

void IsolatedCase::set_ipmi_modules_loaded(bool loaded) {
    const std::string file = path("lsmod");
    // The file's presence is the switch: the fake lsmod cats it, and without it only the header
    // line is printed.
    if (loaded) {
        write_file(file,
                   "ipmi_si                86016  0\n"
                   "ipmi_devintf           20480  0\n"
                   "ipmi_msghandler       122880  2 ipmi_devintf,ipmi_si\n");
    } else {
        std::error_code ec;
        fs::remove(file, ec);
    }
}

void IsolatedCase::set_bmc_scenario(const std::string& text) {
    // The request_log line goes after the given text and points at a case path that bmc_requests()
    // reads.
    write_file(path("bmc.scenario"), text + "\nrequest_log=" + path("bmc_requests") + "\n");
}

std::string IsolatedCase::script(const std::string& body, const PackageRun& settings) const {
    std::ostringstream s;
    const std::string c = shell_quote(folder_);
    // set -eu makes any failing mount or copy end the script with a nonzero status, which run()
    // turns into an exception.
    s << "set -eu\nC=" << c << "\nPKG=" << shell_quote(package_name_) << "\n";
    // The parents are covered first: the bind targets then exist without touching the host.
    s << "mount -t tmpfs -o mode=0755 kp-e2e /var/log\nmkdir -p /var/log/vesk\n"
         "mount --bind \"$C/log\" /var/log/vesk\n"
         "mount -t tmpfs -o mode=0755 kp-e2e /opt\nmkdir -p /opt/vesk\n"
         "mount --bind \"$C/opt\" /opt/vesk\n"
         "mount --bind \"$C/tmp\" /tmp\n";
    // A small disk for the work folder, over the case's folder.
    if (!settings.temp_size.empty()) {
        // This tmpfs is mounted over the bind of the case's tmp, so the case folder stays
        // untouched and the tmpfs vanishes with the namespace.
        s << "mount -t tmpfs -o size=" << shell_quote(settings.temp_size)
          << ",mode=1777 kp-e2e /tmp\n";
    }
    // Only the entry point and the DMI table are copied into a fresh tmpfs. Each device node is
    // bound to /dev/null only where it exists, because a bind mount needs an existing target.
    s << "mount -t tmpfs -o mode=0755 kp-e2e /sys/firmware\n"
         "mkdir -p /sys/firmware/dmi/tables\n"
         "cp \"$C/sysfs/sys/firmware/dmi/tables/smbios_entry_point\" "
         "\"$C/sysfs/sys/firmware/dmi/tables/DMI\" /sys/firmware/dmi/tables/\n"
         "for dev in /dev/mem /dev/ipmi0 /dev/ipmi/0 /dev/ipmidev/0; do\n"
         "  if [ -e \"$dev\" ]; then mount --bind /dev/null \"$dev\"; fi\ndone\n";
    // Every real copy of a covered command, in any of these folders, is overlaid by the blocked
    // fake, which records the call and exits 126.
    s << "for name in " << kCovered << "; do\n"
      << "  for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do\n"
         "    if [ -e \"$d/$name\" ]; then mount --bind \"$C/bin/blocked\" \"$d/$name\"; fi\n"
         "  done\ndone\n";
    // A tool is linked only when nosudo has nothing by that name yet, so a fake is never replaced,
    // and /usr/bin is taken over /bin. The links stay in the case folder for later runs.
    s << "for t in " << kLinkedTools << "; do\n"
      << "  for d in /usr/bin /bin; do\n"
         "    if [ -x \"$d/$t\" ] && [ ! -e \"$C/nosudo/$t\" ]; then ln -s \"$d/$t\" \"$C/nosudo/$t\"; fi\n"
         "  done\ndone\n";
    // The tmpfs and the copy are both 0755, so a run as nobody can still execute the package.
    s << "mount -t tmpfs -o mode=0755 kp-e2e /mnt\n"
         "cp \"$C/pkg/$PKG\" /mnt/\nchmod 0755 \"/mnt/$PKG\"\n";
    // The package's whole environment.
    std::string env = "HOME=/root LANG=C.UTF-8 TERM=dumb";
    // Without sudo the PATH is nosudo alone; otherwise the fakes in bin come first and the system
    // folders follow, where the covered names are already blocked.
    env += settings.without_sudo ? " PATH=\"$C/nosudo\""
                                 : " PATH=\"$C/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/"
                                   "usr/bin:/sbin:/bin\"";
    env += " KP_E2E_RECORD=\"$C/fake_calls\" KP_E2E_PAGED=\"$C/paged\" KP_E2E_LSMOD=\"$C/lsmod\""
           " FAKEPLUG_RECORD=\"$C/plugin_record\"";
    if (file_exists(path("bmc.scenario"))) env += " KP_SIM_BMC_SCENARIO=\"$C/bmc.scenario\"";
    for (const char* name : kPassedThrough)
        if (const char* value = ::getenv(name)) env += std::string(" ") + name + "=" + shell_quote(value);
    // The caller's variables come after the harness's own; env -i applies assignments in order, so
    // a repeated name takes the caller's value.
    for (const auto& [name, value] : settings.env) env += " " + name + "=" + shell_quote(value);
    // The package's whole environment, also for other programs of a script.
    s << "in_pkg_env() {\n  env -i " << env << " \"$@\"\n}\n";
    // Redirections are opened by the root shell before setpriv drops to uid and gid 65534; "||
    // status=$?" keeps a failing package from ending the script under set -e.
    s << "run_pkg() {\n"
         "  tag=$1 input=$2 user=$3\n  shift 3\n  as=\n"
         "  if [ \"$user\" = nobody ]; then as='setpriv --reuid=65534 --regid=65534 "
         "--clear-groups'; fi\n"
         "  status=0\n"
         "  ( cd /mnt && in_pkg_env $as \"/mnt/$PKG\" \"$@\" ) < \"$input\" "
         "> \"$C/$tag.out\" 2> \"$C/$tag.err\" || status=$?\n"
         "  echo \"$status\" > \"$C/$tag.status\"\n}\n";
    s << body << "\n";
    return s.str();
}

int IsolatedCase::run_namespace(const std::string& script_text, int timeout_seconds) {
    const std::string script_path = path("run.sh");
    write_file(script_path, script_text);
    const std::string log = path("harness.log");
    // Standard input is /dev/null, and standard output and error both go to harness.log, which
    // run() quotes when the script fails.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {"unshare", "--mount", "--net", "--fork", "--kill-child", "--",
                          "/bin/sh", script_path.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "unshare", &actions, nullptr,
                                     const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start unshare");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    for (;;) {
        // A result of 0 means still running, and EINTR is retried; the loop polls every 20 ms
        // until the deadline.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid of unshare failed");
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);  // --kill-child takes the namespace's processes with it
            (void)::waitpid(pid, &status, 0);
            throw std::runtime_error("the case did not end within its time: " + folder_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A death by signal, as after the kill above, reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult IsolatedCase::run(const PackageRun& run, int timeout_seconds) {
    write_file(path("run.in"), run.stdin_text);
    std::string args;
    for (const std::string& a : run.args) args += " " + shell_quote(a);
    // The tag "run" makes result_of("run") read run.out, run.err and run.status.
    std::string body =
        std::string("run_pkg run \"$C/run.in\" ") + (run.as_nobody ? "nobody" : "root") + args;
    // A tmpfs of the namespace goes with it: what it held is listed before.
    std::error_code ec;
    // A stale listing is removed so that temp_entries() never reports an earlier run's tmpfs when
    // this run uses the case folder.
    fs::remove(path("tmp.entries"), ec);
    if (!run.temp_size.empty()) body += "\nls -A /tmp > \"$C/tmp.entries\"";
    const int script_status = run_namespace(script(body, run), timeout_seconds);
    // run_pkg records the package's status itself and does not fail, so a nonzero status here
    // means the harness's own steps failed.
    if (script_status != 0)
        throw std::runtime_error("namespace script failed (" + std::to_string(script_status) +
                                 "): " + read_if_there(path("harness.log")));
    return result_of("run");
}

int IsolatedCase::run_script(const std::string& body, const PackageRun& settings,
                             int timeout_seconds) {
    return run_namespace(script(body, settings), timeout_seconds);
}

RunResult IsolatedCase::result_of(const std::string& tag) const {
    RunResult result;
    const std::string status = read_if_there(path(tag + ".status"));
    // A missing status file (run_pkg never reached) leaves -1; stoi stops at the trailing newline,
    // so "3\n" gives 3.
    if (!status.empty()) result.status = std::stoi(status);
    result.out = read_if_there(path(tag + ".out"));
    result.err = read_if_there(path(tag + ".err"));
    return result;
}

std::vector<std::string> IsolatedCase::temp_entries() const {
    std::vector<std::string> names;
    // The tmpfs listing wins when there is one; otherwise the case's own tmp folder is read
    // directly.
    if (file_exists(path("tmp.entries"))) {
        std::istringstream listing(read_file(path("tmp.entries")));
        for (std::string name; std::getline(listing, name);) names.push_back(name);
        return names;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp_folder(), ec))
        names.push_back(e.path().filename());
    return names;
}

std::string IsolatedCase::main_log() const {
    // The stem is the name up to ".BIN", e.g. "FOO_1.BIN" gives "FOO_1"; without ".BIN" find
    // returns npos and the whole name is kept.
    const std::string stem = package_name_.substr(0, package_name_.find(".BIN"));
    return read_if_there(path("log/updatepackage/log/" + stem + ".txt"));
}

std::string IsolatedCase::support_log() const {
    const std::string stem = package_name_.substr(0, package_name_.find(".BIN"));
    return read_if_there(path("log/updatepackage/log/support/" + stem + ".log"));
}

std::vector<std::string> IsolatedCase::debug_logs() const {
    std::vector<std::string> found;
    std::error_code ec;
    // A missing support folder sets ec and yields an empty list.
    for (const auto& e : fs::directory_iterator(path("log/updatepackage/log/support"), ec))
        if (e.path().filename().string().ends_with("_debug_log.txt")) found.push_back(e.path());
    return found;
}

std::vector<std::string> IsolatedCase::fake_calls() const { return lines_of(path("fake_calls")); }

std::string IsolatedCase::paged_text() const { return read_if_there(path("paged")); }

std::string IsolatedCase::bmc_requests() const { return read_if_there(path("bmc_requests")); }

}  // namespace kp::test
