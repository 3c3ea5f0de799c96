// Strict JSON reading with exact error texts.
//
// Two readers share one interface so that a record reader can be written once as a template over both:
//  - TextReader pulls typed values straight out of JSON text, refusing duplicate keys before their value
//    is read and reporting errors as "{message} at line {line} column {column}" (byte columns);
//  - ValueReader reads the same forms out of an already parsed nlohmann::json value, meeting object
//    members in byte order of their keys, with the bare message as its error text.
// Both stop at the first error; callers propagate `false` and read the text from the reader.
#pragma once

#include "core/json_record_shape.h"
#include "core/json_strict_messages.h"
#include "core/json_text_reader.h"
#include "core/json_value_reader.h"
