// The benchmarks' main: flush-to-zero is set once here, before any entry runs, so no entry can forget
// it (denormals in filter tails cost up to 100x on some cores and would distort every figure). The
// entries run on this thread; an entry that ever runs on threads of its own sets the mode there.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/FloatMode.h"

int main(int argc, char** argv) {
    oxl::enableFlushToZero();
    if ((oxl::readFloatMode() & oxl::flushToZeroBits()) != oxl::flushToZeroBits()) {
        std::fprintf(stderr, "feno_bench: flush-to-zero could not be set\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
