#pragma once

// What the stand-in libusb offers beyond libusb itself, for tests that link it into their own
// process (and so reach the simulated bus instead of the real one).

extern "C" {

// Replaces the simulated bus with the one the scenario file describes (the JSON that
// FAKEUSB_SCENARIO names for a usbcap process); contexts made afterwards see its devices.
// Returns 0, or -1 when the file cannot be read as a scenario.
int fakeusb_use_scenario(const char* path);

// Completes the transfers that a device with "lose_first_out" kept in flight (the device takes
// them after all), calling their callbacks on this thread. Returns how many there were.
int fakeusb_complete_lost();

}  // extern "C"
