#pragma once

namespace kp {
// Installs the bindings that act on the real machine. Only the product's main calls this.
void install_real_platform();
}  // namespace kp
