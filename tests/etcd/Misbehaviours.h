// Test support: the ways a FakeGateway misbehaves, by name, for the tests
// and the benchmark to install the same ones. Each replaces the gateway's
// range answers, its watch, or both, until FakeGateway::sane(). Plain
// functions; what they install runs on the gateway's threads.
#ifndef LORV_TESTS_MISBEHAVIOURS_H
#define LORV_TESTS_MISBEHAVIOURS_H

#include <string>
#include <vector>

#include "FakeGateway.h"

// The names, in the order the tests run them.
std::vector<std::string> misbehaviourNames();
// Installs the named misbehaviour for keys under prefix; throws
// std::invalid_argument for an unknown name.
void misbehave(FakeGateway& gw, const std::string& name, const std::string& prefix);

#endif  // LORV_TESTS_MISBEHAVIOURS_H
