#pragma once

// What the pairing dialog pairs for: the network source while it is the current source, or the
// main window's stand-in while another source is active. Everything runs on the GUI thread.

#include "orvella/pairing/identity.h"

namespace orvella::pairing {

class PairingTarget {
 public:
  virtual ~PairingTarget() = default;
  virtual const Identity& identity() const = 0;
  // The port phones connect to, 1..65535.
  virtual int port() const = 0;
  // Installs a new identity (after Forget); a running receiver drops its current session.
  virtual void set_identity(Identity identity) = 0;
};

}  // namespace orvella::pairing
