// Replaced by the cue synthesis.
