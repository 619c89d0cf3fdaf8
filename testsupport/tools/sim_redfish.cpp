// The simulated Redfish service as a process of its own, for reviewers, benchmarks and the
// end-to-end runs:
//   sim_redfish [--profile trovik16|trovik17|ymb] [--address IP]... [--token T]
//               [--reply METHOD TARGET REPLY]... [--record FILE]
// prints "port <n>" and "ca <file>", then serves until SIGINT or SIGTERM. The certificate names
// every listening address. Replies for one method and target go in the order given, the last
// repeating; REPLY is "profile", "close" (the connection dropped unanswered), "status:<n>",
// "json:<n>:<body>", or "file:<n>:<path>" and "chunked-file:<n>:<path>" for a body read from a
// file (too long for an argument), the latter sent in chunks without its length. With --record,
// every request ("<method> <target>\t<Authorization>") is written to FILE when the service
// stops.
#include "sim_redfish.h"

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using kp::test::SimReply;

int usage() {
    std::fprintf(stderr,
                 "usage: sim_redfish [--profile trovik16|trovik17|ymb] [--address IP]... "
                 "[--token TOKEN] [--reply METHOD TARGET REPLY]... [--record FILE]\n");
    return 2;
}

std::optional<int> status_code(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 100 || value > 599)
        return std::nullopt;
    return value;
}

std::optional<SimReply> reply_of(const std::string& text) {
    if (text == "profile") return SimReply::profile();
    if (text == "close") return SimReply::close_without_answer();
    if (text.starts_with("status:")) {
        std::optional<int> status = status_code(std::string_view(text).substr(7));
        if (status) return SimReply::with_status(*status);
        return std::nullopt;
    }
    for (std::string_view kind : {"json:", "file:", "chunked-file:"}) {
        if (!text.starts_with(kind)) continue;
        const size_t colon = text.find(':', kind.size());
        if (colon == std::string::npos) return std::nullopt;
        std::optional<int> status =
            status_code(std::string_view(text).substr(kind.size(), colon - kind.size()));
        if (!status) return std::nullopt;
        std::string body = text.substr(colon + 1);
        if (kind == "json:") return SimReply::json(*status, std::move(body));
        std::ifstream file(body, std::ios::binary);
        if (!file) return std::nullopt;
        SimReply reply = SimReply::json(*status, std::string(std::istreambuf_iterator<char>(file),
                                                             std::istreambuf_iterator<char>()));
        if (kind == "chunked-file:") reply.in_chunks();
        return reply;
    }
    return std::nullopt;
}

void write_record(const std::string& path, const std::vector<kp::test::SimRequest>& requests) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& r : requests)
        out << r.method << ' ' << r.target << '\t' << r.header("Authorization") << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    kp::test::SimRedfishOptions options;
    std::map<std::pair<std::string, std::string>, std::vector<SimReply>> replies;
    std::string record;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reply") {
            if (i + 3 >= argc) return usage();
            std::optional<SimReply> reply = reply_of(argv[i + 3]);
            if (!reply) return usage();
            replies[{argv[i + 1], argv[i + 2]}].push_back(*reply);
            i += 3;
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--profile") options.profile = value;
        else if (arg == "--address") options.addresses.push_back(value);
        else if (arg == "--token") options.token = value;
        else if (arg == "--record") record = value;
        else return usage();
    }
    options.names.ips = options.addresses;
    // Every thread the service starts inherits the blocked set; only sigwait takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        kp::test::SimRedfish sim(options);
        for (auto& [key, list] : replies) sim.script(key.first, key.second, std::move(list));
        std::printf("port %d\nca %s\n", sim.port(), sim.ca_file().c_str());
        std::fflush(stdout);
        int signal_number = 0;
        sigwait(&stop, &signal_number);
        if (!record.empty()) write_record(record, sim.requests());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim_redfish: %s\n", e.what());
        return 1;
    }
    return 0;
}
