// What the Redfish bench children share: the library set up against the simulated service, as
// the package sets it up but for the trust anchor (the service's test CA) and a fixed token.
#pragma once

#include <cstdlib>
#include <string>

#include "KPXCurlCommon.h"
#include "KPXRedfishIFBuilder.h"
#include "real_platform.h"

namespace kp::bench {

class FixedToken : public IKPXRedfishOAuthMethod {
public:
    std::string getToken() override { return "test-token"; }
};

// The machine's own bindings, the CA as the only anchor, the library initialised with its debug
// log under `log`: false when it could not be.
inline bool start_redfish(const char* ca_file, const char* log) {
    kp::install_real_platform();
    RedfishTlsSettings tls;
    tls.ca_file = ca_file;
    API_KPX_REDFISH::SetTlsSettings(tls);
    return API_KPX_REDFISH::Initialize(log) == 0;
}

// The service on the IPv4 loopback at `port`, asked with `token`.
inline RedfishConnectionInfo service_at(const char* port, FixedToken& token) {
    RedfishConnectionInfo connection;
    connection.host = "127.0.0.1";
    connection.port = std::strtol(port, nullptr, 10);
    connection.auth = {REDFISH_AUTH_BEARER_TOKEN, &token};
    return connection;
}

}  // namespace kp::bench
