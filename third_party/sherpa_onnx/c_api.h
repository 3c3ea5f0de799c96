// Our own declarations of the part of sherpa-onnx's C interface that speech recognition uses. The library
// ships without a header; these match the 2.0.3 x86-64 binary, and the static_asserts below pin every size
// and offset we rely on. Re-check them when the pinned version changes.
//
// Every struct must be zero-initialised ({}): a null pointer or 0 means "the library's default", and a
// null decoding_method means greedy search.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Sits by value at the start of the recogniser configuration, so its 8 bytes put model_config at
// offset 8.
struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

// Three pointers of equal width: swapping two of them keeps every size and offset check in this
// header passing, so their order has to be kept by hand.
struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

// A struct around one pointer takes the same 8 bytes as the bare pointer. The other single-model
// structs below work the same way.
struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
};

// Four pointers fill bytes 0 to 31 and three int32 fields end at 44. Alignment to 8 rounds the
// size up to 48, so the last 4 bytes are padding.
struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
};

// Two pointers and one int32 make 20 bytes, padded to 24.
struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};

struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
};

// Four pointers and one int32 make 36 bytes, padded to 40.
struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};

struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineMedAsrModelConfig {
  const char* model;
};

// Has padding in the middle as well as pointers after the numbers. Six pointers end at 48 and four
// 4-byte fields at 64, where language starts. itn takes 72 to 75, then 4 bytes are skipped so that
// hotwords lands on 80.
struct SherpaOnnxOfflineFunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};

struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
};

// Four pointers end at 32 and five 4-byte fields at 52. Padding moves hotwords to 56, giving 64
// bytes in all.
struct SherpaOnnxOfflineQwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};

// The two int32 flags share the last 8 bytes, at 24 and 28, so no padding is needed.
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};

// Each model family's settings are embedded by value, not pointed to, so a change of size in one
// moves everything after it. If the whisper struct grew by 8 bytes, tdnn would move from 88 to 96
// and the library would read every later field from the wrong place. New fields must therefore go
// exactly where the pinned binary has them.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  // Together with debug this fills one 8-byte slot (104 and 108), so provider follows at 112
  // without padding.
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  // A bare pointer, unlike the neighbouring model entries, which have structs of their own.
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrModelConfig medasr;
  SherpaOnnxOfflineFunAsrNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3AsrModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

// A pointer and a float make 12 bytes, padded to 16.
struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct SherpaOnnxOfflineCtcFstDecoderConfig {
  const char* graph;
  int32_t max_active;
};

// The top-level argument for creating a recogniser. model_config runs from 8 to 512, and lm_config
// follows with 16 bytes. Three 4-byte fields, max_active_paths, hotwords_score and blank_penalty,
// each stand before an 8-byte aligned member, so each is followed by 4 bytes of padding.
struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
  SherpaOnnxOfflineCtcFstDecoderConfig ctc_fst_decoder_config;
};

// Only `text` is read; the rest is declared to pin the size.
struct SherpaOnnxOfflineRecognizerResult {
  // Points to memory that goes with the result, so copy the text before destroying the result.
  const char* text;
  const float* timestamps;
  // Followed by 4 bytes of padding, which puts tokens at 24.
  int32_t count;
  const char* tokens;
  const char* const* tokens_arr;
  const char* json;
  const char* lang;
  const char* emotion;
  const char* event;
  const float* durations;
  const float* ys_log_probs;
  const float* segment_timestamps;
  const float* segment_durations;
  const char* segment_texts;
  const char* const* segment_texts_arr;
  int32_t segment_count;
};

// Declared but never defined here, so callers can hold only pointers to these two types and must
// create and release them through the functions below.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

// These report what the loaded library says about itself. The static_asserts check only the
// declarations in this header, so a call at run time is the way to notice a binary that differs
// from the pinned version. No release function is declared for the returned strings.
const char* SherpaOnnxGetVersionStr(void);
const char* SherpaOnnxGetGitSha1(void);
const char* SherpaOnnxGetGitDate(void);
const char* SherpaOnnxGetOnnxruntimeVersionStr(void);

// Returns null when the configuration is refused (missing or unreadable files, unknown language...).
// The caller frees a recogniser with SherpaOnnxDestroyOfflineRecognizer.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config);
// Takes a pointer to const although it ends the object's life; the handle must not be used
// afterwards.
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);

// The caller frees a stream with SherpaOnnxDestroyOfflineStream. The library ends the process when a
// stream with hotwords is asked of a recogniser that is not a transducer.
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
// The hotwords are given for this one stream, apart from the hotwords_file of the recogniser's
// configuration.
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStreamWithHotwords(
    const SherpaOnnxOfflineRecognizer* recognizer, const char* hotwords);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);

// The first of three steps on a stream: give it the samples, decode it, then fetch the result. n
// counts floats, not bytes: one second at 16000 Hz is n = 16000, or 64000 bytes.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
// Returns nothing; the outcome is kept in the stream and read from there with one of the two
// result functions below.
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);

// The caller frees a result with SherpaOnnxDestroyOfflineRecognizerResult, and the JSON text with
// SherpaOnnxDestroyOfflineStreamResultJson.
const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(
    const SherpaOnnxOfflineStream* stream);
// Results and JSON texts come from the library's own allocation, so each goes back through its
// matching function and not through free or delete.
void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* result);
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

}  // extern "C"

// The 2.0.3 layout, x86-64: pointers 8 bytes, int32 and float 4.
static_assert(sizeof(void*) == 8, "the pinned layout is the 64-bit one");
// Checks on the nested structs come first, so a wrong size is reported at the struct that causes
// it as well as in the offsets of the structs that contain it.
static_assert(sizeof(SherpaOnnxFeatureConfig) == 8);
static_assert(sizeof(SherpaOnnxOfflineTransducerModelConfig) == 24);
static_assert(sizeof(SherpaOnnxOfflineWhisperModelConfig) == 48);
static_assert(offsetof(SherpaOnnxOfflineWhisperModelConfig, tail_paddings) == 32);
// Two int32 fields after tail_paddings at 32: 32 + 4 + 4 = 40.
static_assert(offsetof(SherpaOnnxOfflineWhisperModelConfig, enable_segment_timestamps) == 40);
static_assert(sizeof(SherpaOnnxOfflineOmnilingualAsrCtcModelConfig) == 8);
static_assert(sizeof(SherpaOnnxOfflineCohereTranscribeModelConfig) == 32);
static_assert(offsetof(SherpaOnnxOfflineCohereTranscribeModelConfig, use_punct) == 24);
static_assert(offsetof(SherpaOnnxOfflineCohereTranscribeModelConfig, use_itn) == 28);
static_assert(sizeof(SherpaOnnxOfflineSenseVoiceModelConfig) == 24);
static_assert(sizeof(SherpaOnnxOfflineMoonshineModelConfig) == 40);
static_assert(sizeof(SherpaOnnxOfflineCanaryModelConfig) == 40);
static_assert(sizeof(SherpaOnnxOfflineFunAsrNanoModelConfig) == 88);
static_assert(offsetof(SherpaOnnxOfflineFunAsrNanoModelConfig, language) == 64);
// itn ends at 76, and the pointer is aligned up to 80.
static_assert(offsetof(SherpaOnnxOfflineFunAsrNanoModelConfig, hotwords) == 80);
static_assert(sizeof(SherpaOnnxOfflineQwen3AsrModelConfig) == 64);
static_assert(offsetof(SherpaOnnxOfflineQwen3AsrModelConfig, hotwords) == 56);

// The last member starts at 472 and takes 32 bytes, which gives 504.
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, transducer) == 0);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, paraformer) == 24);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, nemo_ctc) == 32);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, whisper) == 40);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, tdnn) == 88);
// The five structs before it add up to 24 + 8 + 8 + 48 + 8 = 96.
static_assert(offsetof(SherpaOnnxOfflineModelConfig, tokens) == 96);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, num_threads) == 104);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, debug) == 108);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, provider) == 112);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, model_type) == 120);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, modeling_unit) == 128);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, bpe_vocab) == 136);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, telespeech_ctc) == 144);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, sense_voice) == 152);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, moonshine) == 176);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, fire_red_asr) == 216);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, dolphin) == 232);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, zipformer_ctc) == 240);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, canary) == 248);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, wenet_ctc) == 288);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, omnilingual) == 296);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, medasr) == 304);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, funasr_nano) == 312);
// The 88 bytes of funasr_nano begin at 312 and end here.
static_assert(offsetof(SherpaOnnxOfflineModelConfig, fire_red_asr_ctc) == 400);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, qwen3_asr) == 408);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, cohere_transcribe) == 472);

static_assert(sizeof(SherpaOnnxOfflineLMConfig) == 16);
static_assert(sizeof(SherpaOnnxHomophoneReplacerConfig) == 24);
static_assert(sizeof(SherpaOnnxOfflineCtcFstDecoderConfig) == 16);
// The last member starts at 608 and takes 16 bytes, which gives 624.
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 624);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, feat_config) == 0);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config) == 8);
// 8 bytes of feature settings plus 504 of model settings.
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, max_active_paths) == 536);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hotwords_file) == 544);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hotwords_score) == 552);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, rule_fsts) == 560);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, rule_fars) == 568);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, blank_penalty) == 576);
// blank_penalty ends at 580, and the struct of pointers is aligned up to 584.
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hr) == 584);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, ctc_fst_decoder_config) == 608);

static_assert(sizeof(SherpaOnnxOfflineRecognizerResult) == 128);
static_assert(offsetof(SherpaOnnxOfflineRecognizerResult, text) == 0);
// The last field ends at 124; padding to a multiple of 8 makes the 128 bytes checked above.
static_assert(offsetof(SherpaOnnxOfflineRecognizerResult, segment_count) == 120);
