# libFuzzer targets of the screen-capture byte layer (included by fuzz/CMakeLists.txt).
orvella_fuzz_target(fuzz_sc_coremedia fuzz_sc_coremedia.cpp screencapture)
orvella_fuzz_target(fuzz_sc_sync fuzz_sc_sync.cpp screencapture)
orvella_fuzz_target(fuzz_sc_asyn fuzz_sc_asyn.cpp screencapture)

# Writes the seed corpora from the serialisers and the protocol's byte examples:
#   build-fuzz/bin/sc_seed_writer fuzz/corpus
# (not named fuzz_* so that scripts/fuzz does not run it as a target)
add_executable(sc_seed_writer fuzz_sc_seeds.cpp)
target_link_libraries(sc_seed_writer PRIVATE screencapture)
