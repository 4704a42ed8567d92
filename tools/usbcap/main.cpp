// The usbcap program: see program.h.

#include "tools/usbcap/program.h"

int main(int argc, char** argv) {
  return usbcap::Run(argc, argv);
}
