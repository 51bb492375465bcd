// The benchmarks' driver of FakeGateway: serves N keys under a prefix on a
// free loopback port, writes the port to a file, then takes one command a
// line on standard input:
//   sane | <misbehaviour name>     how it answers from now on
//   put KEY VALUE                  one change to its store
//   stats                          prints "revision R full-reads F watches W"
// and ends at the end of its input.
#include <stdio.h>

#include <fstream>
#include <iostream>
#include <string>

#include "FakeGateway.h"
#include "Misbehaviours.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: fake_gateway PORTFILE PREFIX KEYS\n");
    return 2;
  }
  const std::string prefix = argv[2];
  FakeGateway gw;
  const long keys = std::stol(argv[3]);
  for (long i = 0; i < keys; ++i) {
    char a[18];
    snprintf(a, sizeof a, "02:00:%02lX:%02lX:%02lX:%02lX", (i >> 24) & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    gw.put(prefix + a, "");
  }
  {
    std::ofstream out(argv[1]);
    out << gw.clientPort() << "\n";
  }
  for (std::string line; std::getline(std::cin, line);) {
    try {
      if (line == "sane") {
        gw.sane();
      } else if (line.compare(0, 4, "put ") == 0) {
        size_t sp = line.find(' ', 4);
        gw.put(line.substr(4, sp - 4), sp == std::string::npos ? "" : line.substr(sp + 1));
      } else if (line == "stats") {
        printf("revision %lld full-reads %llu watches %llu\n", static_cast<long long>(gw.revision()),
               static_cast<unsigned long long>(gw.fullReads()), static_cast<unsigned long long>(gw.watches()));
        fflush(stdout);
      } else {
        misbehave(gw, line, prefix);
      }
    } catch (const std::exception& e) {
      fprintf(stderr, "fake_gateway: %s\n", e.what());
    }
  }
  return 0;
}
