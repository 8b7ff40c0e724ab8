// The extended key usage that marks a certificate as a signer of security configurations. Besides the
// manager's own certificate, only a certificate carrying it may sign a configuration for an agent; an
// agent's certificate never carries it, so one agent's key cannot sign policies for the others.
#pragma once

namespace qv {

inline constexpr const char* kConfigSignerOid = "1.3.6.1.4.1.62813.7.1";

}  // namespace qv
