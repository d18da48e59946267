/*
 * Pins the exact message text of BrainError: each case builds an error through a factory function
 * and compares its message with a literal, so a changed prefix or a lost detail fails here.
 */
#include "tavrix/brain/brain_error.hpp"

#include <gtest/gtest.h>

namespace tavrix::brain {
namespace {

TEST(BrainError, DisplayTexts) {
  // The crypto rows check nesting: the outer prefix is followed by the full text of the inner
  // error, which has a prefix of its own. The two hashes "aa" and "bb" differ on purpose, since
  // equal ones would hide swapped arguments. The rows for offline mode and for a paused or
  // cancelled download take no detail and have a fixed text.
  const std::pair<BrainError, const char*> cases[] = {
      {BrainError::io("disk gone"), "I/O error: disk gone"},
      {BrainError::http("404"), "HTTP/Download error: 404"},
      {BrainError::json("eof"), "JSON parse error: eof"},
      {BrainError::crypto(ModelCryptoError::aead()),
       "Model crypto error: AEAD authentication/decryption failed (corrupted or tampered package "
       "or wrong key)"},
      {BrainError::crypto(ModelCryptoError::integrity_mismatch("aa", "bb")),
       "Model crypto error: Integrity mismatch: expected SHA-256 aa, got bb"},
      {BrainError::crypto(ModelCryptoError::invalid_header("Corrupted chunk size")),
       "Model crypto error: Invalid encrypted container header: Corrupted chunk size"},
      {BrainError::crypto(ModelCryptoError::keystore("Corrupted wrapped key file")),
       "Model crypto error: Keystore error: Corrupted wrapped key file"},
      {BrainError::crypto(ModelCryptoError::json("missing field `version`")),
       "Model crypto error: JSON serialization error: missing field `version`"},
      {BrainError::crypto(ModelCryptoError::io("failed to fill whole buffer")),
       "Model crypto error: I/O error: failed to fill whole buffer"},
      {BrainError::model_not_found("x"), "Model not found: x"},
      {BrainError::model_not_installed("x"), "Model not installed on disk: x"},
      {BrainError::runtime_missing("llama-server"), "Inference runtime missing: llama-server"},
      {BrainError::offline_blocked(), "Offline mode blocks remote model download/update checks"},
      {BrainError::download_paused(), "Download paused"},
      {BrainError::download_cancelled(), "Download cancelled"},
      {BrainError::download_in_progress("x"), "Download already in progress for x"},
      {BrainError::inference_failed("timeout"), "Inference failed: timeout"},
  };
  // EXPECT_EQ does not end the test, so a single run shows every text that differs.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace tavrix::brain
