// The execution settings every speech engine shares: conversion of a recording to 16 kHz, and the ONNX
// execution provider the recognisers are asked to run on.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace murmelo::asr {

inline constexpr uint32_t kModelRateHz = 16000;

// Mono samples at `rate_hz` converted to 16 kHz by one pass of a windowed-sinc converter (64 taps, 64
// sub-positions with linear interpolation, squared Blackman-Harris window, cutoff 0.95 of the lower Nyquist
// frequency). Nothing is flushed after the pass, so the output is slightly shorter than n × 16000 / rate:
// ⌈(n − 33 − ⌈t⌉) / t⌉ samples with t = rate / 16000. Empty input gives empty output at any rate; 16 kHz
// input is copied. A rate of 0 with samples is refused with the converter's init error.
core::Result<std::vector<float>> resample_to_16k(std::span<const float> samples, uint32_t rate_hz);

namespace detail {
enum class InstructionSet { Baseline = 1, Avx, Avx512 };
// The same conversion on the pass built for `set`, which the processor must have. resample_to_16k takes
// the widest one; tests run every one the processor has, since all must give the same bits.
core::Result<std::vector<float>> resample_to_16k_on(InstructionSet set, std::span<const float> samples,
                                                    uint32_t rate_hz);
}  // namespace detail

// "cuda" or "directml" when MURMELO_ASR_PROVIDER says so (ASCII case ignored, nothing trimmed), else
// "cpu". Read afresh at every call.
std::string_view execution_provider();

}  // namespace murmelo::asr
