// Cost of the QR image for a typical base URL: the whole request's work, and its two halves.
#include <benchmark/benchmark.h>

#include "qr/encode.hpp"

namespace {

const std::string typicalBase = "http://192.168.1.20:8088/?token=0123456789abcdef0123456789abcdef";

void encodeBaseURLToPng(benchmark::State& state) {
    for (auto _ : state) {
        auto r = qr::encodePng(typicalBase, 256);
        benchmark::DoNotOptimize(r.png.data());
    }
}
BENCHMARK(encodeBaseURLToPng);

void encodeSymbolOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto r = qr::encodeSymbol(typicalBase);
        benchmark::DoNotOptimize(r.symbol.dark.data());
    }
}
BENCHMARK(encodeSymbolOnly);

void renderPngOnly(benchmark::State& state) {
    const auto symbol = qr::encodeSymbol(typicalBase).symbol;
    for (auto _ : state) {
        auto r = qr::renderPng(symbol, 256);
        benchmark::DoNotOptimize(r.png.data());
    }
}
BENCHMARK(renderPngOnly);

}  // namespace
