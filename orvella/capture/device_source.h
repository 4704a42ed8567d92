#pragma once

// DeviceSource, the base of the sources that read from a device on a cable (the usbcap source,
// and on macOS the capture probe): beside start and stop they list the devices they can open
// and open the one chosen.

#include <QString>
#include <vector>

#include "orvella/capture/source.h"

namespace orvella::capture {

class DeviceSource : public Source {
  Q_OBJECT

 public:
  struct Device {
    QString id;    // what `udid` takes
    QString name;  // what the device list shows
  };

  using Source::Source;

  // The devices that can be opened now, in the order the system reports them. Runs a device
  // query on the calling thread (the GUI thread): blocks until it ends, at most 8 s.
  virtual std::vector<Device> list_devices() = 0;

  // The device start() opens; empty for the first one found.
  QString udid;
};

}  // namespace orvella::capture
