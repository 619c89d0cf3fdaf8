// The administrator's choice of the BMC's trust anchor: one optional file of `key=value` lines
// at a fixed path. Keys: `ca_file` (a PEM file of CA certificates), `ca_folder` (a folder of CA
// certificates under their subject-hash names, as `openssl rehash` makes them) and
// `certificate_name` (the DNS name the BMC's certificate carries, when it names no address of
// the link). Blank lines and lines starting with '#' are skipped.
#pragma once

#include <optional>

#include "KPXCurlCommon.h"

inline constexpr char kBmcTrustSettingsPath[] = "/etc/vesk/bmc-trust.conf";

// The anchor the file names; nothing when there is no file or it is ignored. The file is read
// only when it is a regular file (never through a link) owned by root and writable by root
// alone, and only when every line is well formed; otherwise one log line says why it was
// ignored.
std::optional<RedfishTlsSettings> ReadBmcTrustSettings();
