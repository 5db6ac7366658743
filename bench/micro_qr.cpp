// Cost of the QR image for a typical base URL: the whole request's work, and its two halves.
#include <benchmark/benchmark.h>

#include "qr/encode.hpp"
#include "qr/png.hpp"

namespace {

const std::string typicalBase = "http://192.168.1.20:8088/?token=0123456789abcdef0123456789abcdef";

void encodeBaseURLToPng(benchmark::State& state) {
    for (auto _ : state) {
        std::string png;
        benchmark::DoNotOptimize(qr::encodePng(typicalBase, 256, png));
        benchmark::DoNotOptimize(png.data());
    }
}
BENCHMARK(encodeBaseURLToPng);

void encodeSymbolOnly(benchmark::State& state) {
    for (auto _ : state) {
        qr::Symbol symbol;
        benchmark::DoNotOptimize(qr::encodeSymbol(typicalBase, symbol));
        benchmark::DoNotOptimize(symbol.dark.data());
    }
}
BENCHMARK(encodeSymbolOnly);

void renderPngOnly(benchmark::State& state) {
    qr::Symbol symbol;
    if (qr::encodeSymbol(typicalBase, symbol)) state.SkipWithError("the base URL does not encode");
    for (auto _ : state) {
        std::string png;
        benchmark::DoNotOptimize(qr::renderPng(symbol, 256, png));
        benchmark::DoNotOptimize(png.data());
    }
}
BENCHMARK(renderPngOnly);

}  // namespace
