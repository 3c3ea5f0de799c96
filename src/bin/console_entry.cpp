// Replaced by the console entry.
