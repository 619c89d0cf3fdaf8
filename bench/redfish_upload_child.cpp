// One firmware upload through the Redfish client, as its own process so that its peak memory
// can be measured: redfish_upload_child raw|multipart <port> <ca file> <image>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KPXCurlCommon.h"
#include "KPXRedfishIFBuilder.h"
#include "real_platform.h"

namespace {

class FixedToken : public IKPXRedfishOAuthMethod {
public:
    std::string getToken() override { return "test-token"; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: redfish_upload_child raw|multipart PORT CA IMAGE\n");
        return 2;
    }
    kp::install_real_platform();
    RedfishTlsSettings tls;
    tls.ca_file = argv[3];
    API_KPX_REDFISH::SetTlsSettings(tls);
    if (API_KPX_REDFISH::Initialize("upload_bench.log") != 0) return 3;
    SetMultipartPushEnabled(std::string(argv[1]) == "multipart");
    FixedToken token;
    RedfishConnectionInfo connection;
    connection.host = "127.0.0.1";
    connection.port = std::strtol(argv[2], nullptr, 10);
    connection.auth = {REDFISH_AUTH_BEARER_TOKEN, &token};
    RedfishRequestInfo request = buildRequest(
        connection, "/redfish/v1/UpdateService/update-multipart", "", connection.auth);
    RedfishResponse response;
    int code = FileUploadPostData(request, argv[4], buildRequestHeaders(connection.auth),
                                  &response, 1);
    API_KPX_REDFISH::Finalize();
    return code == 0 ? 0 : 1;
}
