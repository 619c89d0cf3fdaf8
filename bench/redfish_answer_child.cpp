// The package's Redfish road as a process of its own, so that its peak memory can be measured:
// the readiness poll of a rebranded 17th-generation BMC (the JV status POST, again after a
// one-second pause until it answers "Ready", at most five polls), then the GET of the
// identity-module attributes through the request object the package uses and their reading.
// The USB link and the token exchange over IPMI are left out: they hold no answer of the BMC.
//   redfish_answer_child <port> <ca file>
// Exits 0 when the road ran to its end (whether the answers were taken or refused).
#include <cstdio>
#include <string>

#include "KPXImplRedfishSystemInfo.h"
#include "KPXRedfishCRUD.h"
#include "RedfishPMDetails.h"
#include "redfish_bench_child.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: redfish_answer_child PORT CA\n");
        return 2;
    }
    if (!kp::bench::start_redfish(argv[2], "answer_bench.log")) return 3;
    kp::bench::FixedToken token;
    JobWaitStatusInfo wait;
    wait.readyPollIntervalSeconds = 1;
    wait.maxReadyWaitSeconds = 4;
    RedfishConnectionInfo connection = kp::bench::service_at(argv[1], token);
    connection.jobWaitStatus = &wait;
    const int ready = KPXImplRedfishSystemInfo(connection).waitTillTrovikReady();
    KPXRedfishGETURI get;
    get.setParameters(kRedfishPMAttributesUri, "", "");
    RedfishResponse response;
    const int got = get.executeRequest(connection, &response);
    const std::string body = response.bodyText();
    response.ReleaseBuffers();
    const bool read = got == 0 && parse_redfish_pm_attributes(body);
    std::printf("ready %d, attributes %s (%d)\n", ready, read ? "read" : "not read", got);
    API_KPX_REDFISH::Finalize();
    return 0;
}
