// The management-controller side's own bindings, beside those of controller_bindings.h: the two
// queries update_brand_details makes inside its IPMI bracket. The caller has the IPMI library
// loaded on the calling thread.
#pragma once

#include <string>

namespace kp {

// The lockdown query's locked flag (the last known one when the BMC gave no answer).
bool get_lockdown_status() noexcept;
// Replaces `text` with the BMC's default product name (invalid UTF-8 sequences become U+FFFD);
// leaves it as it was when the BMC gave none.
void get_default_product_name(std::string& text) noexcept;

}  // namespace kp
