#include "sim_redfish.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <chrono>
#include <thread>

#include "fd_io.h"

namespace kp::test {

// ---- replies and records ---------------------------------------------------------------

SimReply SimReply::with_status(int status) {
    // An engaged but empty body makes fill skip the profile lookup and the 404, so only the status
    // and headers go out.
    SimReply r;
    r.status = status;
    r.body = std::string();
    return r;
}

SimReply SimReply::json(int status, std::string body) {
    SimReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The body stays unset, so fill serves the profile resource. With status 200 the resource's own
// status is used; any other status overrides it.
SimReply SimReply::profile(int status) {
    SimReply r;
    r.status = status;
    return r;
}

// fill sends the first half of the body, or an unclosed object when the body is empty.
SimReply SimReply::malformed_json(int status) {
    SimReply r;
    r.status = status;
    r.malformed = true;
    return r;
}

// Only the status default and the rewrite of "@odata.id" values apply; the body still comes from
// the profile.
SimReply SimReply::hostile_odata_id(std::string path) {
    SimReply r;
    r.odata_id = std::move(path);
    return r;
}

// answer turns this into a Drop of the spliced connection, so the client sees the connection end
// with no answer.
SimReply SimReply::close_without_answer() {
    SimReply r;
    r.kind = Kind::CloseWithoutAnswer;
    return r;
}

// answer turns this into a Hold: the server's answer is discarded and the client connection stays
// open.
SimReply SimReply::never_answer() {
    SimReply r;
    r.kind = Kind::NeverAnswer;
    return r;
}

SimReply& SimReply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

SimReply& SimReply::after(std::chrono::milliseconds pause) {
    delay = pause;
    return *this;
}

// Each call of the content provider writes at most `piece` bytes and then sleeps `pause`; a piece
// of 0 leaves the body unthrottled.
SimReply& SimReply::slowly(size_t piece, std::chrono::milliseconds pause) {
    slow_piece = piece;
    slow_pause = pause;
    return *this;
}

// Builds a JSON array exactly `bytes` long, padded with spaces before the ']'. For 8: "[0" grows
// to "[0,0,0" (6 chars), one space is added, then "]". Below 3 it returns the 3-byte "[0]".
std::string json_array_of_zeros(size_t bytes) {
    if (bytes < 3) return "[0]";
    std::string text = "[0";
    text.reserve(bytes);
    while (text.size() + 3 <= bytes) text += ",0";
    text.append(bytes - text.size() - 1, ' ');
    return text + "]";
}

SimReply& SimReply::in_chunks() {
    chunked = true;
    return *this;
}

SimReply& SimReply::calling(std::function<void()> hook) {
    on_arrival = std::move(hook);
    return *this;
}

namespace {

// ASCII case-insensitive comparison for header names and auth schemes; the unsigned char
// parameters keep tolower defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

// Gives the first matching header in recorded order; an absent header and an empty value both give
// "".
std::string SimRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) return v;
    }
    return std::string();
}

size_t SimRequest::header_count(std::string_view name) const {
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                             [&](const auto& h) { return same_name(h.first, name); }));
}

namespace {

// ---- hashing --------------------------------------------------------------------------------

class Sha256 {
public:
    // Wraps an OpenSSL SHA-256 context. hex finalizes the digest, so it is meant to be called
    // once, after all updates.
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, digest, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out.push_back(digits[digest[i] >> 4]);
            out.push_back(digits[digest[i] & 15]);
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// ---- accept-and-splice layer ------------------------------------------------------------------
// The HTTP server always answers. To let a reply drop or hold its connection, clients reach the
// server through this layer, which forwards the bytes of each connection and can cut it or stop
// forwarding the server's side. A handler finds its connection by the port the layer's own
// connection to the server has.

enum class PairMode { Pass, Hold, Drop };

// One proxied connection. The wake pipe interrupts the thread's poll when the mode changes or the
// splice shuts down. mode is written by handler threads and read by the pair's thread, hence the
// atomic.
struct Pair {
    UniqueFd client;
    UniqueFd backend;
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::atomic<PairMode> mode{PairMode::Pass};
    std::atomic<bool> done{false};
    std::thread thread;

    // The pipe is non-blocking; if it is full the write fails, but the unread bytes already wake
    // the poll.
    void wake() {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_write.get(), &c, 1);
    }
};

// MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE. Partial sends continue from
// where they stopped, and EINTR retries. A 0 return or any other error gives false.
bool write_fully(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Client bytes always go on to the server. Server bytes reach the client only in Pass; in Hold
// they are read and thrown away. The 200 ms poll timeout lets `stopping` end the loop even without
// a wake.
void run_pair(Pair& p, const std::atomic<bool>& stopping) {
    std::vector<char> buf(64 * 1024);
    pollfd fds[3] = {{p.client.get(), POLLIN, 0}, {p.backend.get(), POLLIN, 0},
                     {p.wake_read.get(), POLLIN, 0}};
    while (!stopping && p.mode != PairMode::Drop) {
        int n = ::poll(fds, 3, 200);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[2].revents & POLLIN) {
            [[maybe_unused]] ssize_t r = ::read(p.wake_read.get(), buf.data(), buf.size());
        }
        if (p.mode == PairMode::Drop) break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = ::recv(p.client.get(), buf.data(), buf.size(), 0);
            if (r <= 0) break;
            // A failed write to the server only stops polling the server side (poll ignores a
            // negative fd); the client is still read until it closes.
            if (fds[1].fd >= 0 && !write_fully(p.backend.get(), buf.data(), static_cast<size_t>(r))) {
                fds[1].fd = -1;
            }
        }
        if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t r = ::recv(p.backend.get(), buf.data(), buf.size(), 0);
            // The mode is read after the server's bytes arrive. A handler sets Drop or Hold before
            // it returns its 500, so those 500 bytes are dropped or discarded here rather than
            // forwarded.
            PairMode mode = p.mode;
            if (mode == PairMode::Drop) break;
            if (r <= 0) {
                if (mode != PairMode::Hold) break;
                fds[1].fd = -1;  // the server is done; the client is kept waiting
                continue;
            }
            if (mode == PairMode::Pass &&
                !write_fully(p.client.get(), buf.data(), static_cast<size_t>(r))) {
                break;
            }
        }
    }
    ::shutdown(p.client.get(), SHUT_RDWR);
    ::shutdown(p.backend.get(), SHUT_RDWR);
    // Shutting both sockets gives the client an end of stream. done lets reap join the thread and
    // erase the pair, whose UniqueFd members then close the descriptors.
    p.done = true;
}

// Takes only numeric IPv4 or IPv6 text; a host name throws. `len` is set to the size of the family
// filled in.
sockaddr_storage address_of(const std::string& host, int port, socklen_t& len) {
    sockaddr_storage ss{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        throw std::invalid_argument("sim: not an IP address: " + host);
    }
    return ss;
}

// A listening socket on host:port; -1 with errno when binding failed.
int listen_on(const std::string& host, int port) {
    socklen_t len = 0;
    sockaddr_storage ss = address_of(host, port, len);
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 listener to IPv6 alone, so an IPv4 listener on the same port number does not
    // clash with it.
    if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
        // errno is saved across close so that the caller sees the bind or listen error.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Forwarded pieces leave at once rather than waiting for the acknowledgement of the last one.
void set_no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The local port of a socket, or -1. It serves both to learn the port a listener bound to 0 got
// and to key a pair by its server-side connection.
int local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// All listeners share one port. The first address binds port 0 and each later one must bind the
// port the first got; if any bind fails, every listener is closed and the whole set is tried
// again.
class Splice {
public:
    Splice(const std::vector<std::string>& addresses, int backend_port)
        : backend_port_(backend_port) {
        // Up to 20 rounds, since the port picked for the first family may already be taken on
        // another.
        for (int tries = 0; tries < 20 && listeners_.empty(); ++tries) bind_all(addresses);
        if (listeners_.empty()) throw std::runtime_error("sim: cannot listen");
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("sim: pipe");
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
        thread_ = std::thread([this] { accept_loop(); });
    }

    // The accept loop stops first, so no new pairs appear. Then every pair is woken and joined
    // under the lock; each sees `stopping_` through its reference and exits.
    ~Splice() {
        stopping_ = true;
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &c, 1);
        thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [port, pair] : pairs_) pair->wake();
        for (auto& [port, pair] : pairs_) pair->thread.join();
    }

    int port() const { return port_; }
    bool listens_on(int family) const {
        return std::find(families_.begin(), families_.end(), family) != families_.end();
    }
    size_t accepted() const { return accepted_; }

    // backend_side_port is the source port of the splice's connection to the server, which the
    // server sees as the request's remote port. A port no longer in the map (pair already reaped)
    // is ignored.
    void set_mode(int backend_side_port, PairMode mode) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pairs_.find(backend_side_port);
        if (it == pairs_.end()) return;
        it->second->mode = mode;
        it->second->wake();
    }

private:
    void bind_all(const std::vector<std::string>& addresses) {
        int port = 0;
        for (const auto& a : addresses) {
            int fd = listen_on(a, port);
            if (fd < 0) {
                for (int l : listeners_) ::close(l);
                listeners_.clear();
                families_.clear();
                return;
            }
            if (port == 0) port = local_port(fd);
            listeners_.push_back(fd);
            // The family is taken from the text: any ':' means IPv6.
            families_.push_back(a.find(':') != std::string::npos ? AF_INET6 : AF_INET);
        }
        port_ = port;
    }

    // The last pollfd is the wake pipe and is skipped when accepting. reap runs on every pass, at
    // least every 500 ms, so finished pairs are joined without a separate thread.
    void accept_loop() {
        std::vector<pollfd> fds;
        for (int l : listeners_) fds.push_back({l, POLLIN, 0});
        fds.push_back({wake_read_.get(), POLLIN, 0});
        while (!stopping_) {
            int n = ::poll(fds.data(), fds.size(), 500);
            reap();
            if (n <= 0) continue;
            for (size_t i = 0; i + 1 < fds.size(); ++i) {
                if (fds[i].revents & POLLIN) accept_one(fds[i].fd);
            }
        }
        for (int l : listeners_) ::close(l);
    }

    // Each client gets a fresh connection to the server on 127.0.0.1. If the connect or the pipe
    // fails, the client's UniqueFd closes it on return; accepted_ has already counted it.
    void accept_one(int listener) {
        UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) return;
        set_no_delay(client.get());
        ++accepted_;
        socklen_t len = 0;
        sockaddr_storage ss = address_of("127.0.0.1", backend_port_, len);
        UniqueFd backend(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!backend.valid() ||
            ::connect(backend.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            return;
        }
        set_no_delay(backend.get());
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        auto pair = std::make_shared<Pair>();
        pair->client = std::move(client);
        pair->backend = std::move(backend);
        pair->wake_read.reset(fds[0]);
        pair->wake_write.reset(fds[1]);
        // The pair is entered under its server-side port before its thread forwards any byte, so a
        // handler serving a request on this connection always finds it.
        int key = local_port(pair->backend.get());
        std::lock_guard<std::mutex> lock(mutex_);
        pairs_[key] = pair;
        Pair* raw = pair.get();
        // The map's shared_ptr keeps the Pair alive until reap or the destructor has joined this
        // thread.
        pair->thread = std::thread([raw, this] { run_pair(*raw, stopping_); });
    }

    // A pair is erased only after its thread is joined, so a std::thread is never destroyed while
    // still joinable.
    void reap() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pairs_.begin(); it != pairs_.end();) {
            if (it->second->done) {
                it->second->thread.join();
                it = pairs_.erase(it);
            } else {
                ++it;
            }
        }
    }

    int backend_port_;
    int port_ = 0;
    std::vector<int> listeners_;
    std::vector<int> families_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> accepted_{0};
    std::mutex mutex_;
    std::map<int, std::shared_ptr<Pair>> pairs_;
    std::thread thread_;
};

// ---- bodies ------------------------------------------------------------------------------------

std::string with_odata_id(const std::string& body, const std::string& path) {
    // Replaces the value of every "@odata.id" member, allowing for escaped quotes inside it. A
    // body with no such member becomes a collection naming the path: "{}" with "/x" gives
    // {"@odata.id": "/x", "Members": [{"@odata.id": "/x"}]}.
    static const std::regex member(R"re(("@odata\.id"\s*:\s*)"(?:[^"\\]|\\.)*")re");
    std::string replacement = "$1\"" + path + "\"";
    std::string out = std::regex_replace(body, member, replacement);
    if (out == body && body.find("@odata.id") == std::string::npos) {
        return "{\"@odata.id\": \"" + path + "\", \"Members\": [{\"@odata.id\": \"" + path +
               "\"}]}";
    }
    return out;
}

// EVP_EncodeBlock writes 4 characters per started 3 input bytes plus a NUL. The buffer is sized
// for that and trimmed to the returned length: "a:b" gives "YTpi".
std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

// A script's replies with the index of the next one to serve.
struct Script {
    std::vector<SimReply> replies;
    size_t next = 0;
};

std::vector<std::string> default_addresses() {
    std::vector<std::string> a = {"127.0.0.1"};
    if (SimRedfish::ipv6_loopback_available()) a.push_back("::1");
    return a;
}

}  // namespace

// ---- the service -------------------------------------------------------------------------------

struct SimRedfish::Impl {
    // Members are built in declaration order, so pki reads the options already moved in and server
    // uses pki's certificate. SIGPIPE is ignored process-wide so writes to a closed connection
    // fail instead of ending the process. Profile resources are keyed by method and target.
    explicit Impl(SimRedfishOptions opts)
        : options(std::move(opts)),
          pki(options.names),
          server(pki.server_certificate(), pki.server_key()) {
        ::signal(SIGPIPE, SIG_IGN);
        token = options.token;
        for (auto& r : sim_profile_resources(options.profile)) {
            resources[{r.method, r.target}] = std::move(r);
        }
        if (!server.is_valid()) throw std::runtime_error("sim: TLS server set-up failed");
        install_handlers();
        // Heads and bodies go out as separate writes: without this each answer waits for the
        // peer's delayed acknowledgement.
        server.set_tcp_nodelay(true);
        // The server listens only on IPv4 loopback; the port clients use is the splice's.
        backend_port = server.bind_to_any_port("127.0.0.1");
        if (backend_port <= 0) throw std::runtime_error("sim: cannot bind the server");
        server_thread = std::thread([this] { server.listen_after_bind(); });
        // A stop before the accept loop runs is lost and the join would wait for ever: the
        // service counts as started only once the loop is running.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        splice = std::make_unique<Splice>(
            options.addresses.empty() ? default_addresses() : options.addresses, backend_port);
    }

    // The splice goes first, so its pair threads stop before the server does.
    ~Impl() {
        splice.reset();
        server.stop();
        server_thread.join();
    }

    // GET and DELETE take the body httplib has already read. POST and PATCH use a content reader
    // so large uploads are streamed and hashed rather than buffered.
    void install_handlers() {
        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            SimRequest r = start_record(req);
            r.body_size = req.body.size();
            r.body = req.body;
            answer(req, res, std::move(r));
        });
        server.Delete(".*", [this](const httplib::Request& req, httplib::Response& res) {
            SimRequest r = start_record(req);
            r.body_size = req.body.size();
            r.body = req.body;
            answer(req, res, std::move(r));
        });
        auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
            SimRequest r = start_record(req);
            read_body(req, reader, r);
            answer(req, res, std::move(r));
        };
        server.Post(".*", with_body);
        server.Patch(".*", with_body);
    }

    // The target keeps any query string, so records, scripts and resources all match on the exact
    // target.
    static SimRequest start_record(const httplib::Request& req) {
        SimRequest r;
        r.method = req.method;
        r.target = req.target;
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        return r;
    }

    // Streams the body: kept whole only up to the limit, hashed always.
    static void read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                          SimRequest& r) {
        // Each multipart part gets its own hash. close_part finalizes the previous part when a new
        // one begins and once more at the end. Data arriving before the first part header is
        // dropped.
        if (req.is_multipart_form_data()) {
            r.multipart = true;
            std::unique_ptr<Sha256> part_hash;
            auto close_part = [&] {
                if (part_hash && !r.parts.empty()) r.parts.back().sha256 = part_hash->hex();
                part_hash.reset();
            };
            reader(
                [&](const httplib::MultipartFormData& file) {
                    close_part();
                    r.parts.push_back({file.name, file.filename, file.content_type, 0, "", ""});
                    part_hash = std::make_unique<Sha256>();
                    return true;
                },
                [&](const char* data, size_t n) {
                    if (r.parts.empty()) return true;
                    SimPart& part = r.parts.back();
                    part.size += n;
                    part_hash->update(data, n);
                    // Once a part passes the limit its data is cleared and stays empty, because
                    // the size only grows; kept data is therefore either complete or empty. The
                    // plain body below follows the same rule.
                    if (part.size <= kSimKeptBodyLimit) part.data.append(data, n);
                    else part.data.clear();
                    return true;
                });
            close_part();
            return;
        }
        Sha256 hash;
        reader([&](const char* data, size_t n) {
            r.body_size += n;
            hash.update(data, n);
            if (r.body_size <= kSimKeptBodyLimit) r.body.append(data, n);
            else r.body.clear();
            return true;
        });
        r.body_sha256 = hash.hex();
    }

    // With neither a token nor basic credentials set, everything passes. The scheme runs up to the
    // first space and the value is the rest: "Bearer abc" gives "Bearer" and "abc". Without a
    // space, the value is empty. The scheme is compared without case, the value exactly.
    bool authorized(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex);
        if (token.empty() && basic.empty()) return true;
        std::string auth = req.get_header_value("Authorization");
        std::string scheme = auth.substr(0, std::min(auth.size(), auth.find(' ')));
        std::string value = auth.size() > scheme.size() ? auth.substr(scheme.size() + 1) : "";
        if (!token.empty() && same_name(scheme, "bearer") && value == token) return true;
        return !basic.empty() && same_name(scheme, "basic") && value == basic;
    }

    // Replies are served in order and the last one repeats: a script {A, B} gives A, B, B, B. An
    // unscripted target or an empty list gives profile().
    SimReply next_reply(const std::string& method, const std::string& target) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = scripts.find({method, target});
        if (it == scripts.end() || it->second.replies.empty()) return SimReply::profile();
        Script& s = it->second;
        SimReply r = s.replies[std::min(s.next, s.replies.size() - 1)];
        if (s.next < s.replies.size()) ++s.next;
        return r;
    }

    // The request is recorded before the authorization check, so rejected requests appear in
    // requests() too.
    void answer(const httplib::Request& req, httplib::Response& res, SimRequest record) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            recorded.push_back(std::move(record));
        }
        if (!authorized(req)) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer");
            res.set_content(R"({"error": {"code": "Base.1.8.AccessDenied"}})", "application/json");
            return;
        }
        SimReply reply = next_reply(req.method, req.target);
        // The hook and the delay run on the server's handler thread, outside the lock, before
        // anything is answered.
        if (reply.on_arrival) reply.on_arrival();
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        if (reply.kind == SimReply::Kind::CloseWithoutAnswer) {
            // The connection is found through the request's remote port, which is the pair's key.
            // The 500 set here is what the pair then drops or withholds.
            splice->set_mode(req.remote_port, PairMode::Drop);
            res.status = 500;
            return;
        }
        if (reply.kind == SimReply::Kind::NeverAnswer) {
            splice->set_mode(req.remote_port, PairMode::Hold);
            res.status = 500;
            return;
        }
        fill(reply, req, res);
    }

    // An explicit body beats the profile resource; without either, the answer is a 404 with an
    // error body. Headers from the resource come first, then the reply's own.
    void fill(const SimReply& reply, const httplib::Request& req, httplib::Response& res) {
        std::string body;
        int status = reply.status;
        std::vector<std::pair<std::string, std::string>> headers;
        if (reply.body) {
            body = *reply.body;
        } else {
            auto it = resources.find({req.method, req.target});
            if (it == resources.end()) {
                status = 404;
                body = R"({"error": {"code": "Base.1.8.ResourceMissingAtURI"}})";
            } else {
                body = it->second.body;
                headers = it->second.headers;
                if (reply.status == 200) status = it->second.status;
            }
        }
        if (reply.odata_id) body = with_odata_id(body, *reply.odata_id);
        // Applied after the "@odata.id" rewrite, so the rewritten body is what gets cut.
        if (reply.malformed) body = body.empty() ? "{\"Attributes\": {" : body.substr(0, body.size() / 2);
        for (const auto& h : reply.headers) headers.push_back(h);
        res.status = status;
        for (const auto& [k, v] : headers) res.set_header(k, v);
        // With no body, only the status and headers go out.
        if (body.empty()) return;
        // The body is shared because the provider is copied and outlives this call; it is sent in
        // chunks of up to 64 KiB and finishes once the offset reaches the end.
        if (reply.chunked) {
            auto shared = std::make_shared<std::string>(std::move(body));
            res.set_chunked_content_provider(
                "application/json", [shared](size_t offset, httplib::DataSink& sink) {
                    constexpr size_t kChunk = 64 << 10;
                    if (offset >= shared->size()) {
                        sink.done();
                        return true;
                    }
                    return sink.write(shared->data() + offset,
                                      std::min(kChunk, shared->size() - offset));
                });
            return;
        }
        if (reply.slow_piece == 0) {
            res.set_content(body, "application/json");
            return;
        }
        auto shared = std::make_shared<std::string>(std::move(body));
        size_t piece = reply.slow_piece;
        auto pause = reply.slow_pause;
        // A sized provider, so the length is known up front while each call writes at most `piece`
        // bytes and pauses after it; a failed write returns false and ends the answer.
        res.set_content_provider(
            shared->size(), "application/json",
            [shared, piece, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                size_t n = std::min(piece, length);
                if (!sink.write(shared->data() + offset, n)) return false;
                std::this_thread::sleep_for(pause);
                return true;
            });
    }

    // Declaration order is construction order; the constructor depends on options, pki and server
    // coming in this sequence.
    SimRedfishOptions options;
    TestPki pki;
    httplib::SSLServer server;
    int backend_port = 0;
    std::thread server_thread;
    std::unique_ptr<Splice> splice;

    mutable std::mutex mutex;
    std::string token;
    std::string basic;
    std::map<std::pair<std::string, std::string>, SimResource> resources;
    std::map<std::pair<std::string, std::string>, Script> scripts;
    std::vector<SimRequest> recorded;
};

SimRedfish::SimRedfish(SimRedfishOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

SimRedfish::~SimRedfish() = default;

// The port clients connect to, the splice's, not the server's own.
int SimRedfish::port() const { return impl_->splice->port(); }
bool SimRedfish::has_ipv6() const { return impl_->splice->listens_on(AF_INET6); }
const TestPki& SimRedfish::pki() const { return impl_->pki; }

// Replaces any earlier script for the same method and target and starts again from its first
// reply.
void SimRedfish::script(const std::string& method, const std::string& target,
                        std::vector<SimReply> replies) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->scripts[{method, target}] = Script{std::move(replies), 0};
}

void SimRedfish::set_token(std::string token) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->token = std::move(token);
}

// Stored as the base64 of "user:password" and compared with the Basic value exactly.
void SimRedfish::set_basic_credentials(std::string user, std::string password) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->basic = base64(user + ":" + password);
}

// A copy taken under the lock, so handlers may keep recording while the caller reads it.
std::vector<SimRequest> SimRedfish::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->recorded;
}

size_t SimRedfish::connections_accepted() const { return impl_->splice->accepted(); }

// Probes by binding ::1 on an ephemeral port and closing the socket at once.
bool SimRedfish::ipv6_loopback_available() {
    int fd = listen_on("::1", 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace kp::test
