// One firmware upload through the Redfish client, as its own process so that its peak memory
// can be measured: redfish_upload_child raw|multipart|ymb-raw|ymb-multipart <port> <ca file>
// <image>. The "ymb-" modes go through the update object's push upload, the others through the
// transport's verb.
#include <cstdio>
#include <string>

#include "KPXImplRedfishSoftwareUpdate.h"
#include "redfish_bench_child.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: redfish_upload_child raw|multipart|ymb-raw|ymb-multipart PORT CA "
                     "IMAGE\n");
        return 2;
    }
    if (!kp::bench::start_redfish(argv[3], "upload_bench.log")) return 3;
    const std::string mode = argv[1];
    SetMultipartPushEnabled(mode == "multipart" || mode == "ymb-multipart");
    kp::bench::FixedToken token;
    RedfishConnectionInfo connection = kp::bench::service_at(argv[2], token);
    const std::string push = "/redfish/v1/UpdateService/update-multipart";
    RedfishResponse response;
    int code = 0;
    if (mode.rfind("ymb-", 0) == 0) {
        // A 17G Trovik's parameters: the same parts as the transport's multipart mode.
        KPXImplRedfishSoftwareUpdate update(connection, "", push, push, "");
        code = update.uploadFileToServerYMB(argv[4], &response);
    } else {
        RedfishRequestInfo request = buildRequest(connection, push, "", connection.auth);
        code = FileUploadPostData(request, argv[4], buildRequestHeaders(connection.auth),
                                  &response, 1);
    }
    API_KPX_REDFISH::Finalize();
    return code == 0 ? 0 : 1;
}
