// Replacing every occurrence in texts of 1 and 10 MB, where about one byte
// in eight starts an occurrence: the time should grow with the text's length.
#include <benchmark/benchmark.h>

#include <string>

#include "UtilityLib/std_lib/std_str.h"

namespace {

std::string Text(size_t size) {
    const std::string piece = "path\\to";  // one backslash every 7 bytes
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() < size) text += piece;
    text.resize(size);
    return text;
}

void BM_ReplaceAll(benchmark::State& state) {
    const std::string original = Text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        std::string text = original;
        state.ResumeTiming();
        STD_ReplaceAllA(text, "\\", "//");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original.size()));
}

BENCHMARK(BM_ReplaceAll)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
