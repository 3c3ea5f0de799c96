/*
 * Compares the prompts built for the model with their full expected text, both for cleanup and for
 * edit mode. A cleanup prompt starts with the base or custom instructions, adds spelling and
 * context sections when there is something to put in them, and ends with the examples. The
 * remaining tests cover the helpers for the end of a context, for repeated words and for the list
 * of texts that went into a prompt.
 */
#include "llm/prompts.h"

#include <gtest/gtest.h>

namespace murmelo::llm {
namespace {

LlmRequest cleanup_request(std::string text) {
  LlmRequest r;
  r.text = std::move(text);
  return r;
}

TEST(Prompts, BuiltInTextsHaveTheirExactLengths) {
  // The sizes are in bytes. Any change to one of these texts needs its new size here.
  EXPECT_EQ(kCleanupPrompt.size(), 876u);
  EXPECT_EQ(kExamplesBlock.size(), 394u);
  EXPECT_EQ(kEditModePrompt.size(), 313u);
}

TEST(Prompts, CleanupPromptIsAssembledInOrder) {
  struct Case {
    const char* name;
    LlmRequest request;
    std::string system;
  };
  // The examples come last in each cleanup prompt, even after a custom one.
  const std::string examples = "\n\n" + std::string(kExamplesBlock);
  LlmRequest spelled = cleanup_request("hi");
  spelled.spelling_words = {"Anya", "anya", "Kubernetes"};
  LlmRequest blank_context = cleanup_request("hi");
  blank_context.context = "   ";
  LlmRequest with_context = cleanup_request("hi");
  with_context.context = " ctx ";
  LlmRequest custom = cleanup_request("hi");
  custom.custom_prompt = "  Be brief.  ";
  LlmRequest blank_custom = cleanup_request("hi");
  blank_custom.custom_prompt = " \t ";
  LlmRequest blank_words = cleanup_request("hi");
  // The builder neither trims nor drops words, so these two give " a , ." in the prompt. Blank
  // entries have to be removed before, as cleanup::spelling_words() does.
  blank_words.spelling_words = {" a ", ""};

  const Case cases[] = {
      {"plain", cleanup_request(" hi "), std::string(kCleanupPrompt) + examples},
      {"spelling", spelled,
       std::string(kCleanupPrompt) +
           "\n\nSpelling fixes \xE2\x80\x94 when one of these words appears (possibly mis-spelled), write it "
           "exactly like this: Anya, Kubernetes." +
           examples},
      {"words verbatim", blank_words,
       std::string(kCleanupPrompt) +
           "\n\nSpelling fixes \xE2\x80\x94 when one of these words appears (possibly mis-spelled), write it "
           "exactly like this:  a , ." +
           examples},
      {"blank context", blank_context, std::string(kCleanupPrompt) + examples},
      {"context", with_context,
       std::string(kCleanupPrompt) +
           "\n\nFor context, the user was working with this text when they spoke:\n---\n ctx \n---\nUse it "
           "ONLY to disambiguate proper nouns, tone, or terminology \xE2\x80\x94 do not include any of it in "
           "your output." +
           examples},
      {"custom", custom, "  Be brief.  " + examples},
      {"blank custom", blank_custom, std::string(kCleanupPrompt) + examples},
  };
  for (const Case& c : cases) {
    const Prompt p = build_prompt(c.request);
    EXPECT_EQ(p.system, c.system) << c.name;
    // The user part is the text of the request, unchanged: " hi " keeps its blanks.
    EXPECT_EQ(p.user, c.request.text) << c.name;
  }
}

TEST(Prompts, EditModeTrimsTheInstructionOnly) {
  LlmRequest r;
  r.edit_mode = true;
  r.text = "  make it formal ";
  r.context = "  hey there \n";
  r.spelling_words = {"ignored"};
  Prompt p = build_prompt(r);
  EXPECT_EQ(p.system, kEditModePrompt);
  // The selection keeps its blanks and its line feed, which leaves an empty line before the
  // closing dashes. The spelling word appears nowhere.
  EXPECT_EQ(p.user, "INSTRUCTION:\nmake it formal\n\nSELECTED TEXT:\n---\n  hey there \n\n---");

  // Without a context the frame for the selection stays and is merely empty. A custom prompt
  // replaces the edit mode prompt, with no examples after it.
  r.context.reset();
  r.custom_prompt = "Shout.";
  p = build_prompt(r);
  EXPECT_EQ(p.system, "Shout.");
  EXPECT_TRUE(p.user.ends_with("SELECTED TEXT:\n---\n\n---"));
}

TEST(Prompts, ContextTailCountsCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += (i < 500 ? "a" : "\xC3\xA9");  // 500 'a', then 1500 'é'
  // The tail is 1500 characters long: of the 2000, the 500 one-byte letters go and 1500 letters of
  // two bytes remain, 3000 bytes. A cut counted in bytes could split a letter.
  const std::string tail = context_tail(text);
  EXPECT_EQ(tail.size(), 3000u);
  EXPECT_EQ(tail.substr(0, 2), "\xC3\xA9");
  EXPECT_EQ(context_tail("short"), "short");
}

TEST(Prompts, DedupeKeepsFirstSpellingByUnicodeLowerCase) {
  // Lower case keeps ß as it is, so "straße" repeats "Straße" but "STRASSE" counts as another
  // word. The first spelling and the order are kept.
  EXPECT_EQ(dedupe_words({"Straße", "STRASSE", "straße", "Ölé", "ölé", "x"}),
            (std::vector<std::string>{"Straße", "STRASSE", "Ölé", "x"}));
}

TEST(Prompts, ScaffoldTextsInOrder) {
  LlmRequest r = cleanup_request("t");
  EXPECT_TRUE(scaffold_texts(r).empty());
  r.spelling_words = {"Anya", "ANYA", "Bo"};
  r.context = "ctx";
  r.custom_prompt = " custom ";
  // The repeated words are merged into one line as in the prompt, then come the context and the
  // custom prompt, the latter untrimmed.
  EXPECT_EQ(scaffold_texts(r), (std::vector<std::string>{"Anya, Bo", "ctx", " custom "}));
}

}  // namespace
}  // namespace murmelo::llm
