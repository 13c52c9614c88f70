// The library and the simulated chip back at their load-time state, for every program that
// drives the library's real code on the simulator (the tests' fixture, the fuzz targets).
#ifndef KT750A_TESTS_LIBRARY_RESET_H
#define KT750A_TESTS_LIBRARY_RESET_H

// Returns every index of the library to its load-time state (closed, no version, no claim)
// and empties the simulator.
void ResetLibraryAndSim();

#endif
