// Turns the outcome of awaiting a blocking task into the command's own result: a task that panicked or was
// cancelled becomes its failure text.
#pragma once

#include "core/error.h"
#include "core/pool.h"

namespace murmelo::commands {

template <class T>
core::Result<T> map_join_error(core::JoinResult<core::Result<T>> outcome) {
  if (!outcome) return outcome.error().to_error();
  return std::move(outcome).value();
}

}  // namespace murmelo::commands
