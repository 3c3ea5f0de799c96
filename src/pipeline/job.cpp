/*
 * Gives each pipeline status its fixed lower-case name.
 */
#include "pipeline/job.h"

namespace murmelo::pipeline {

std::string_view pipeline_status_name(PipelineStatus status) {
  switch (status) {
    case PipelineStatus::Idle:
      return "idle";
    case PipelineStatus::Listening:
      return "listening";
    case PipelineStatus::Processing:
      return "processing";
    case PipelineStatus::Injecting:
      return "injecting";
    case PipelineStatus::Speaking:
      return "speaking";
    case PipelineStatus::Error:
      return "error";
  }
  // Reached only by a value outside the enumeration; with no default case, compilers can warn
  // about an unhandled status.
  return "error";
}

}  // namespace murmelo::pipeline
