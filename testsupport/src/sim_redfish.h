// A simulated Redfish service for tests and for the `sim_redfish` tool: HTTPS with a certificate
// from a per-instance test CA, on loopback at an ephemeral port, answering the resources of one
// BMC profile and whatever a test scripts per method and target. Every request is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim_bmc.h"
#include "test_pki.h"

namespace kp::test {

// One answer. The default answers the profile's resource for the target with status 200.
struct SimReply {
    enum class Kind { Answer, CloseWithoutAnswer, NeverAnswer };
    Kind kind = Kind::Answer;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;      // nullopt: the profile's body for the target
    bool malformed = false;               // the body cut in half: no longer JSON
    std::optional<std::string> odata_id;  // every "@odata.id" in the body replaced by this
    std::chrono::milliseconds delay{0};   // before answering
    size_t slow_piece = 0;                // >0: the body in pieces of this size...
    std::chrono::milliseconds slow_pause{0};  // ...with this pause after each
    bool chunked = false;                     // the body in chunks, its length never announced
    // Called on the service's thread when the request has arrived, before any delay or answer:
    // something that happens while the client's transfer is in flight.
    std::function<void()> on_arrival;

    static SimReply with_status(int status);  // no body
    static SimReply json(int status, std::string body);
    static SimReply profile(int status = 200);
    static SimReply malformed_json(int status = 200);
    static SimReply hostile_odata_id(std::string path);
    static SimReply close_without_answer();
    static SimReply never_answer();
    SimReply& with_header(std::string name, std::string value);
    SimReply& after(std::chrono::milliseconds pause);
    SimReply& slowly(size_t piece, std::chrono::milliseconds pause);
    SimReply& in_chunks();
    SimReply& calling(std::function<void()> hook);
};

// Bodies and parts up to this size are kept whole; every one is kept as size and SHA-256.
inline constexpr size_t kSimKeptBodyLimit = 1 << 20;

struct SimPart {
    std::string name;
    std::string filename;
    std::string content_type;
    uint64_t size = 0;
    std::string sha256;  // lower-case hex
    std::string data;    // empty when larger than kSimKeptBodyLimit
};

struct SimRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    bool multipart = false;
    uint64_t body_size = 0;   // raw bodies only
    std::string body_sha256;  // raw bodies only
    std::string body;         // empty when larger than kSimKeptBodyLimit
    std::vector<SimPart> parts;

    // First value of the header, any case; empty when absent.
    std::string header(std::string_view name) const;
    size_t header_count(std::string_view name) const;
};

struct SimRedfishOptions {
    std::string profile = "trovik17";  // "trovik16", "trovik17" or "ymb"
    // Listening addresses, all on one port; empty: 127.0.0.1 and ::1 (when the host has it).
    std::vector<std::string> addresses;
    CertificateNames names;
    std::string token = kSimBearerToken;
};

class SimRedfish {
public:
    explicit SimRedfish(SimRedfishOptions options = {});
    ~SimRedfish();
    SimRedfish(const SimRedfish&) = delete;
    SimRedfish& operator=(const SimRedfish&) = delete;

    int port() const;
    bool has_ipv6() const;
    const TestPki& pki() const;
    std::string ca_file() const { return pki().ca_file(); }

    // Replies for one method and target (path with query as sent), in order; the last repeats.
    void script(const std::string& method, const std::string& target,
                std::vector<SimReply> replies);
    // Bearer token the service accepts; empty with no basic credentials: no check at all.
    void set_token(std::string token);
    void set_basic_credentials(std::string user, std::string password);

    std::vector<SimRequest> requests() const;
    size_t connections_accepted() const;

    static bool ipv6_loopback_available();
    static std::vector<std::string> profile_names();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A JSON array of zeros ("[0,0,...,0]", blanks before the "]" to make up the length) exactly
// `bytes` long ("[0]" below 3): the answer that makes the most values of its size.
std::string json_array_of_zeros(size_t bytes);

// The profile's resources: (method, target) with status, headers and body.
struct SimResource {
    std::string method;
    std::string target;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
// Throws std::invalid_argument for an unknown profile.
std::vector<SimResource> sim_profile_resources(const std::string& profile);

}  // namespace kp::test
