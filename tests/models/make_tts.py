#!/usr/bin/env python3
"""Writes a tiny voice bundle that the real ONNX Runtime loads: four stages with the exact input and output
names and element types of the voice model, tts.json, unicode_indexer.json and ten voice style files.

The stages are deterministic: the duration predictor gives 0.05 s per token, the vector estimator ignores
the noise (after eight steps the latent is the latent mask), and the vocoder turns every latent frame into
one frame's worth of a 500 Hz tone at amplitude 0.5, so every chunk sounds and its length follows from its
text alone.

With a second folder, also writes broken stages for the error tests: a duration predictor whose output is
int64 (duration_i64.onnx), a text encoder whose output has two dimensions (text_encoder_2d.onnx) and a
vocoder without a wav_tts output (vocoder_no_wav.onnx).

Usage: make_tts.py OUTPUT_BUNDLE_FOLDER [VARIANTS_FOLDER]
"""
import json
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLE_RATE = 24000
BASE_CHUNK_SIZE = 240
CHUNK_COMPRESS_FACTOR = 2
LATENT_DIM = 4
SECONDS_PER_TOKEN = 0.05
TONE_HZ = 500.0
VOICES = ["M1", "M2", "M3", "M4", "M5", "F1", "F2", "F3", "F4", "F5"]

FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def zero_of(prefix, source, nodes):
    """A scalar 0.0 that depends on `source`, so every declared input takes part in the graph."""
    nodes.append(helper.make_node("ReduceSum", [source], [prefix + "_sum"], keepdims=0))
    nodes.append(const(prefix + "_zero", np.array(0.0, dtype=np.float32)))
    nodes.append(helper.make_node("Mul", [prefix + "_sum", prefix + "_zero"], [prefix + "_nil"]))
    return prefix + "_nil"


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="murmelo-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def duration_predictor(path, output_type=FLOAT):
    nodes = []
    nodes.append(helper.make_node("Cast", ["text_ids"], ["ids_f"], to=FLOAT))
    ids_nil = zero_of("ids", "ids_f", nodes)
    style_nil = zero_of("style", "style_dp", nodes)
    nodes.append(const("axes", np.array([1, 2], dtype=np.int64)))
    nodes.append(helper.make_node("ReduceSum", ["text_mask", "axes"], ["tokens"], keepdims=0))
    nodes.append(const("per_token", np.array([SECONDS_PER_TOKEN], dtype=np.float32)))
    nodes.append(helper.make_node("Mul", ["tokens", "per_token"], ["raw"]))
    nodes.append(helper.make_node("Add", ["raw", ids_nil], ["raw2"]))
    nodes.append(helper.make_node("Add", ["raw2", style_nil], ["seconds"]))
    nodes.append(helper.make_node("Cast", ["seconds"], ["duration"], to=output_type))
    graph = helper.make_graph(
        nodes, "duration_predictor",
        [helper.make_tensor_value_info("text_ids", INT64, [1, "n"]),
         helper.make_tensor_value_info("style_dp", FLOAT, [1, "a", "b"]),
         helper.make_tensor_value_info("text_mask", FLOAT, [1, 1, "n"])],
        [helper.make_tensor_value_info("duration", output_type, [1])])
    save(graph, path)


def text_encoder(path, flat=False):
    nodes = []
    nodes.append(helper.make_node("Cast", ["text_ids"], ["ids_f"], to=FLOAT))
    nodes.append(const("axis1", np.array([1], dtype=np.int64)))
    nodes.append(helper.make_node("Unsqueeze", ["ids_f", "axis1"], ["ids3"]))
    nodes.append(helper.make_node("Mul", ["ids3", "text_mask"], ["emb"]))
    style_nil = zero_of("style", "style_ttl", nodes)
    if flat:
        nodes.append(helper.make_node("Add", ["emb", style_nil], ["emb3"]))
        nodes.append(helper.make_node("Squeeze", ["emb3", "axis1"], ["text_emb"]))
        out_shape = [1, "n"]
    else:
        nodes.append(helper.make_node("Add", ["emb", style_nil], ["text_emb"]))
        out_shape = [1, 1, "n"]
    graph = helper.make_graph(
        nodes, "text_encoder",
        [helper.make_tensor_value_info("text_ids", INT64, [1, "n"]),
         helper.make_tensor_value_info("style_ttl", FLOAT, [1, "a", "b"]),
         helper.make_tensor_value_info("text_mask", FLOAT, [1, 1, "n"])],
        [helper.make_tensor_value_info("text_emb", FLOAT, out_shape)])
    save(graph, path)


def vector_estimator(path):
    nodes = []
    nodes.append(const("zero", np.array(0.0, dtype=np.float32)))
    nodes.append(helper.make_node("Mul", ["noisy_latent", "zero"], ["silenced"]))
    nodes.append(const("one", np.array([1.0], dtype=np.float32)))
    nodes.append(helper.make_node("Add", ["current_step", "one"], ["next_step"]))
    nodes.append(helper.make_node("Div", ["next_step", "total_step"], ["progress"]))
    nodes.append(helper.make_node("Mul", ["latent_mask", "progress"], ["masked"]))
    nodes.append(helper.make_node("Add", ["silenced", "masked"], ["est"]))
    nils = [zero_of("emb", "text_emb", nodes), zero_of("style", "style_ttl", nodes),
            zero_of("tmask", "text_mask", nodes)]
    nodes.append(helper.make_node("Add", [nils[0], nils[1]], ["nil01"]))
    nodes.append(helper.make_node("Add", ["nil01", nils[2]], ["nil"]))
    nodes.append(helper.make_node("Add", ["est", "nil"], ["denoised_latent"]))
    graph = helper.make_graph(
        nodes, "vector_estimator",
        [helper.make_tensor_value_info("noisy_latent", FLOAT, [1, "c", "l"]),
         helper.make_tensor_value_info("text_emb", FLOAT, [1, "d", "n"]),
         helper.make_tensor_value_info("style_ttl", FLOAT, [1, "a", "b"]),
         helper.make_tensor_value_info("latent_mask", FLOAT, [1, 1, "l"]),
         helper.make_tensor_value_info("text_mask", FLOAT, [1, 1, "n"]),
         helper.make_tensor_value_info("current_step", FLOAT, [1]),
         helper.make_tensor_value_info("total_step", FLOAT, [1])],
        [helper.make_tensor_value_info("denoised_latent", FLOAT, [1, "c", "l"])])
    save(graph, path)


def vocoder(path, output="wav_tts"):
    chunk = BASE_CHUNK_SIZE * CHUNK_COMPRESS_FACTOR
    tone = 0.5 * np.sin(2.0 * math.pi * TONE_HZ * np.arange(chunk) / SAMPLE_RATE)
    nodes = []
    nodes.append(const("axis1", np.array([1], dtype=np.int64)))
    nodes.append(helper.make_node("ReduceMean", ["latent"], ["level"], axes=[1], keepdims=1))
    nodes.append(helper.make_node("Transpose", ["level"], ["frames"], perm=[0, 2, 1]))
    nodes.append(const("tone", tone.reshape(1, 1, chunk).astype(np.float32)))
    nodes.append(helper.make_node("Mul", ["frames", "tone"], ["framed"]))
    nodes.append(helper.make_node("Flatten", ["framed"], [output], axis=1))
    graph = helper.make_graph(
        nodes, "vocoder",
        [helper.make_tensor_value_info("latent", FLOAT, [1, "c", "l"])],
        [helper.make_tensor_value_info(output, FLOAT, [1, "s"])])
    save(graph, path)


def style_component(dims, seed):
    rng = np.random.default_rng(seed)
    values = rng.standard_normal(dims).round(4)
    return {"data": values.tolist(), "dims": list(dims)}


def main():
    out = sys.argv[1]
    onnx_dir = os.path.join(out, "onnx")
    styles_dir = os.path.join(out, "voice_styles")
    os.makedirs(onnx_dir, exist_ok=True)
    os.makedirs(styles_dir, exist_ok=True)
    duration_predictor(os.path.join(onnx_dir, "duration_predictor.onnx"))
    text_encoder(os.path.join(onnx_dir, "text_encoder.onnx"))
    vector_estimator(os.path.join(onnx_dir, "vector_estimator.onnx"))
    vocoder(os.path.join(onnx_dir, "vocoder.onnx"))
    with open(os.path.join(onnx_dir, "tts.json"), "w") as f:
        json.dump({"ae": {"sample_rate": SAMPLE_RATE, "base_chunk_size": BASE_CHUNK_SIZE},
                   "ttl": {"chunk_compress_factor": CHUNK_COMPRESS_FACTOR, "latent_dim": LATENT_DIM},
                   "note": "synthetic test bundle"}, f, indent=1)
    with open(os.path.join(onnx_dir, "unicode_indexer.json"), "w") as f:
        json.dump(list(range(256)), f)
    for i, voice in enumerate(VOICES):
        with open(os.path.join(styles_dir, voice + ".json"), "w") as f:
            json.dump({"style_ttl": style_component((1, 4, 8), 2 * i),
                       "style_dp": style_component((1, 2, 4), 2 * i + 1)}, f)
    if len(sys.argv) > 2:
        variants = sys.argv[2]
        os.makedirs(variants, exist_ok=True)
        duration_predictor(os.path.join(variants, "duration_i64.onnx"), output_type=INT64)
        text_encoder(os.path.join(variants, "text_encoder_2d.onnx"), flat=True)
        vocoder(os.path.join(variants, "vocoder_no_wav.onnx"), output="audio")


if __name__ == "__main__":
    main()
