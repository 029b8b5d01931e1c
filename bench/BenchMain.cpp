// The benchmarks' main: flush-to-zero is set once here, before any entry runs, so no entry can forget
// it (denormals in filter tails cost up to 100x on some cores and would distort every figure). The
// entries run on this thread; an entry that ever runs on threads of its own sets the mode there.
// FENO_BENCH_ANY_FLOAT_MODE=1 runs on without it, for valgrind, which does not model the mode: its
// instruction counts are good, its times are not.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/FloatMode.h"

int main(int argc, char** argv) {
    oxl::enableFlushToZero();
    if ((oxl::readFloatMode() & oxl::flushToZeroBits()) != oxl::flushToZeroBits()) {
        std::fprintf(stderr, "feno_bench: flush-to-zero could not be set\n");
        const char* any = std::getenv("FENO_BENCH_ANY_FLOAT_MODE");
        if (!any || std::strcmp(any, "1") != 0) return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
