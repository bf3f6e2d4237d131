// Entry of the micro-benchmarks. libsodium chooses the fastest code this CPU
// offers only in sodium_init, which the program calls at start; without it
// the cipher would run its portable fallback and report about half the speed
// the shipped binary gets.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("libsodium could not be initialised\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
