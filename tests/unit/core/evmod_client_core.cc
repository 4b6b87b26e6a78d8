/*
 * The event tests' loopback clients, built into this binary too: the
 * resolver tests run the real event loop through the same harness.
 */
#include "event/evmod_client.cc"
